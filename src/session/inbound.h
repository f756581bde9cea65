// The receive path's decisions, without any I/O: one token of the server's stream as an
// inbound item, and what the runtime of an established session does with it. The
// establishment reads its SASL answer the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/items.h"
#include "session/xml_reader.h"

namespace fleet::session {

// The name of a failure's condition: the local name of the last child other than the
// descriptive `text` element. `textNs` is the namespace that the text element must have to
// be passed over; empty passes over a `text` child of any namespace.
std::string conditionName(const stanzas::XmlNode& failure, std::string_view textNs);

// One token read from the server's stream as an inbound item: nothing for a stream start
// (read on), the stream end, a classified element, or the read failure ("NextStart " and
// the text for a failure between items, the text alone inside one).
std::optional<Result<Item>> itemFromToken(XmlToken&& token);

// What the receive path of an established session does with one token.
struct Inbound {
  enum class Kind {
    Skip,         // nothing to do: read on
    Dispatch,     // hand `item` to the router
    AnswerAck,    // answer with `h`, and hand `item` to the router
    StreamError,  // report `text`, state StreamError, closing sequence; hand `item` on
    StreamEnd,    // the server ended its stream: the close hand-over
    ReadFailure,  // report `text`, state Disconnected, the receive task ends
  };
  Kind kind = Kind::Skip;
  stanzas::InboundItem item;
  std::size_t wireBytes = 0;  // the item's size on the wire
  std::uint64_t h = 0;
  std::string text;
};

// Classifies one token of the established stream. `inbound` counts the items other than
// acknowledgement requests, stream errors and the stream end; an acknowledgement request is
// answered with its value.
Inbound classifyInbound(XmlToken&& token, std::uint64_t& inbound);

}  // namespace fleet::session
