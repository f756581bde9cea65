#include "session/xml_reader.h"

#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <utility>

namespace fleet::session {
namespace {

// Expat reports a namespaced name as "URI" + separator + "local".
constexpr char kSeparator = ' ';

void splitName(const XML_Char* qualified, std::string& ns, std::string& local) {
  std::string_view name(qualified);
  auto sep = name.rfind(kSeparator);
  if (sep == std::string_view::npos) {
    ns.clear();
    local.assign(name);
  } else {
    ns.assign(name.substr(0, sep));
    local.assign(name.substr(sep + 1));
  }
}

std::string syntaxError(unsigned long line, std::string_view what) {
  return "XML syntax error on line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

struct XmlStreamReader::Parser {
  XML_Parser p = nullptr;
  std::string stopReason;  // set by a handler that stopped the parser
  ~Parser() {
    if (p) XML_ParserFree(p);
  }
};

struct ReaderCallbacks {
  static XmlStreamReader& self(void* data) { return *static_cast<XmlStreamReader*>(data); }

  static void stop(XmlStreamReader& r, std::string reason) {
    if (!r.parser_->stopReason.empty()) return;
    r.parser_->stopReason = std::move(reason);
    XML_StopParser(r.parser_->p, XML_FALSE);
  }

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& r = self(data);
    if (!r.parser_->stopReason.empty()) return;
    ++r.depth_;
    if (r.depth_ == 1) {
      XmlToken t;
      t.kind = XmlToken::Kind::StreamStart;
      splitName(name, t.ns, t.name);
      r.push(std::move(t));
      return;
    }
    stanzas::XmlNode node;
    splitName(name, node.ns, node.name);
    std::size_t count = 0;
    while (atts[count]) count += 2;
    node.attrs.reserve(count / 2);
    for (std::size_t i = 0; i < count; i += 2) {
      stanzas::XmlAttr a;
      splitName(atts[i], a.ns, a.name);
      a.value = atts[i + 1];
      node.attrs.push_back(std::move(a));
    }
    r.open_.push_back(std::move(node));
  }

  static void end(void* data, const XML_Char* /*name*/) {
    auto& r = self(data);
    if (!r.parser_->stopReason.empty()) return;
    if (r.depth_ == 1) {
      r.depth_ = 0;
      r.closed_ = true;
      XmlToken t;
      t.kind = XmlToken::Kind::StreamEnd;
      r.push(std::move(t));
      return;
    }
    --r.depth_;
    stanzas::XmlNode done = std::move(r.open_.back());
    r.open_.pop_back();
    if (r.open_.empty()) {
      XmlToken t;
      t.kind = XmlToken::Kind::Element;
      t.element = std::move(done);
      r.push(std::move(t));
      std::vector<stanzas::XmlNode>().swap(r.open_);
    } else {
      r.open_.back().children.push_back(std::move(done));
    }
  }

  static void text(void* data, const XML_Char* s, int len) {
    auto& r = self(data);
    if (r.open_.empty() || !r.parser_->stopReason.empty()) return;
    r.open_.back().text.append(s, static_cast<std::size_t>(len));
  }

  static void declaration(void* data, const XML_Char* /*version*/, const XML_Char* encoding,
                          int /*standalone*/) {
    auto& r = self(data);
    if (encoding && strcasecmp(encoding, "UTF-8") != 0)
      stop(r,
           std::string("xml: encoding \"") + encoding + "\" declared but only UTF-8 is supported");
  }

  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& r = self(data);
    stop(r, syntaxError(XML_GetCurrentLineNumber(r.parser_->p),
                        "document type declaration not allowed in a stream"));
  }
};

XmlStreamReader::XmlStreamReader() {
  makeParser();
}

void XmlStreamReader::makeParser() {
  parser_ = std::make_unique<Parser>();
  // The encoding is fixed to UTF-8 whatever the document declares; a declaration of any
  // other encoding is refused by the declaration handler.
  parser_->p = XML_ParserCreateNS("UTF-8", kSeparator);
  XML_SetUserData(parser_->p, this);
  XML_SetElementHandler(parser_->p, &ReaderCallbacks::start, &ReaderCallbacks::end);
  XML_SetCharacterDataHandler(parser_->p, &ReaderCallbacks::text);
  XML_SetXmlDeclHandler(parser_->p, &ReaderCallbacks::declaration);
  XML_SetStartDoctypeDeclHandler(parser_->p, &ReaderCallbacks::doctype);
  XML_SetParamEntityParsing(parser_->p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStreamReader::~XmlStreamReader() = default;

void XmlStreamReader::restart() {
  makeParser();
  std::vector<XmlToken>().swap(queue_);
  head_ = 0;
  std::vector<stanzas::XmlNode>().swap(open_);
  depth_ = 0;
  leadBytes_ = 0;
  failed_ = false;
  closed_ = false;
  failure_.clear();
}

void XmlStreamReader::push(XmlToken token) {
  queue_.push_back(std::move(token));
}

void XmlStreamReader::fail(std::string text) {
  failed_ = true;
  failure_ = std::move(text);
  failureBetweenItems_ = depth_ <= 1;
}

void XmlStreamReader::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  line_ += static_cast<unsigned long>(std::count(bytes.begin(), bytes.end(), '\n'));
  // A UTF-16 byte-order mark would switch the parser to UTF-16: refuse it up front.
  for (std::size_t i = 0; leadBytes_ < 2 && i < bytes.size(); ++i, ++leadBytes_) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (leadBytes_ == 0) {
      firstByte_ = b;
    } else if ((firstByte_ == 0xFE && b == 0xFF) || (firstByte_ == 0xFF && b == 0xFE)) {
      fail(syntaxError(1, "UTF-16 input is not supported"));
      return;
    }
  }
  if (XML_Parse(parser_->p, bytes.data(), static_cast<int>(bytes.size()), XML_FALSE) ==
      XML_STATUS_ERROR) {
    if (!parser_->stopReason.empty()) {
      fail(std::move(parser_->stopReason));
    } else {
      fail(syntaxError(XML_GetCurrentLineNumber(parser_->p),
                       XML_ErrorString(XML_GetErrorCode(parser_->p))));
    }
  }
}

void XmlStreamReader::endOfInput() {
  if (failed_) return;
  fail(closed_ ? std::string("EOF") : syntaxError(line_, "unexpected EOF"));
}

void XmlStreamReader::connectionFailed(std::string text) {
  XmlToken t;
  t.kind = XmlToken::Kind::Failure;
  t.error = std::move(text);
  t.betweenItems = depth_ <= 1;
  push(std::move(t));
}

XmlToken XmlStreamReader::take() {
  if (head_ < queue_.size()) {
    XmlToken t = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
      std::vector<XmlToken>().swap(queue_);
      head_ = 0;
    }
    return t;
  }
  XmlToken t;
  t.kind = XmlToken::Kind::Failure;
  t.error = failure_;
  t.betweenItems = failureBetweenItems_;
  return t;
}

}  // namespace fleet::session
