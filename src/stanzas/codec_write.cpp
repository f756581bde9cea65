// Stanza serialisation: XML escaping of text and attributes, and each outbound stanza written
// as one element, byte for byte.
#include "stanzas/codec.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace fleet::stanzas {

namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---------------------------------------------------------------------------------------------
// Escaping

// Byte classes for the escaping loop.
enum ByteClass : std::uint8_t {
  kPlain = 0,     // written as is
  kEntity = 1,    // written as an entity or character reference
  kBadByte = 2,   // control character outside the XML range: U+FFFD
  kMultiByte = 3  // start (or stray continuation) of a multi-byte sequence
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kBadByte;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kMultiByte;
  for (unsigned char c : {'\t', '\n', '\r', '"', '\'', '&', '<', '>'}) t[c] = kEntity;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

std::string_view entityFor(unsigned char c) {
  switch (c) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    default:  // '\r'
      return "&#xD;";
  }
}

// Rough size of the escaped text, for reserving.
std::size_t textEstimate(std::string_view s) {
  return 2 * s.size();
}

std::size_t nodeEstimate(const XmlNode& node) {
  std::size_t n = 2 * node.name.size() + node.ns.size() + 16 + textEstimate(node.text);
  for (const auto& a : node.attrs) n += a.name.size() + textEstimate(a.value) + a.ns.size() + 16;
  for (const auto& c : node.children) n += nodeEstimate(c);
  return n;
}

std::size_t errorEstimate(const StanzaError& e) {
  if (e.code == 0) return 0;
  return 80 + e.type.size() + 2 * e.condition.size() + textEstimate(e.text) + 90;
}

std::size_t attrsEstimate(const StanzaAttributes& a) {
  return 48 + textEstimate(a.type) + textEstimate(a.id) + textEstimate(a.from) +
         textEstimate(a.to) + textEstimate(a.lang);
}

// ---------------------------------------------------------------------------------------------
// Writing

void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void appendStanzaAttrs(std::string& out, const StanzaAttributes& a) {
  appendAttr(out, "type", a.type);
  appendAttr(out, "id", a.id);
  appendAttr(out, "from", a.from);
  appendAttr(out, "to", a.to);
  appendAttr(out, "lang", a.lang);
}

