// The XML stream reader: a namespace-aware, strict, UTF-8-only push parser for an XMPP
// stream. It does no I/O: bytes are fed to it as they arrive and it yields tokens: the
// stream start, each top-level element held whole, the stream end, and failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/memory.h"
#include "stanzas/xml.h"

namespace fleet::session {

struct XmlToken {
  enum class Kind { StreamStart, Element, StreamEnd, Failure };
  Kind kind = Kind::Failure;
  // StreamStart: the stream element's local name and namespace.
  std::string name;
  std::string ns;
  // Element: a whole top-level element.
  stanzas::XmlNode element;
  // Failure: its text, and whether it came between items (not inside an element).
  std::string error;
  bool betweenItems = false;
  // StreamStart, Element: the stream offset just after the token.
  std::uint64_t end = 0;
  // Element: its size on the wire, in bytes.
  std::size_t wireBytes = 0;
};

// What one inbound top-level element may hold: a server cannot grow a session beyond these.
inline constexpr std::size_t kMaxElementBytes = 1u << 20;  // bytes of its text on the wire
inline constexpr std::size_t kMaxElementNodes = 20000;     // elements inside it, all levels
inline constexpr int kMaxElementDepth = 1000;              // levels of nesting below the stream

class XmlStreamReader : public memory::Pooled {
 public:
  XmlStreamReader();
  ~XmlStreamReader();
  XmlStreamReader(const XmlStreamReader&) = delete;
  XmlStreamReader& operator=(const XmlStreamReader&) = delete;

  // Parses `bytes`; every token they complete is queued, in order. Once the input has
  // failed (a syntax error, the end of input) further bytes are ignored.
  void feed(std::string_view bytes);
  // The input has ended: queues "unexpected EOF" unless the stream was closed.
  void endOfInput();
  // The connection failed: queues a failure with `text`. Later reads may try again.
  void connectionFailed(std::string text);
  // Begins a new stream document on the same input (a stream restart): a new parser, the
  // queued tokens dropped, the line count carried on.
  void restart();

  bool hasToken() const { return head_ < queue_.size() || (failed_ && !failure_.empty()); }
  // The next token. After a syntax error or the end of input the same failure repeats.
  XmlToken take();

  // True while part of a top-level element has been parsed.
  bool insideItem() const { return depth_ >= 2; }
  // 1 + the number of line feeds read so far.
  unsigned long line() const { return line_; }

  // While on, the reader keeps a copy of the last bytes fed to it, so that what followed
  // a token in the same read can be handed to another layer (the TLS handshake after a
  // STARTTLS proceed). Off frees the copy.
  void keepLastChunk(bool on);
  // The kept bytes from stream offset `offset` on (the offset of a token's end): what
  // arrived after it in the last read. Empty when nothing did, or nothing is kept.
  std::string bytesAfter(std::uint64_t offset) const;
  // The stream offset just after the last token taken (0 before any).
  std::uint64_t lastTakenEnd() const { return lastTakenEnd_; }

 private:
  struct Parser;
  void makeParser();
  void feedText(std::string_view bytes);
  bool parse(std::string_view bytes);
  void fail(std::string text);
  void push(XmlToken token);
  unsigned long errorLine() const;
  std::uint64_t eventStart() const;
  void noteEventEnd();

  std::unique_ptr<Parser> parser_;  // null while released between items
  std::vector<XmlToken> queue_;
  std::size_t head_ = 0;
  std::vector<stanzas::XmlNode> open_;  // the top-level element being built and its open children
  int depth_ = 0;
  unsigned long line_ = 1;
  bool failed_ = false;
  bool closed_ = false;          // the stream element has ended
  std::uint64_t itemStart_ = 0;  // stream offset where the open top-level element began
  std::size_t itemNodes_ = 0;    // elements opened inside it so far
  int leadBytes_ = 0;            // bytes of the document seen so far, up to 2
  unsigned char firstByte_ = 0;
  std::string failure_;  // the sticky failure's text
  bool failureBetweenItems_ = false;

  // An idle stream holds no parser: between items, with nothing of a later token fed, the
  // parser is freed, and a new one is primed with `replay_`, a start tag that declares what
  // the stream element declared, before the next bytes.
  std::string replay_;
  std::uint64_t fed_ = 0;         // bytes of the stream fed so far
  std::uint64_t parserBase_ = 0;  // stream offset of the current parser's first real byte
  std::size_t primed_ = 0;        // bytes of `replay_` the current parser began with
  std::uint64_t eventEnd_ = 0;    // stream offset just after the last item or stream start
  bool pendingText_ = false;      // something other than white space follows eventEnd_
  bool replaying_ = false;

  std::unique_ptr<std::string> lastChunk_;  // set while keepLastChunk is on
  std::uint64_t lastChunkStart_ = 0;        // its stream offset
  std::uint64_t lastTakenEnd_ = 0;

  friend struct ReaderCallbacks;
};

}  // namespace fleet::session
