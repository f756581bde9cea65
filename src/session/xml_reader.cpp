// The XML stream reader over expat: tokens and whole top-level elements from the bytes fed
// in, with bounds on what one element may hold.
#include "session/xml_reader.h"

#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "common/heap.h"
#include "stanzas/codec.h"

namespace fleet::session {
namespace {

// Expat reports a namespaced name as "URI" SEP "local" SEP "prefix"; the separator is a
// character that no XML document can hold.
constexpr char kSeparator = '\x01';

struct Name {
  std::string_view ns, local, prefix;
};

Name splitName(std::string_view qualified) {
  Name n;
  auto first = qualified.find(kSeparator);
  if (first == std::string_view::npos) {
    n.local = qualified;
    return n;
  }
  n.ns = qualified.substr(0, first);
  std::string_view rest = qualified.substr(first + 1);
  auto second = rest.find(kSeparator);
  n.local = rest.substr(0, second);
  if (second != std::string_view::npos) n.prefix = rest.substr(second + 1);
  return n;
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

  static void namespaceDecl(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto& r = self(data);
    if (r.depth_ != 0 || r.replaying_) return;  // only the stream element's declarations
    r.replay_ += prefix ? std::string(" xmlns:") + prefix + "='" : std::string(" xmlns='");
    stanzas::appendEscaped(r.replay_, uri ? uri : "");
    r.replay_ += '\'';
  }

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& r = self(data);
    if (!r.parser_->stopReason.empty()) return;
    ++r.depth_;
    const Name n = splitName(name);
    if (r.depth_ == 1) {
      if (r.replaying_) return;
      // The stream element's own name, as written, opens the replayed start tag.
      std::string decls = std::move(r.replay_);
      r.replay_ = "<";
      if (!n.prefix.empty()) r.replay_.append(n.prefix).append(":");
      r.replay_.append(n.local).append(decls).append(">");
      XmlToken t;
      t.kind = XmlToken::Kind::StreamStart;
      t.ns = n.ns;
      t.name = n.local;
      r.noteEventEnd();
      t.end = r.eventEnd_;
      r.push(std::move(t));
      return;
    }
    if (r.depth_ == 2) {
      r.itemStart_ = r.eventStart();
      r.itemNodes_ = 0;
    }
    if (r.depth_ - 1 > kMaxElementDepth) {
      stop(r, "XML element nested too deeply: more than " + std::to_string(kMaxElementDepth) +
                  " levels");
      return;
    }
    if (++r.itemNodes_ > kMaxElementNodes) {
      stop(r, "XML element too large: more than " + std::to_string(kMaxElementNodes) + " elements");
      return;
    }
    stanzas::XmlNode node;
    node.ns = n.ns;
    node.name = n.local;
    std::size_t count = 0;
    while (atts[count]) count += 2;
    node.attrs.reserve(count / 2);
    for (std::size_t i = 0; i < count; i += 2) {
      const Name an = splitName(atts[i]);
      node.attrs.push_back(
          stanzas::XmlAttr{std::string(an.ns), std::string(an.local), atts[i + 1]});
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
      r.noteEventEnd();
      t.end = r.eventEnd_;
      t.wireBytes = static_cast<std::size_t>(r.eventEnd_ - r.itemStart_);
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
    stop(r, syntaxError(r.errorLine(), "document type declaration not allowed in a stream"));
  }
};

XmlStreamReader::XmlStreamReader() {
  makeParser();
}

XmlStreamReader::~XmlStreamReader() = default;

void XmlStreamReader::makeParser() {
  parser_ = std::make_unique<Parser>();
  // The encoding is fixed to UTF-8 whatever the document declares; a declaration of any
  // other encoding is refused by the declaration handler.
  // The parser's memory comes from the objects' heap, beside the reader that owns it.
  const heap::CFunctions& functions = heap::objectFunctions();
  const XML_Memory_Handling_Suite memory{functions.malloc, functions.realloc, functions.free};
  const XML_Char separator[] = {kSeparator, '\0'};
  parser_->p = XML_ParserCreate_MM("UTF-8", &memory, separator);
  XML_SetReturnNSTriplet(parser_->p, XML_TRUE);
  XML_SetUserData(parser_->p, this);
  XML_SetElementHandler(parser_->p, &ReaderCallbacks::start, &ReaderCallbacks::end);
  XML_SetCharacterDataHandler(parser_->p, &ReaderCallbacks::text);
  XML_SetStartNamespaceDeclHandler(parser_->p, &ReaderCallbacks::namespaceDecl);
  XML_SetXmlDeclHandler(parser_->p, &ReaderCallbacks::declaration);
  XML_SetStartDoctypeDeclHandler(parser_->p, &ReaderCallbacks::doctype);
  XML_SetParamEntityParsing(parser_->p, XML_PARAM_ENTITY_PARSING_NEVER);
  parserBase_ = fed_;
  primed_ = 0;
}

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
  replay_.clear();
  eventEnd_ = fed_;
  pendingText_ = false;
}

void XmlStreamReader::push(XmlToken token) {
  queue_.push_back(std::move(token));
}

void XmlStreamReader::fail(std::string text) {
  failed_ = true;
  failure_ = std::move(text);
  failureBetweenItems_ = depth_ <= 1;
  parser_.reset();
}

// The stream offset right after the current event (a handler is running).
void XmlStreamReader::noteEventEnd() {
  const auto at = XML_GetCurrentByteIndex(parser_->p) + XML_GetCurrentByteCount(parser_->p);
  eventEnd_ = parserBase_ + static_cast<std::uint64_t>(
                                std::max<XML_Index>(0, at - static_cast<XML_Index>(primed_)));
}

// The stream offset where the current event begins (a handler is running).
std::uint64_t XmlStreamReader::eventStart() const {
  const auto at = XML_GetCurrentByteIndex(parser_->p);
  return parserBase_ +
         static_cast<std::uint64_t>(std::max<XML_Index>(0, at - static_cast<XML_Index>(primed_)));
}

// The line of the current event: all line feeds fed so far, less those from the event on.
unsigned long XmlStreamReader::errorLine() const {
  int offset = 0, size = 0;
  const char* context = XML_GetInputContext(parser_->p, &offset, &size);
  if (context && offset >= 0 && offset <= size)
    return line_ - static_cast<unsigned long>(std::count(context + offset, context + size, '\n'));
  return line_;
}

bool XmlStreamReader::parse(std::string_view bytes) {
  if (XML_Parse(parser_->p, bytes.data(), static_cast<int>(bytes.size()), XML_FALSE) !=
      XML_STATUS_ERROR)
    return true;
  if (!parser_->stopReason.empty())
    fail(std::move(parser_->stopReason));
  else
    fail(syntaxError(errorLine(), XML_ErrorString(XML_GetErrorCode(parser_->p))));
  return false;
}

void XmlStreamReader::keepLastChunk(bool on) {
  if (!on)
    lastChunk_.reset();
  else if (!lastChunk_)
    lastChunk_ = std::make_unique<std::string>();
}

std::string XmlStreamReader::bytesAfter(std::uint64_t offset) const {
  if (!lastChunk_) return {};
  const std::uint64_t from = std::max(offset, lastChunkStart_) - lastChunkStart_;
  if (from >= lastChunk_->size()) return {};
  return lastChunk_->substr(static_cast<std::size_t>(from));
}

void XmlStreamReader::feed(std::string_view bytes) {
  if (lastChunk_) {
    lastChunk_->assign(bytes);
    lastChunkStart_ = fed_;
  }
  if (failed_ || bytes.empty()) return;
  // A zero byte is never part of an XML document. Refusing it here also keeps the parser
  // from guessing UTF-16 from the first bytes, which it does only when they arrive together.
  const auto zero = bytes.find('\0');
  const std::string_view head = bytes.substr(0, zero);
  if (!head.empty()) feedText(head);
  if (zero != std::string_view::npos && !failed_)
    fail(syntaxError(line_, XML_ErrorString(XML_ERROR_INVALID_TOKEN)));
}

void XmlStreamReader::feedText(std::string_view bytes) {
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
  if (!parser_) {
    makeParser();
    replaying_ = true;
    depth_ = 0;
    const bool ok = parse(replay_);
    replaying_ = false;
    if (!ok) return;
    primed_ = replay_.size();
  }
  const std::uint64_t chunkStart = fed_;
  fed_ += bytes.size();
  line_ += static_cast<unsigned long>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (!parse(bytes)) return;

  // Free the parser when the stream rests between items with nothing of a later token fed.
  const std::size_t from =
      eventEnd_ >= chunkStart ? static_cast<std::size_t>(eventEnd_ - chunkStart) : 0;
  const bool rest = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                stanzas::isXmlSpace);
  pendingText_ = eventEnd_ >= chunkStart ? !rest : (pendingText_ || !rest);

  // Bound what one element may hold: an element still open, or a token that the parser
  // still buffers between items, that has grown past the limit fails the stream.
  const bool holding = depth_ >= 2 || (pendingText_ && !closed_);
  const std::uint64_t heldFrom = depth_ >= 2 ? itemStart_ : eventEnd_;
  if (holding && fed_ - heldFrom > kMaxElementBytes) {
    fail("XML element too large: more than " + std::to_string(kMaxElementBytes) + " bytes");
    failureBetweenItems_ = false;  // the held bytes belong to an element, even an unopened one
    return;
  }
  if (depth_ == 1 && open_.empty() && !pendingText_ && !closed_) parser_.reset();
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
    if (t.end != 0) lastTakenEnd_ = t.end;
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