// A child element of the stanza with escaped text, left out when the text is empty.
void appendTextChild(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out += '<';
  out += name;
  out += '>';
  appendEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

// Writes `node`, whose parent element is in `parentNs`. Attributes of another namespace than
// the XML one get a prefix declared on the element itself ("a" and the index of the first
// attribute in that namespace), so the written element is well-formed on its own.
void appendNodeIn(std::string& out, const XmlNode& node, std::string_view parentNs) {
  // The XML namespace is bound to the prefix "xml" and may never be declared: such an
  // element keeps the prefix and leaves the default namespace as it was.
  const bool xmlPrefixed = node.ns == kXmlNs;
  const std::string_view childDefault = xmlPrefixed ? parentNs : std::string_view(node.ns);
  out += '<';
  if (xmlPrefixed) out += "xml:";
  out += node.name;
  if (xmlPrefixed) {
    // no declaration
  } else if (!node.ns.empty()) {
    out += " xmlns=\"";
    appendEscaped(out, node.ns);
    out += '"';
  } else if (!parentNs.empty()) {
    out += " xmlns=\"\"";
  }
  for (std::size_t i = 0; i < node.attrs.size(); ++i) {
    const XmlAttr& a = node.attrs[i];
    if (a.ns.empty()) {
      if (a.name == "xmlns") continue;  // the element's own namespace is written above
      out += ' ';
      out += a.name;
    } else if (a.ns == kXmlNs) {
      out += " xml:";
      out += a.name;
    } else if (a.ns == kXmlnsNs) {
      continue;  // namespace declarations are never written back
    } else {
      std::size_t first = 0;
      while (node.attrs[first].ns != a.ns) ++first;
      char prefix[24] = {'a'};
      auto [end, ec] = std::to_chars(prefix + 1, prefix + sizeof prefix, first);
      (void)ec;
      const std::string_view p(prefix, static_cast<std::size_t>(end - prefix));
      if (first == i) {
        out += " xmlns:";
        out += p;
        out += "=\"";
        appendEscaped(out, a.ns);
        out += '"';
      }
      out += ' ';
      out += p;
      out += ':';
      out += a.name;
    }
    out += "=\"";
    appendEscaped(out, a.value);
    out += '"';
  }
  out += '>';
  for (const auto& c : node.children) appendNodeIn(out, c, childDefault);
  appendEscaped(out, node.text);
  out += "</";
  if (xmlPrefixed) out += "xml:";
  out += node.name;
  out += '>';
}

void appendStanzaChild(std::string& out, const XmlNode& node) {
  appendNodeIn(out, node, kClientNs);
}

void appendMessage(std::string& out, const MessageStanza& m) {
  out += "<message";
  appendStanzaAttrs(out, m.attrs);
  out += '>';
  appendTextChild(out, "subject", m.subject);
  appendTextChild(out, "body", m.body);
  appendTextChild(out, "thread", m.thread);
  appendError(out, m.error);
  for (const auto& e : m.extensions) appendStanzaChild(out, e);
  out += "</message>";
}

// With `escapedStatus`, that text stands for the status as it is, already escaped.
void appendPresence(std::string& out, const PresenceStanza& p,
                    const std::string_view* escapedStatus = nullptr) {
  out += "<presence";
  appendStanzaAttrs(out, p.attrs);
  out += '>';
  appendTextChild(out, "show", p.show);
  if (escapedStatus == nullptr) {
    appendTextChild(out, "status", p.status);
  } else if (!escapedStatus->empty()) {
    out += "<status>";
    out += *escapedStatus;
    out += "</status>";
  }
  if (p.priority != 0) {
    out += "<priority>";
    appendInt(out, static_cast<int>(p.priority));
    out += "</priority>";
  }
  appendError(out, p.error);
  for (const auto& e : p.extensions) appendStanzaChild(out, e);
  out += "</presence>";
}

void appendIq(std::string& out, const IqStanza& iq) {
  out += "<iq";
  appendStanzaAttrs(out, iq.attrs);
  out += '>';
  if (iq.payload) appendStanzaChild(out, *iq.payload);
  if (iq.error) appendError(out, *iq.error);
  if (iq.rawChild) appendStanzaChild(out, *iq.rawChild);
  out += "</iq>";
}

void appendSmAnswer(std::string& out, const SmAnswer& a) {
  out += "<a xmlns=\"";
  out += kSmNs;
  out += "\" h=\"";
  appendInt(out, a.h);
  out += "\"></a>";
}

// All but the status.
std::size_t presenceEstimate(const PresenceStanza& p) {
  std::size_t n = attrsEstimate(p.attrs) + 64 + textEstimate(p.show) + 32 + errorEstimate(p.error);
  for (const auto& e : p.extensions) n += nodeEstimate(e);
  return n;
}

std::size_t estimate(const OutboundStanza& stanza) {
  struct {
    std::size_t operator()(const MessageStanza& m) const {
      std::size_t n = attrsEstimate(m.attrs) + 64 + textEstimate(m.subject) + textEstimate(m.body) +
                      textEstimate(m.thread) + errorEstimate(m.error);
      for (const auto& e : m.extensions) n += nodeEstimate(e);
      return n;
    }
    std::size_t operator()(const PresenceStanza& p) const {
      return presenceEstimate(p) + textEstimate(p.status);
    }
    std::size_t operator()(const IqStanza& iq) const {
      std::size_t n = attrsEstimate(iq.attrs) + 16;
      if (iq.payload) n += nodeEstimate(*iq.payload);
      if (iq.error) n += errorEstimate(*iq.error);
      if (iq.rawChild) n += nodeEstimate(*iq.rawChild);
      return n;
    }
    std::size_t operator()(const SmAnswer&) const { return 64; }
  } visitor;
  return std::visit(visitor, stanza);
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kClasses[s[run]] == kPlain) ++run;
    if (run > i) out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    switch (kClasses[s[i]]) {
      case kEntity:
        out += entityFor(s[i]);
        ++i;
        break;
      case kBadByte:
        out += kReplacement;
        ++i;
        break;
      default: {
        // An invalid sequence is replaced one byte at a time, and decoding resumes at the
        // next byte.
        const Utf8Char c = decodeUtf8(text.substr(i));
        if (c.length == 0) {
          out += kReplacement;
          ++i;
        } else if (c.code == 0xFFFE || c.code == 0xFFFF) {  // outside the XML range
          out += kReplacement;
          i += c.length;
        } else {
          out.append(text.data() + i, c.length);
          i += c.length;
        }
      }
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(textEstimate(text));
  appendEscaped(out, text);
  return out;
}

void appendNode(std::string& out, const XmlNode& node) {
  appendNodeIn(out, node, {});
}

void appendError(std::string& out, const StanzaError& error) {
  if (error.code == 0) return;
  out += "<error code=\"";
  appendInt(out, error.code);
  out += '"';
  appendAttr(out, "type", error.type);
  out += '>';
  if (!error.condition.empty()) {
    out += '<';
    out += error.condition;
    out += " xmlns=\"";
    out += kStanzaErrorNs;
    out += "\"></";
    out += error.condition;
    out += '>';
  }
  if (!error.text.empty()) {
    out += "<text xmlns=\"";
    out += kStanzaErrorNs;
    out += "\">";
    appendEscaped(out, error.text);
    out += "</text>";
  }
  out += "</error>";
}

std::string serialize(const OutboundStanza& stanza) {
  std::string out;
  out.reserve(estimate(stanza));
  struct {
    std::string& out;
    void operator()(const MessageStanza& m) const { appendMessage(out, m); }
    void operator()(const PresenceStanza& p) const { appendPresence(out, p); }
    void operator()(const IqStanza& iq) const { appendIq(out, iq); }
    void operator()(const SmAnswer& a) const { appendSmAnswer(out, a); }
  } writer{out};
  std::visit(writer, stanza);
  return out;
}

std::string serializeWithEscapedStatus(const PresenceStanza& presence,
                                       std::string_view escapedStatus) {
  std::string out;
  out.reserve(presenceEstimate(presence) + escapedStatus.size());
  appendPresence(out, presence, &escapedStatus);
  return out;
}

}  // namespace fleet::stanzas
