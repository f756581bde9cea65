// Classification of the inbound items by namespace and local name, with jabber:client stanzas
// decoded whole.
#include "session/items.h"

#include <array>
#include <string_view>
#include <utility>

#include "stanzas/codec.h"

namespace fleet::session {
namespace {

struct Accepted {
  std::string_view ns;
  ItemKind kind;
  std::array<std::string_view, 6> names;
};

// The namespaces of the inbound item table and the local names accepted in each. A name
// may map to a kind of its own within a namespace (streams: error and features).
constexpr std::array<Accepted, 6> kTable{{
    {stanzas::kClientNs, ItemKind::Stanza, {"message", "presence", "iq"}},
    {stanzas::kSmNs,
     ItemKind::StreamManagement,
     {"a", "r", "enabled", "resumed", "failed", "resume"}},
    {stanzas::kStreamsNs, ItemKind::StreamError, {"error"}},
    {stanzas::kStreamsNs, ItemKind::StreamFeatures, {"features"}},
    {stanzas::kSaslNs, ItemKind::SaslOutcome, {"success", "failure"}},
    {stanzas::kComponentNs, ItemKind::Component, {"iq", "message", "presence", "handshake"}},
}};

std::string describe(const stanzas::XmlNode& e) {
  return e.ns + " <" + e.name + "/>";
}

}  // namespace

std::string_view Item::name() const {
  if (kind == ItemKind::StreamEnd) return {};
  if (kind == ItemKind::Stanza) return stanzas::itemName(value);
  return std::get<stanzas::XmlNode>(value).name;
}

Result<Item> classifyElement(stanzas::XmlNode&& element) {
  bool knownNs = false;
  for (const auto& entry : kTable) {
    if (entry.ns != element.ns) continue;
    knownNs = true;
    for (auto name : entry.names) {
      if (name.empty() || name != element.name) continue;
      Item item;
      item.kind = entry.kind;
      if (entry.kind == ItemKind::Stanza) {
        auto decoded = stanzas::decodeClientStanza(std::move(element));
        if (!decoded) return decoded.error();
        item.value = std::move(decoded.value());
      } else {
        item.value = std::move(element);
      }
      return item;
    }
  }
  if (!knownNs) return Error("unknown namespace " + describe(element));
  return Error("unexpected XMPP packet " + describe(element));
}

std::string kindName(const Item& item) {
  switch (item.kind) {
    case ItemKind::Stanza:
      return std::string(item.name());
    case ItemKind::StreamFeatures:
      return "stream:features";
    case ItemKind::StreamError:
      return "stream:error";
    case ItemKind::StreamEnd:
      return "stream:stream";
    case ItemKind::StreamManagement:
      return "sm:" + std::string(item.name());
    case ItemKind::SaslOutcome:
      return "sasl:" + std::string(item.name());
    case ItemKind::Component:
      return "component:" + std::string(item.name());
  }
  return {};
}

}  // namespace fleet::session
