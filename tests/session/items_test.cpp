// The classification of inbound items by namespace and local name, with the failure texts
// for unexpected elements and unknown namespaces.
#include "session/items.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace fleet::session {
namespace {

// Sets only the namespace and the local name and leaves the rest of the node at its defaults, so
// the cases below differ in nothing else.
stanzas::XmlNode node(std::string ns, std::string name) {
  stanzas::XmlNode n;
  n.ns = std::move(ns);
  n.name = std::move(name);
  return n;
}

TEST(InboundItems, ClassifiesByNamespaceAndLocalName) {
  // A known namespace with an unlisted name gives "unexpected XMPP packet", a foreign one "unknown
  // namespace". The last case pairs a valid name with an empty namespace, which leaves two spaces
  // in the text.
  struct Case {
    std::string ns, name;
    std::string expect;  // kind name, or the failure text
  } cases[] = {
      {"jabber:client", "message", "message"},
      {"jabber:client", "iq", "iq"},
      {"jabber:client", "presence", "presence"},
      {"jabber:client", "stream", "unexpected XMPP packet jabber:client <stream/>"},
      {"urn:xmpp:sm:3", "r", "sm:r"},
      {"urn:xmpp:sm:3", "resume", "sm:resume"},
      {"urn:xmpp:sm:3", "enable", "unexpected XMPP packet urn:xmpp:sm:3 <enable/>"},
      {"http://etherx.jabber.org/streams", "error", "stream:error"},
      {"http://etherx.jabber.org/streams", "features", "stream:features"},
      {"http://etherx.jabber.org/streams", "stream",
       "unexpected XMPP packet http://etherx.jabber.org/streams <stream/>"},
      {"urn:ietf:params:xml:ns:xmpp-sasl", "failure", "sasl:failure"},
      {"urn:ietf:params:xml:ns:xmpp-sasl", "challenge",
       "unexpected XMPP packet urn:ietf:params:xml:ns:xmpp-sasl <challenge/>"},
      {"jabber:component:accept", "handshake", "component:handshake"},
      {"urn:example:other", "thing", "unknown namespace urn:example:other <thing/>"},
      {"", "message", "unknown namespace  <message/>"},
  };
  for (const auto& c : cases) {
    auto item = classifyElement(node(c.ns, c.name));
    // One string comparison covers both outcomes: an element wrongly accepted yields its kind
    // name, which then differs from the expected failure text.
    EXPECT_EQ(item ? kindName(*item) : item.error().text(), c.expect) << c.ns << " " << c.name;
  }
  auto msg = classifyElement(node("jabber:client", "message"));
  // Must stop the test on failure, since the next line dereferences the result to check the
  // variant's type, which the kind name alone does not prove.
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<stanzas::MessageStanza>(msg->value));
}

}  // namespace
}  // namespace fleet::session
