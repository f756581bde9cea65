// Fuzz target for the inbound side of a session: the bytes a server writes, cut into reads
// of varying sizes, go through the XML stream reader; every top-level element is classified
// and decoded as an inbound item, and what the session would write in answer (or could
// write: every decoded stanza) is serialised and read back.
//
// Input layout:
//   byte 0      options: bit 0 puts a server's stream header in front of the data, so that
//               the rest of the input is read as stanzas; bit 1 makes the reads large; bit 2
//               makes each NUL byte of the data a stream restart (a NUL is never part of an
//               XML document, so no input is lost to the marker)
//   bytes 1..4  read sizes, used in turn: 1 + byte (1..256 bytes), or 128 * (1 + byte)
//               capped at 32768 when reads are large
//   the rest    the server's stream
//
// Checks, each aborting with a description when it fails:
//   - the tokens do not depend on how the input is cut into reads;
//   - each document's tokens come in stream order (start, elements, end); the last one's
//     end with a failure that repeats; a failure after the end of input is "between items"
//     exactly when no element was open;
//   - a failed classification has a text;
//   - the receive path's classification of each token agrees with the token: a stream start
//     is read over, a failure between items carries "NextStart ", a stream error its
//     condition, and only dispatched items other than acknowledgement requests are counted,
//     the requests answered with the count so far;
//   - every element written back with appendNode reads back as the same element;
//   - every decoded stanza serialises to one element that decodes and serialises to the same
//     text; the reply to an IQ request carries the feature-not-implemented error, the
//     request's id and the exchanged addresses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "session/inbound.h"
#include "session/items.h"
#include "session/xml_reader.h"
#include "stanzas/codec.h"
#include "stanzas/router.h"

namespace {

using fleet::session::ItemKind;
using fleet::session::XmlStreamReader;
using fleet::session::XmlToken;
using fleet::stanzas::InboundItem;
using fleet::stanzas::IqStanza;
using fleet::stanzas::OutboundStanza;
using fleet::stanzas::XmlNode;

constexpr std::size_t kControlBytes = 5;
constexpr std::size_t kMaxRead = 32768;

// What a Prosody-like server sends first; in front of the data when option bit 0 is set.
constexpr std::string_view kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='f7c1d2e3' from='localhost' "
    "version='1.0' xml:lang='en'>";
// A stream header without a default namespace, for reading back bare elements.
constexpr std::string_view kBareHeader =
    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>";

constexpr std::string_view kNotImplementedError =
    "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"></feature-not-implemented></error>";
static_assert(kNotImplementedError.size() == 135);

const char* kindText(XmlToken::Kind kind) {
  switch (kind) {
    case XmlToken::Kind::StreamStart:
      return "StreamStart";
    case XmlToken::Kind::Element:
      return "Element";
    case XmlToken::Kind::StreamEnd:
      return "StreamEnd";
    case XmlToken::Kind::Failure:
      return "Failure";
  }
  return "?";
}

[[noreturn]] void violated(const char* what, std::string_view detail = {}) {
  constexpr std::size_t kShown = 4000;
  std::fprintf(stderr, "\n*** invariant violated: %s\n", what);
  if (!detail.empty()) {
    const std::size_t n = detail.size() < kShown ? detail.size() : kShown;
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(n), detail.data(),
                 detail.size() > kShown ? "..." : "");
  }
  std::abort();
}

// Element equality without recursion, so that the checks themselves never run out of
// stack on deeply nested input.
bool sameNode(const XmlNode& a, const XmlNode& b) {
  std::vector<std::pair<const XmlNode*, const XmlNode*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->name != y->name || x->ns != y->ns || x->attrs != y->attrs || x->text != y->text ||
        x->children.size() != y->children.size())
      return false;
    for (std::size_t i = 0; i < x->children.size(); ++i)
      pending.emplace_back(&x->children[i], &y->children[i]);
  }
  return true;
}

bool sameToken(const XmlToken& a, const XmlToken& b) {
  return a.kind == b.kind && a.name == b.name && a.ns == b.ns && sameNode(a.element, b.element) &&
         a.error == b.error && a.betweenItems == b.betweenItems;
}

