// Test helper: parses one XML document with expat into an XmlNode, the way the stream reader
// hands elements to the decoder (namespaces resolved, declarations left out, text = the
// character data directly inside each element).
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "stanzas/codec.h"
#include "stanzas/xml.h"

namespace fleet::stanzas::test {

namespace detail {

struct ParseState {
  XmlNode root;
  std::vector<XmlNode*> open;
  bool haveRoot = false;
};

// "ns local" or "local" into namespace and local name.
inline void splitName(const XML_Char* qualified, std::string& ns, std::string& local) {
  std::string_view q(qualified);
  const auto sep = q.find(' ');
  if (sep == std::string_view::npos) {
    ns.clear();
    local = q;
  } else {
    ns = q.substr(0, sep);
    local = q.substr(sep + 1);
  }
}

inline void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(data);
  XmlNode* node = nullptr;
  if (st->open.empty()) {
    node = &st->root;
    st->haveRoot = true;
  } else {
    node = &st->open.back()->children.emplace_back();
  }
  splitName(name, node->ns, node->name);
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    XmlAttr& a = node->attrs.emplace_back();
    splitName(attrs[i], a.ns, a.name);
    a.value = attrs[i + 1];
  }
  st->open.push_back(node);
}

inline void XMLCALL onEnd(void* data, const XML_Char*) {
  static_cast<ParseState*>(data)->open.pop_back();
}

inline void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->open.empty()) st->open.back()->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace detail

// The document's root element; records a test failure when the text is not well-formed.
inline XmlNode parseXml(std::string_view text) {
  detail::ParseState st;
  XML_Parser p = XML_ParserCreateNS("UTF-8", ' ');
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, detail::onStart, detail::onEnd);
  XML_SetCharacterDataHandler(p, detail::onText);
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    ADD_FAILURE() << "not well-formed (" << XML_ErrorString(XML_GetErrorCode(p)) << "): " << text;
  }
  XML_ParserFree(p);
  return std::move(st.root);
}

// A stanza as it arrives on a client stream, whose default namespace is jabber:client.
inline XmlNode parseStanza(std::string_view text) {
  const std::string wrapped =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
      std::string(text) + "</stream:stream>";
  XmlNode stream = parseXml(wrapped);
  if (stream.children.size() != 1) {
    ADD_FAILURE() << "expected one element in: " << text;
    return {};
  }
  return std::move(stream.children.front());
}

}  // namespace fleet::stanzas::test

namespace fleet::stanzas {

// Failure messages show records as the XML they would be written as.
inline void PrintTo(const XmlNode& n, std::ostream* os) {
  std::string out;
  appendNode(out, n);
  *os << out;
}
inline void PrintTo(const MessageStanza& m, std::ostream* os) {
  *os << serialize(m);
}
inline void PrintTo(const PresenceStanza& p, std::ostream* os) {
  *os << serialize(p);
}
inline void PrintTo(const IqStanza& iq, std::ostream* os) {
  *os << serialize(iq) << (iq.payload ? " [payload]" : "") << (iq.rawChild ? " [raw]" : "");
}

}  // namespace fleet::stanzas
