// Inbound items: what one read of the server's stream yields, by the element's namespace
// and local name.
#pragma once

#include <string>

#include "common/error.h"
#include "stanzas/records.h"

namespace fleet::session {

// The establishment's namespaces (stanzas/namespaces.h), by the names the session uses.
using stanzas::kBindNs;
using stanzas::kFramingNs;
using stanzas::kSaslNs;
using stanzas::kSessionNs;
using stanzas::kTlsNs;

enum class ItemKind {
  Stanza,            // a decoded jabber:client message, presence or iq
  StreamManagement,  // urn:xmpp:sm:3 a, r, enabled, resumed, failed, resume
  StreamError,       // stream error
  StreamFeatures,    // stream features
  SaslOutcome,       // SASL success or failure
  Component,         // jabber:component:accept iq, message, presence, handshake
  StreamEnd,         // the server's closing tag
};

struct Item {
  ItemKind kind = ItemKind::StreamEnd;
  stanzas::InboundItem value;  // the stanza, or the element held whole; empty node at the end

  // The element's local name (the stanza's name for a stanza), empty for the stream end.
  std::string_view name() const;
};

// Classifies one top-level element, decoding jabber:client stanzas whole. Fails with
// "unknown namespace NS <name/>", "unexpected XMPP packet NS <name/>", or the stanza
// decoder's text.
Result<Item> classifyElement(stanzas::XmlNode&& element);

// How an item is named where a particular kind was expected: "stream:features",
// "stream:error", "stream:stream" (the stream end), "iq", "message", "presence", ...
std::string kindName(const Item& item);

}  // namespace fleet::session