std::string describe(const XmlToken& t) {
  std::string s = kindText(t.kind);
  if (t.kind == XmlToken::Kind::StreamStart) s += " " + t.ns + " " + t.name;
  if (t.kind == XmlToken::Kind::Element) {
    s += " ";
    fleet::stanzas::appendNode(s, t.element);
  }
  if (t.kind == XmlToken::Kind::Failure)
    s += " \"" + t.error + "\"" + (t.betweenItems ? " between items" : " inside an item");
  return s;
}

// Takes the queued tokens, stopping after the first failure (which would repeat). Returns
// false once a failure has been taken.
bool drain(XmlStreamReader& reader, std::vector<XmlToken>& out) {
  while (reader.hasToken()) {
    out.push_back(reader.take());
    if (out.back().kind == XmlToken::Kind::Failure) return false;
  }
  return true;
}

// Reads `text` after `header` in one read, without ending the input: the tokens so far.
std::vector<XmlToken> readBack(std::string_view header, std::string_view text) {
  XmlStreamReader reader;
  reader.feed(header);
  reader.feed(text);
  std::vector<XmlToken> tokens;
  drain(reader, tokens);
  return tokens;
}

// The element of a read-back that must be exactly a stream start and one element.
XmlNode oneElement(std::vector<XmlToken>&& tokens, std::string_view text) {
  if (tokens.size() != 2 || tokens[0].kind != XmlToken::Kind::StreamStart ||
      tokens[1].kind != XmlToken::Kind::Element) {
    std::string detail = "written: " + std::string(text) + "\nread back:";
    for (const auto& t : tokens) detail += "\n  " + describe(t);
    violated("written element does not read back as one element", detail);
  }
  return std::move(tokens[1].element);
}

void checkNodeRoundTrip(const XmlNode& node) {
  std::string text;
  fleet::stanzas::appendNode(text, node);
  XmlNode back = oneElement(readBack(kBareHeader, text), text);
  if (!sameNode(back, node)) {
    std::string again;
    fleet::stanzas::appendNode(again, back);
    violated("element changed on the way out and back",
             "written: " + text + "\nread back as: " + again);
  }
}

OutboundStanza toOutbound(InboundItem&& item) {
  switch (item.index()) {
    case 0:
      return std::get<0>(std::move(item));
    case 1:
      return std::get<1>(std::move(item));
    default:
      return std::get<2>(std::move(item));
  }
}

// Serialises a stanza, reads it back in a client stream and decodes it: the decoded stanza
// must be of the same kind and serialise to the same text. Returns the decoded stanza.
OutboundStanza checkStanzaRoundTrip(const OutboundStanza& stanza) {
  const std::string text = fleet::stanzas::serialize(stanza);
  XmlNode node = oneElement(readBack(kServerHeader, text), text);
  auto item = fleet::session::classifyElement(std::move(node));
  if (!item) violated("serialised stanza does not decode", text + "\n" + item.error().text());
  if (item->kind != ItemKind::Stanza || item->value.index() != stanza.index())
    violated("serialised stanza decodes as another item", text);
  OutboundStanza back = toOutbound(std::move(item->value));
  const std::string again = fleet::stanzas::serialize(back);
  if (again != text)
    violated("stanza serialises differently after decoding",
             "first:  " + text + "\nagain: " + again);
  return back;
}

void checkReply(const IqStanza& request) {
  const OutboundStanza reply(fleet::stanzas::featureNotImplementedReply(request));
  const std::string text = fleet::stanzas::serialize(reply);
  if (text.find(kNotImplementedError) == std::string::npos)
    violated("reply lacks the feature-not-implemented error", text);
  const OutboundStanza back = checkStanzaRoundTrip(reply);
  const auto& iq = std::get<IqStanza>(back);
  const fleet::stanzas::StanzaError expected{501, "cancel", "feature-not-implemented", {}};
  if (iq.attrs.type != "error" || iq.attrs.id != request.attrs.id ||
      iq.attrs.from != request.attrs.to || iq.attrs.to != request.attrs.from || !iq.error ||
      !(*iq.error == expected) || iq.payload.has_value() != request.payload.has_value())
    violated("reply does not answer the request", text);
}

