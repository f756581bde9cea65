// Serialisation of outbound stanzas (codec_write.cpp) and decoding of inbound "jabber:client"
// stanzas (codec_decode.cpp).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "stanzas/records.h"

namespace fleet::stanzas {

// XML text and attribute escaping: " ' & < > tab LF CR as character references or entities;
// invalid UTF-8 and characters outside the XML range become U+FFFD.
void appendEscaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

// One stanza as one element with no declaration, indentation or line break, elements never
// self-closed, attributes in record order, empty attributes left out.
std::string serialize(const OutboundStanza& stanza);
// The same bytes as serialize() of `presence` with its status set to the text that
// `escapedStatus` is the escape() of: a status sent again and again is escaped once.
// presence.status is not used.
std::string serializeWithEscapedStatus(const PresenceStanza& presence,
                                       std::string_view escapedStatus);
void appendNode(std::string& out, const XmlNode& node);
void appendError(std::string& out, const StanzaError& error);

// Decodes a top-level element of "jabber:client" named message, presence or iq.
// Fails with a clear text when the stanza cannot be decoded (e.g. a priority outside
// -128..127) or names another element.
Result<InboundItem> decodeClientStanza(XmlNode&& element);

}  // namespace fleet::stanzas
