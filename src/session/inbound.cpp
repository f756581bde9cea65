// The receive path's classification of the server's tokens: every decision the runtime
// takes on what it reads, with the failure texts, and no I/O.
#include "session/inbound.h"

#include <utility>
#include <variant>

#include "stanzas/namespaces.h"

namespace fleet::session {

std::string conditionName(const stanzas::XmlNode& failure, std::string_view textNs) {
  std::string condition;
  for (const auto& c : failure.children)
    if (!(c.name == "text" && (textNs.empty() || c.ns == textNs))) condition = c.name;
  return condition;
}

std::optional<Result<Item>> itemFromToken(XmlToken&& token) {
  switch (token.kind) {
    case XmlToken::Kind::StreamStart:
      return std::nullopt;  // only the first token of a stream; nothing to hand on
    case XmlToken::Kind::StreamEnd:
      return Item{};
    case XmlToken::Kind::Element:
      return classifyElement(std::move(token.element));
    case XmlToken::Kind::Failure:
      break;
  }
  return Error(token.betweenItems ? "NextStart " + token.error : std::move(token.error));
}

Inbound classifyInbound(XmlToken&& token, std::uint64_t& inbound) {
  Inbound in;
  in.wireBytes = token.wireBytes;
  auto item = itemFromToken(std::move(token));
  if (!item) return in;  // Skip
  if (!*item) {
    in.kind = Inbound::Kind::ReadFailure;
    in.text = item->error().text();
    return in;
  }
  Item& it = item->value();
  switch (it.kind) {
    case ItemKind::StreamEnd:
      in.kind = Inbound::Kind::StreamEnd;
      return in;
    case ItemKind::StreamError:
      in.kind = Inbound::Kind::StreamError;
      in.text = "stream error: " +
                conditionName(std::get<stanzas::XmlNode>(it.value), stanzas::kStreamErrorNs);
      break;
    case ItemKind::StreamManagement:
      if (it.name() == "r") {
        in.kind = Inbound::Kind::AnswerAck;  // an acknowledgement request is not counted
        in.h = inbound;
        break;
      }
      [[fallthrough]];
    default:
      in.kind = Inbound::Kind::Dispatch;
      ++inbound;
      break;
  }
  in.item = std::move(it.value);
  return in;
}

}  // namespace fleet::session