void handleElement(XmlNode&& element) {
  checkNodeRoundTrip(element);
  const bool clientNs = element.ns == "jabber:client";
  auto item = fleet::session::classifyElement(std::move(element));
  if (!item) {
    if (item.error().text().empty()) violated("classification failed without a text");
    return;
  }
  if (fleet::session::kindName(*item).empty()) violated("item without a kind name");
  if (item->kind != ItemKind::Stanza) return;
  if (!clientNs) violated("stanza decoded from outside jabber:client");
  std::visit(
      [](auto& stanza) {
        using T = std::decay_t<decltype(stanza)>;
        if constexpr (std::is_same_v<T, XmlNode>) {
          violated("stanza item holds a bare element");
        } else {
          checkStanzaRoundTrip(OutboundStanza(stanza));
          if constexpr (std::is_same_v<T, IqStanza>) {
            if (stanza.attrs.type == "get" || stanza.attrs.type == "set") checkReply(stanza);
          }
        }
      },
      item->value);
}

// Checks the order of one document's tokens; `last` for the document that the end of input
// ends, whose tokens end with a failure.
void checkOrder(const std::vector<XmlToken>& tokens, bool last) {
  if (last && (tokens.empty() || tokens.back().kind != XmlToken::Kind::Failure))
    violated("token sequence does not end with a failure");
  const bool failed = !tokens.empty() && tokens.back().kind == XmlToken::Kind::Failure;
  bool started = false;
  bool ended = false;
  for (std::size_t i = 0; i + (failed ? 1 : 0) < tokens.size(); ++i) {
    const XmlToken& t = tokens[i];
    switch (t.kind) {
      case XmlToken::Kind::StreamStart:
        if (i != 0) violated("stream start after other tokens", describe(t));
        started = true;
        break;
      case XmlToken::Kind::Element:
        if (!started || ended) violated("element outside the stream", describe(t));
        break;
      case XmlToken::Kind::StreamEnd:
        if (!started || ended) violated("stream end without an open stream");
        ended = true;
        break;
      case XmlToken::Kind::Failure:
        violated("failure before the last token", describe(t));
    }
  }
  if (failed && tokens.back().error.empty()) violated("failure without a text");
}

// The tokens of each document of the input.
using Documents = std::vector<std::vector<XmlToken>>;

// Reads the documents in reads of the given sizes (one read each when `sizes` is empty),
// taking the tokens after each read and restarting the reader between documents, up to the
// first document that fails.
Documents readDocuments(const std::vector<std::string_view>& docs,
                        const std::vector<std::size_t>& sizes) {
  XmlStreamReader reader;
  Documents out;
  std::size_t k = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::string_view doc = docs[d];
    std::vector<XmlToken>& tokens = out.emplace_back();
    bool open = true;
    for (std::size_t pos = 0; pos < doc.size() && open; ++k) {
      const std::size_t n = sizes.empty() ? doc.size() : sizes[k % sizes.size()];
      reader.feed(doc.substr(pos, n));
      pos += n;
      open = drain(reader, tokens);
    }
    // A session restarts its stream only after a document that went well so far.
    if (open && d + 1 < docs.size()) {
      reader.restart();
      continue;
    }
    if (open) {
      const bool inside = reader.insideItem();
      reader.endOfInput();
      if (!reader.hasToken()) violated("no token after the end of input");
      drain(reader, tokens);
      if (tokens.back().kind != XmlToken::Kind::Failure) violated("end of input is not a failure");
      if (tokens.back().betweenItems == inside)
        violated("end of input misplaced between/inside items", describe(tokens.back()));
    }
    // The failure repeats.
    const XmlToken again = reader.take();
    if (!reader.hasToken() || !sameToken(again, tokens.back()))
      violated("failure does not repeat", describe(tokens.back()) + "\nthen: " + describe(again));
    break;
  }
  for (std::size_t d = 0; d < out.size(); ++d) checkOrder(out[d], d + 1 == out.size());
  return out;
}

