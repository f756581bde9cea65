// The XML namespaces of the XMPP streams this client reads and writes.
#pragma once

namespace fleet::stanzas {

// Names each XML namespace once as a compile-time C string; compared with a std::string such as
// XmlNode::ns the text counts, but == between two of these pointers compares addresses.
inline constexpr const char* kClientNs = "jabber:client";
inline constexpr const char* kComponentNs = "jabber:component:accept";
inline constexpr const char* kStreamsNs = "http://etherx.jabber.org/streams";
// Conditions of errors that end the whole stream; differs from the stanza error namespace below
// only in its last word.
inline constexpr const char* kStreamErrorNs = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr const char* kStanzaErrorNs = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr const char* kTlsNs = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char* kSaslNs = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char* kBindNs = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char* kSessionNs = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char* kFramingNs = "urn:ietf:params:xml:ns:xmpp-framing";
inline constexpr const char* kSmNs = "urn:xmpp:sm:3";

}  // namespace fleet::stanzas
