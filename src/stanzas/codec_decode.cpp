// Decoding of inbound jabber:client stanzas: message, presence and iq records from a held
// element, with the failures that a stanza the records cannot hold gives.
#include "stanzas/codec.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace fleet::stanzas {

namespace {

// Namespace and element name of one known extension or payload kind.
struct Kind {
  std::string_view ns;
  std::string_view name;
};

// A child that matches a pair here is kept whole in the message's extensions. One that matches
// neither this table nor a name tested in decodeMessage is dropped without an error.
constexpr Kind kMessageExtensions[] = {
    {"urn:xmpp:chat-markers:0", "markable"},
    {"urn:xmpp:chat-markers:0", "received"},
    {"urn:xmpp:chat-markers:0", "displayed"},
    {"urn:xmpp:chat-markers:0", "acknowledged"},
    {"http://jabber.org/protocol/chatstates", "active"},
    {"http://jabber.org/protocol/chatstates", "composing"},
    {"http://jabber.org/protocol/chatstates", "gone"},
    {"http://jabber.org/protocol/chatstates", "inactive"},
    {"http://jabber.org/protocol/chatstates", "paused"},
    {"http://jabber.org/protocol/xhtml-im", "html"},
    {"jabber:x:oob", "x"},
    {"http://jabber.org/protocol/pubsub#event", "event"},
    {"urn:xmpp:receipts", "request"},
    {"urn:xmpp:receipts", "received"},
    {"urn:xmpp:delegation:1", "delegation"},
};

constexpr Kind kPresenceExtensions[] = {
    {"http://jabber.org/protocol/muc", "x"},
    {"http://jabber.org/protocol/muc#user", "x"},
};

// Decides which field of an iq a child lands in: a listed pair becomes the payload, and a child
// not listed, other than an error, becomes rawChild.
constexpr Kind kIqPayloads[] = {
    {"http://jabber.org/protocol/disco#info", "query"},
    {"http://jabber.org/protocol/disco#items", "query"},
    {"jabber:iq:roster", "query"},
    {"jabber:iq:version", "query"},
    {"http://jabber.org/protocol/commands", "command"},
    {"urn:xmpp:delegation:1", "delegation"},
    {"urn:xmpp:iot:control", "set"},
    {"http://jabber.org/protocol/pubsub", "pubsub"},
    {"http://jabber.org/protocol/pubsub#owner", "pubsub"},
    {kBindNs, "bind"},
    {kSessionNs, "session"},
};

template <std::size_t N>
bool isKnown(const Kind (&table)[N], const XmlNode& node) {
  // Both parts must match, since a local name alone is ambiguous: "received" is listed under chat
  // markers and under receipts, and "x" has a different namespace for messages than for presences.
  for (const Kind& k : table)
    if (k.name == node.name && k.ns == node.ns) return true;
  return false;
}

// Moves the five attributes (by local name, any namespace) into `a`; `withLang` false leaves
// `lang` empty.
void takeAttributes(XmlNode& element, StanzaAttributes& a, bool withLang) {
  // Values are moved out, so the element's attributes are spent afterwards. If two attributes
  // share a local name, such as lang and xml:lang, the later one wins.
  for (auto& attr : element.attrs) {
    const std::string_view n = attr.name;
    if (n == "type")
      a.type = std::move(attr.value);
    else if (n == "id")
      a.id = std::move(attr.value);
    else if (n == "from")
      a.from = std::move(attr.value);
    else if (n == "to")
      a.to = std::move(attr.value);
    else if (withLang && n == "lang")
      a.lang = std::move(attr.value);
  }
}

StanzaError decodeError(XmlNode& node) {
  StanzaError e;
  for (const auto& attr : node.attrs) {
    if (attr.name == "code") {
      // A missing or unreadable code leaves 0, and appendError writes nothing for an error whose
      // code is 0.
      e.code = parseInteger(trimXmlSpace(attr.value)).value_or(0);
    } else if (attr.name == "type") {
      e.type = attr.value;
    }
  }
  bool haveCondition = false;
  bool haveText = false;
  for (auto& c : node.children) {
    // Children of other namespaces, such as an application's own condition, must not be taken for
    // the standard condition.
    if (c.ns != kStanzaErrorNs) continue;
    if (c.name == "text") {
      // The flag, not the emptiness of e.text, marks the first text as seen, so an empty first
      // text still wins over a later one.
      if (!haveText) e.text = std::move(c.text);
      haveText = true;
    } else if (!haveCondition) {
      e.condition = std::move(c.name);
      haveCondition = true;
    }
  }
  return e;
}

// Apart from the known extensions, children are matched by local name in any namespace. A repeated
// one replaces the earlier: two bodies "a" and "b" leave "b".
MessageStanza decodeMessage(XmlNode& element) {
  MessageStanza m;
  takeAttributes(element, m.attrs, true);
  for (auto& c : element.children) {
    if (isKnown(kMessageExtensions, c))
      m.extensions.push_back(std::move(c));
    else if (c.name == "body")
      m.body = std::move(c.text);
    else if (c.name == "subject")
      m.subject = std::move(c.text);
    else if (c.name == "thread")
      m.thread = std::move(c.text);
    else if (c.name == "error")
      m.error = decodeError(c);
  }
  return m;
}

Result<InboundItem> decodePresence(XmlNode& element) {
  PresenceStanza p;
  takeAttributes(element, p.attrs, true);
  for (auto& c : element.children) {
    if (isKnown(kPresenceExtensions, c)) {
      p.extensions.push_back(std::move(c));
    } else if (c.name == "show") {
      p.show = std::move(c.text);
    } else if (c.name == "status") {
      p.status = std::move(c.text);
    } else if (c.name == "priority") {
      // This is a view into c.text, which therefore stays unmoved in this branch.
      const std::string_view digits = trimXmlSpace(c.text);
      const auto v = parseInteger(digits);
      // An empty or all-space priority counts as 0 and is not a decoding failure.
      if (digits.empty()) {
        p.priority = 0;
      } else if (v && *v >= -128 && *v <= 127) {
        p.priority = static_cast<std::int8_t>(*v);
      } else {
        // One bad priority fails the whole presence; the message quotes the text untrimmed.
        return Error("cannot decode presence priority \"" + c.text +
                     "\": not an integer from -128 to 127");
      }
    } else if (c.name == "error") {
      p.error = decodeError(c);
    }
  }
  return InboundItem(std::move(p));
}

IqStanza decodeIq(XmlNode& element) {
  IqStanza iq;
  takeAttributes(element, iq.attrs, false);
  for (auto& c : element.children) {
    if (c.name == "error") {
      iq.error = decodeError(c);
    } else if (isKnown(kIqPayloads, c)) {
      iq.payload = std::move(c);
    } else {
      // The namespace is already held in c.ns, so a plain xmlns attribute would only repeat it.
      // Just the child's own attributes are filtered, not those of its descendants.
      std::erase_if(c.attrs, [](const XmlAttr& a) { return a.ns.empty() && a.name == "xmlns"; });
      iq.rawChild = std::move(c);
    }
  }
  return iq;
}

}  // namespace

// Dispatch is by local name alone; the namespace is not compared here. The decoders move strings
// and children out of the element, so its contents are spent after a match.
Result<InboundItem> decodeClientStanza(XmlNode&& element) {
  if (element.name == "message") return InboundItem(decodeMessage(element));
  if (element.name == "presence") return decodePresence(element);
  if (element.name == "iq") return InboundItem(decodeIq(element));
  return Error("unexpected XMPP packet " + element.ns + " <" + element.name + "/>");
}

}  // namespace fleet::stanzas