std::string describe(const Documents& docs) {
  std::string s;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (docs.size() > 1) s += "\n document " + std::to_string(d) + ":";
    for (const auto& t : docs[d]) s += "\n  " + describe(t);
  }
  return s;
}

// The receive path's classification of each token, which consumes the tokens.
void checkReceivePath(Documents& docs) {
  using fleet::session::Inbound;
  for (auto& doc : docs) {
    std::uint64_t count = 0;
    for (auto& t : doc) {
      const std::uint64_t before = count;
      const XmlToken::Kind kind = t.kind;
      const bool nextStart = kind == XmlToken::Kind::Failure && t.betweenItems;
      const std::string shown = describe(t);
      const Inbound in = fleet::session::classifyInbound(std::move(t), count);
      bool ok = true;
      switch (in.kind) {
        case Inbound::Kind::Skip:
          ok = kind == XmlToken::Kind::StreamStart && count == before;
          break;
        case Inbound::Kind::Dispatch:
          ok = kind == XmlToken::Kind::Element && count == before + 1;
          break;
        case Inbound::Kind::AnswerAck:
          ok = kind == XmlToken::Kind::Element && count == before && in.h == before;
          break;
        case Inbound::Kind::StreamError:
          ok = kind == XmlToken::Kind::Element && count == before &&
               in.text.rfind("stream error: ", 0) == 0;
          break;
        case Inbound::Kind::StreamEnd:
          ok = kind == XmlToken::Kind::StreamEnd && count == before;
          break;
        case Inbound::Kind::ReadFailure:
          ok = !in.text.empty() && count == before &&
               (in.text.rfind("NextStart ", 0) == 0) == nextStart;
          break;
      }
      if (!ok) violated("receive path disagrees with the token", shown + "\n" + in.text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControlBytes) return 0;
  const bool withHeader = (data[0] & 1) != 0;
  const bool largeReads = (data[0] & 2) != 0;
  const bool restarts = (data[0] & 4) != 0;
  std::vector<std::size_t> readSizes;
  for (std::size_t i = 1; i < kControlBytes; ++i) {
    const std::size_t n = 1 + static_cast<std::size_t>(data[i]);
    readSizes.push_back(largeReads ? (128 * n < kMaxRead ? 128 * n : kMaxRead) : n);
  }
  std::string stream(withHeader ? kServerHeader : std::string_view{});
  stream.append(reinterpret_cast<const char*>(data) + kControlBytes, size - kControlBytes);
  std::vector<std::string_view> docs;
  std::string_view rest(stream);
  for (std::size_t cut; restarts && (cut = rest.find('\0')) != std::string_view::npos;) {
    docs.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  docs.push_back(rest);

  Documents tokens = readDocuments(docs, readSizes);
  // The same bytes in one read per document give the same tokens.
  Documents whole = readDocuments(docs, {});
  bool same = tokens.size() == whole.size();
  for (std::size_t d = 0; same && d < tokens.size(); ++d) {
    same = tokens[d].size() == whole[d].size();
    for (std::size_t i = 0; same && i < tokens[d].size(); ++i) {
      // After the stream's end, expat reports trailing junk or not depending on where a read
      // ends (a name cut at the end of a read counts as junk, a cut prefixed name waits
      // for more): only the failure itself must agree there.
      const bool afterEnd = i > 0 && tokens[d][i - 1].kind == XmlToken::Kind::StreamEnd;
      same =
          afterEnd ? tokens[d][i].kind == whole[d][i].kind : sameToken(tokens[d][i], whole[d][i]);
    }
  }
  if (!same)
    violated("tokens depend on the read sizes",
             "in reads:" + describe(tokens) + "\nin one read per document:" + describe(whole));

  checkReceivePath(whole);
  for (auto& doc : tokens)
    for (auto& t : doc)
      if (t.kind == XmlToken::Kind::Element) handleElement(std::move(t.element));
  return 0;
}
