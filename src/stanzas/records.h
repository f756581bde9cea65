// The stanza records: what the system decodes from the server's stream and what it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stanzas/namespaces.h"
#include "stanzas/xml.h"

namespace fleet::stanzas {

// Attributes every stanza carries; an empty field means the attribute is absent.
struct StanzaAttributes {
  std::string type{};
  std::string id{};
  std::string from{};
  std::string to{};
  std::string lang{};  // written as a plain "lang" attribute; never set on outbound stanzas
  bool operator==(const StanzaAttributes&) const = default;
};

struct StanzaError {
  std::int64_t code = 0;  // 0: no error
  std::string type{};
  std::string condition{};  // a defined condition of urn:ietf:params:xml:ns:xmpp-stanzas
  std::string text{};
  bool operator==(const StanzaError&) const = default;
};

struct MessageStanza {
  StanzaAttributes attrs{};
  std::string subject{};
  std::string body{};
  std::string thread{};
  StanzaError error{};
  std::vector<XmlNode> extensions{};  // known message extensions, held whole
  bool operator==(const MessageStanza&) const = default;
};

struct PresenceStanza {
  StanzaAttributes attrs{};
  std::string show{};
  std::string status{};
  std::int8_t priority = 0;
  StanzaError error{};
  std::vector<XmlNode> extensions{};  // known presence extensions, held whole
  bool operator==(const PresenceStanza&) const = default;
};

struct IqStanza {
  StanzaAttributes attrs{};
  std::optional<XmlNode> payload{};  // a child of a known payload kind, written before the error
  std::optional<StanzaError> error{};
  std::optional<XmlNode> rawChild{};  // any other child, written after the error
  bool operator==(const IqStanza&) const = default;
};

// Answer to a stream-management acknowledgement request: <a xmlns='urn:xmpp:sm:3' h='N'>.
struct SmAnswer {
  std::uint64_t h = 0;
  bool operator==(const SmAnswer&) const = default;
};

// What `send` takes.
using OutboundStanza = std::variant<MessageStanza, PresenceStanza, IqStanza, SmAnswer>;

// One inbound item other than the server's stream end: a decoded "jabber:client" stanza,
// or another accepted top-level element (stream management, stream error, features, SASL
// outcome, component protocol) held whole.
using InboundItem = std::variant<MessageStanza, PresenceStanza, IqStanza, XmlNode>;

// "message", "presence", "iq" for stanzas; empty for every other item.
std::string_view itemName(const InboundItem& item);

}  // namespace fleet::stanzas
