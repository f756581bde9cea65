// Stanza serialisation and escaping byte for byte, and the decoding of inbound stanzas with
// its failures.
#include "stanzas/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stanzas/xml_text.h"

namespace fleet::stanzas {
namespace {

using test::parseStanza;
using test::parseXml;

constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";
// The UTF-8 bytes of U+FFFD, the replacement character that escaping puts in place of what XML
// cannot carry.
const std::string kFffd = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Escaping

TEST(Escape, EntitiesReplacementsAndPassThrough) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tab, newline and carriage return become references because a parser would otherwise turn them
  // into spaces in attribute values and a bare \r into \n in text. Escaping is not idempotent:
  // "&amp;" becomes "&amp;amp;", so text must be escaped exactly once. In "x\xE2\x82y" the lead
  // byte lacks its third byte and is replaced, decoding resumes at \x82, which is invalid alone
  // and replaced too, and y survives. The control-character literal is split so that "\x01" does
  // not swallow the b as a hex digit, and its length 6 keeps the zero byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text 123 ~", "plain text 123 ~"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"&amp;", "&amp;amp;"},
      // Characters of the XML range pass unchanged, whatever their length.
      {"\x7F \xC2\x80 \xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD",
       "\x7F \xC2\x80 \xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Control characters outside the range.
      {std::string("a\x01"
                   "b\x00"
                   "c\x1F",
                   6),
       "a" + kFffd + "b" + kFffd + "c" + kFffd},
      // U+FFFE and U+FFFF are characters, but not XML ones: one replacement each.
      {"\xEF\xBF\xBE\xEF\xBF\xBF", kFffd + kFffd},
      // Invalid UTF-8 is replaced byte by byte, and decoding resumes at the next byte.
      {"\x80", kFffd},
      {"x\xE2\x82y", "x" + kFffd + kFffd + "y"},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong '/'
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong, 3 bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate U+D800
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xFF\xFE<", kFffd + kFffd + "&lt;"},
      {"\xC3", kFffd},  // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in), c.out) << "input: " << testing::PrintToString(c.in);
    std::string appended = "pre";
    // The appending form must give the same bytes as escape() and leave what the buffer already
    // holds untouched.
    appendEscaped(appended, c.in);
    EXPECT_EQ(appended, "pre" + c.out);
  }
}

// ---------------------------------------------------------------------------------------------
// Serialisation

TEST(Serialize, Presence) {
  // Quotes, line breaks and tabs are escaped alike in attributes and in element text. Fields left
  // at their defaults produce neither an attribute nor an element.
  PresenceStanza online{.attrs = {.type = "chat", .from = "o'neil&co@example.org"},
                        .status = "state \"ok\"\n\tdone"};
  EXPECT_EQ(serialize(online),
            "<presence type=\"chat\" from=\"o&#39;neil&amp;co@example.org\">"
            "<status>state &#34;ok&#34;&#xA;&#x9;done</status></presence>");

  // The five positional attributes are type, id, from, to and lang, in the order they are written.
  // The empty last field of the error means no <text> element.
  PresenceStanza full{.attrs = {"subscribe", "p<1>", "a@x", "b@x", "en"},
                      .show = "dnd",
                      .status = "s",
                      .priority = -128,
                      .error = {409, "cancel", "conflict", ""},
                      .extensions = {XmlNode{.name = "x", .ns = "http://jabber.org/protocol/muc"}}};
  // The children come in a fixed order: show, status, priority, error, extensions. The language is
  // written as a plain lang attribute, not xml:lang, and the decoder has to accept that form when
  // the stanza is read back.
  EXPECT_EQ(serialize(full),
            "<presence type=\"subscribe\" id=\"p&lt;1&gt;\" from=\"a@x\" to=\"b@x\" lang=\"en\">"
            "<show>dnd</show><status>s</status><priority>-128</priority>"
            "<error code=\"409\" type=\"cancel\">"
            "<conflict xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"></conflict></error>"
            "<x xmlns=\"http://jabber.org/protocol/muc\"></x></presence>");

  // Priority 0 is the default and is not written; reading a presence without the element gives 0
  // again, so nothing is lost.
  EXPECT_EQ(serialize(PresenceStanza{}), "<presence></presence>");
}

// A status escaped once and written again and again must give the very bytes of the
// stanza that carries it, in its place among the children.
TEST(Serialize, PresenceWithEscapedStatusIsTheSameBytes) {
  // The shapes vary what surrounds the status: nothing but attributes, then show before it and
  // priority, error and extension after it, then nothing at all.
  const PresenceStanza shapes[] = {
      {.attrs = {.type = "chat", .from = "o'neil&co@example.org"}},
      {.attrs = {"subscribe", "p<1>", "a@x", "b@x", "en"},
       .show = "dnd",
       .priority = -128,
       .error = {409, "cancel", "conflict", "busy"},
       .extensions = {XmlNode{.name = "x", .ns = "http://jabber.org/protocol/muc"}}},
      {},
  };
  // A long report of 40 lines, with tabs, quotes and newlines to escape in each, stands for the
  // text that is worth escaping once and reusing.
  std::string report = "REPORT\n{\n";
  for (int i = 0; i < 40; ++i) report += "\t\"key" + std::to_string(i) + "\": \"value\",\n";
  report += "}";
  // The empty status must leave the element out in both forms. In the fourth string \xC3 is not
  // followed by a continuation byte, so it is replaced and the "(" written as \x28 stays. Its
  // length 13 also takes in the literal's terminating zero, so it ends in two control bytes, \x01
  // and \x00, and each becomes U+FFFD.
  const std::string statuses[] = {"", "plain", "state \"ok\"\n\tdone\r<&>'",
                                  std::string("bad \xC3\x28 byte\x01", 13), report};
  for (const auto& shape : shapes) {
    for (const auto& status : statuses) {
      PresenceStanza withStatus = shape;
      withStatus.status = status;
      PresenceStanza without = shape;
      // The status held by the stanza must have no effect: the argument takes its place. If this
      // word turned up in the output, the comparison would fail.
      without.status = "ignored";
      // The argument is already escaped and must go in as it is; a second pass would turn &#34;
      // into &amp;#34;.
      EXPECT_EQ(serializeWithEscapedStatus(without, escape(status)), serialize(withStatus))
          << "status: " << status;
    }
  }
}

TEST(Serialize, Message) {
  const std::string ackBody = R"({"status": "OK"})";
  const std::string ack = serialize(MessageStanza{.attrs = {.to = "ops&co@x/r"}, .body = ackBody});
  EXPECT_EQ(ack,
            "<message to=\"ops&amp;co@x/r\">"
            "<body>{&#34;status&#34;: &#34;OK&#34;}</body></message>");
  // The body has 16 characters, 4 of them quotes that grow from 1 byte to 5, which makes 32. The
  // tags around it, with to=\"\" but without its value, add 38, hence 70. The escaped address is
  // 14 bytes here, since & grows by 4, so the whole is 84.
  EXPECT_EQ(ack.size(), 70 + escape("ops&co@x/r").size());
  // Without the attribute the 6 bytes of its leading space, name, equals sign and quotes drop out:
  // 70 - 6 = 64.
  EXPECT_EQ(serialize(MessageStanza{.body = ackBody}).size(), 64u);

  // The error has no type but does have a text, the reverse of the presence above, so the type
  // attribute is left out and <text> follows the condition.
  MessageStanza full{
      .attrs = {.type = "error", .id = "7"},
      .subject = "S",
      .body = "B",
      .thread = "T",
      .error = {503, "", "service-unavailable", "later"},
      .extensions = {XmlNode{.name = "active", .ns = "http://jabber.org/protocol/chatstates"}}};
  EXPECT_EQ(serialize(full),
            "<message type=\"error\" id=\"7\"><subject>S</subject><body>B</body>"
            "<thread>T</thread><error code=\"503\">"
            "<service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">"
            "</service-unavailable>"
            "<text xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">later</text></error>"
            "<active xmlns=\"http://jabber.org/protocol/chatstates\"></active></message>");
}

TEST(Serialize, StreamManagementAnswer) {
  EXPECT_EQ(serialize(SmAnswer{0}), "<a xmlns=\"urn:xmpp:sm:3\" h=\"0\"></a>");
  // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit type would
  // print it as -1.
  EXPECT_EQ(serialize(SmAnswer{4294967295u}), "<a xmlns=\"urn:xmpp:sm:3\" h=\"4294967295\"></a>");
}

TEST(Serialize, ErrorElement) {
  struct Case {
    StanzaError error;
    std::string out;
  };
  // Code 0 means no error: nothing is written even if the other fields are filled. Any other code
  // is written, a negative one included, and then type, condition and text are each left out on
  // their own when empty.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0, "cancel", "conflict", "text"}, ""},
      {{501, "cancel", "feature-not-implemented", ""},
       "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
       "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"></feature-not-implemented></error>"},
      {{400, "", "", "x<y"},
       "<error code=\"400\"><text xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">x&lt;y</text>"
       "</error>"},
      {{-1, "a\"b", "", ""}, "<error code=\"-1\" type=\"a&#34;b\"></error>"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendError(out, c.error);
    EXPECT_EQ(out, c.out);
  }
  std::string fni;
  appendError(fni, {501, "cancel", "feature-not-implemented", ""});
  // The opening tag with both attributes takes 32 bytes, the condition with its namespace and end
  // tag 95, and </error> 8, together 135.
  EXPECT_EQ(fni.size(), 135u);
}

TEST(Serialize, NodeIsWrittenWholeAndReadsBackEqual) {
  // The attributes cover the four cases that are written differently: no namespace, the xml
  // namespace, a namespace met for the first time, and one already declared on this element by an
  // earlier attribute. The children cover the parent's namespace, none, and a different one.
  const XmlNode node{.name = "query",
                     .ns = "urn:example:q",
                     .attrs = {{"", "node", "a&b"},
                               {kXmlNs, "lang", "de"},
                               {"urn:example:ext", "flag", "1"},
                               {"urn:example:other", "k", "<v>"},
                               {"urn:example:ext", "mode", "x"}},
                     .children = {XmlNode{.name = "item", .ns = "urn:example:q", .text = "one"},
                                  XmlNode{.name = "bare", .children = {XmlNode{.name = "inner"}}},
                                  XmlNode{.name = "empty", .ns = "urn:example:e"}},
                     .text = " tail\n\"q\" "};
  std::string out;
  appendNode(out, node);
  // The prefixes a2 and a3 match the zero-based positions of the attributes that first need them;
  // mode, at position 4, reuses a2 because its namespace is already declared. A child without a
  // namespace needs xmlns=\"\" to leave the parent's default, and its own child inherits that and
  // declares nothing. Text is written after the children, as the node does not record where it
  // stood.
  EXPECT_EQ(out,
            "<query xmlns=\"urn:example:q\" node=\"a&amp;b\" xml:lang=\"de\""
            " xmlns:a2=\"urn:example:ext\" a2:flag=\"1\""
            " xmlns:a3=\"urn:example:other\" a3:k=\"&lt;v&gt;\" a2:mode=\"x\">"
            "<item xmlns=\"urn:example:q\">one</item>"
            "<bare xmlns=\"\"><inner></inner></bare>"
            "<empty xmlns=\"urn:example:e\"></empty>"
            " tail&#xA;&#34;q&#34; </query>");
  // Equality holds although the text contains a newline and outer spaces: the newline travels as a
  // reference and white space is not trimmed. The made-up prefixes vanish again, since attributes
  // are compared by namespace and name.
  EXPECT_EQ(parseXml(out), node);
}

TEST(Serialize, ElementOfTheXmlNamespaceKeepsItsPrefix) {
  // That namespace may never be declared, so the element is written as xml:NAME and its
  // children stay in the enclosing default namespace.
  const XmlNode node{.name = "query",
                     .ns = "urn:example:q",
                     .children = {XmlNode{.name = "x",
                                          .ns = kXmlNs,
                                          .children = {XmlNode{.name = "y", .ns = "urn:example:q"}},
                                          .text = "t"}}};
  std::string out;
  appendNode(out, node);
  // The prefix xml is bound by the XML standard and needs no declaration. <xml:x> leaves the
  // default namespace alone, yet y still repeats its own xmlns, just as a child in its parent's
  // namespace does elsewhere.
  EXPECT_EQ(out,
            "<query xmlns=\"urn:example:q\"><xml:x><y xmlns=\"urn:example:q\"></y>t</xml:x>"
            "</query>");
  EXPECT_EQ(parseXml(out), node);
}

// ---------------------------------------------------------------------------------------------
// Decoding

constexpr const char* kStanzasNs = "urn:ietf:params:xml:ns:xmpp-stanzas";

// One row of the table that two tests share: the XML as received and the record it must decode to.
// The alternative held by expected also fixes which kind of stanza must come out.
struct DecodeCase {
  const char* what;
  const char* xml;
  InboundItem expected;
  bool writable = true;  // false: the record holds what writing leaves out
};

// For messages and presences, a field's text is the element's direct character data, so "Hi &amp;
// &#x41; <b>not</b>there" gives "Hi & A there". The last body or priority wins, even an empty
// body, whereas the first condition of an error wins. White space around a priority is dropped,
// but a status keeps its own. An extension is kept if both its namespace and name are known;
// others are skipped without failing the stanza.
const std::vector<DecodeCase>& decodeCases() {
  // For an iq, a child of a known kind becomes the payload, held whole with its children, while
  // another child becomes the raw child; an error can stand beside it. Within each sort the last
  // one wins. In the final row time replaces the unknown query as raw child, and bind replaces
  // session as payload: had session counted as raw, it would have replaced time.
  static const std::vector<DecodeCase> cases = {
      {"message attributes, text fields, direct character data only",
       "<message type='chat' id='m1' from='a@x/r' to='b@x' xml:lang='de'><subject>S</subject>"
       "<body>Hi &amp; &#x41; <b>not</b>there  </body><thread>T1</thread></message>",
       MessageStanza{.attrs = {"chat", "m1", "a@x/r", "b@x", "de"},
                     .subject = "S",
                     .body = "Hi & A there  ",
                     .thread = "T1"}},
      {"the last body counts (empty)", "<message><body>first</body><body/></message>",
       MessageStanza{}},
      {"the last body counts (text)", "<message><body></body><body>second</body></message>",
       MessageStanza{.body = "second"}},
      {"message extensions by namespace and name, fields in any namespace, rest skipped",
       "<message from='a@x'><composing xmlns='http://jabber.org/protocol/chatstates'/>"
       "<request xmlns='urn:xmpp:receipts'/>"
       "<x xmlns='jabber:x:oob'><url>http://e/f</url></x>"
       "<x xmlns='jabber:x:data' type='form'/><composing xmlns='urn:example:not-chatstates'/>"
       "<body xmlns='urn:example:other'>any ns</body>"
       "<markable xmlns='urn:xmpp:chat-markers:0'/></message>",
       MessageStanza{
           .attrs = {.from = "a@x"},
           .body = "any ns",
           .extensions = {XmlNode{.name = "composing",
                                  .ns = "http://jabber.org/protocol/chatstates"},
                          XmlNode{.name = "request", .ns = "urn:xmpp:receipts"},
                          XmlNode{.name = "x",
                                  .ns = "jabber:x:oob",
                                  .children = {XmlNode{
                                      .name = "url", .ns = "jabber:x:oob", .text = "http://e/f"}}},
                          XmlNode{.name = "markable", .ns = "urn:xmpp:chat-markers:0"}}}},
      {"message error: condition is the first stanza-error child other than text",
       "<message type='error'><error code='404' type='cancel'>"
       "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>gone</text>"
       "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
       "<gone xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
       MessageStanza{.attrs = {.type = "error"},
                     .error = {404, "cancel", "item-not-found", "gone"}}},
      {"error code that is no integer gives 0; conditions of other namespaces are ignored",
       "<message><error code='5x' type='wait'><oops xmlns='urn:example:app'/>"
       "<internal-server-error xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
       MessageStanza{.error = {0, "wait", "internal-server-error", ""}}, false},
      {"presence fields, plain lang attribute, MUC extension",
       "<presence from='a@x/r' to='room@x/n' type='unavailable' id='p1' lang='en'>"
       "<show>away</show><status>  out\n</status><priority> 5 </priority>"
       "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='member'/></x>"
       "<x xmlns='urn:example:x'/></presence>",
       PresenceStanza{.attrs = {"unavailable", "p1", "a@x/r", "room@x/n", "en"},
                      .show = "away",
                      .status = "  out\n",
                      .priority = 5,
                      .extensions = {XmlNode{
                          .name = "x",
                          .ns = "http://jabber.org/protocol/muc#user",
                          .children = {XmlNode{.name = "item",
                                               .ns = "http://jabber.org/protocol/muc#user",
                                               .attrs = {{"", "affiliation", "member"}}}}}}}},
      {"empty priority is 0", "<presence><priority></priority></presence>", PresenceStanza{}},
      {"priority bounds, a later priority replaces an earlier one",
       "<presence><priority>-128</priority><priority>\n127\t</priority></presence>",
       PresenceStanza{.priority = 127}},
      {"lowest priority", "<presence><priority>-128</priority></presence>",
       PresenceStanza{.priority = -128}},
      {"presence error",
       "<presence type='error'><error code='502' type='cancel'>"
       "<remote-server-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>",
       PresenceStanza{.attrs = {.type = "error"},
                      .error = {502, "cancel", "remote-server-not-found", ""}}},
      {"iq keeps lang empty; a disco#info query is the payload, held whole",
       "<iq type='get' id='i1' from='s@x' to='a@x/r' xml:lang='en'>"
       "<query xmlns='http://jabber.org/protocol/disco#info' node='n'>"
       "<identity category='c'/></query></iq>",
       IqStanza{
           .attrs = {"get", "i1", "s@x", "a@x/r", ""},
           .payload = XmlNode{.name = "query",
                              .ns = "http://jabber.org/protocol/disco#info",
                              .attrs = {{"", "node", "n"}},
                              .children = {XmlNode{.name = "identity",
                                                   .ns = "http://jabber.org/protocol/disco#info",
                                                   .attrs = {{"", "category", "c"}}}}}}},
      {"a ping is no payload: it is the raw child",
       "<iq type='get' id='p'><ping xmlns='urn:xmpp:ping'/></iq>",
       IqStanza{.attrs = {.type = "get", .id = "p"},
                .rawChild = XmlNode{.name = "ping", .ns = "urn:xmpp:ping"}}},
      {"roster push payload",
       "<iq type='set' id='push'><query xmlns='jabber:iq:roster'>"
       "<item jid='c@x'><group>G</group></item></query></iq>",
       IqStanza{
           .attrs = {.type = "set", .id = "push"},
           .payload = XmlNode{.name = "query",
                              .ns = "jabber:iq:roster",
                              .children = {XmlNode{.name = "item",
                                                   .ns = "jabber:iq:roster",
                                                   .attrs = {{"", "jid", "c@x"}},
                                                   .children = {XmlNode{.name = "group",
                                                                        .ns = "jabber:iq:roster",
                                                                        .text = "G"}}}}}}},
      {"iq error beside a raw child",
       "<iq type='error' id='e'><ping xmlns='urn:xmpp:ping'/><error code='501' type='cancel'>"
       "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       IqStanza{.attrs = {.type = "error", .id = "e"},
                .error = StanzaError{501, "cancel", "feature-not-implemented", ""},
                .rawChild = XmlNode{.name = "ping", .ns = "urn:xmpp:ping"}}},
      {"later children of the same sort replace earlier ones; kinds need namespace and name",
       "<iq type='result'><query xmlns='urn:example:unknown'/><time xmlns='urn:xmpp:time'/>"
       "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
       "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@x/r</jid></bind></iq>",
       IqStanza{.attrs = {.type = "result"},
                .payload = XmlNode{.name = "bind",
                                   .ns = "urn:ietf:params:xml:ns:xmpp-bind",
                                   .children = {XmlNode{.name = "jid",
                                                        .ns = "urn:ietf:params:xml:ns:xmpp-bind",
                                                        .text = "a@x/r"}}},
                .rawChild = XmlNode{.name = "time", .ns = "urn:xmpp:time"}}},
  };
  return cases;
}

TEST(Decode, ClientStanzas) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.what);
    auto decoded = decodeClientStanza(parseStanza(c.xml));
    // value() is read below, so a failed decode has to stop the test here; a wrong record merely
    // fails its own row and the loop goes on.
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded.value(), c.expected);
  }
}

TEST(Decode, RawChildDropsDefaultNamespaceAttribute) {
  // The stream reader leaves namespace declarations out; an element handed over with one
  // anyway must not write it back twice.
  XmlNode iq{.name = "iq",
             .ns = kClientNs,
             .attrs = {{"", "type", "get"}},
             .children = {XmlNode{.name = "ping",
                                  .ns = "urn:xmpp:ping",
                                  .attrs = {{"", "xmlns", "urn:xmpp:ping"}, {"", "k", "v"}}}}};
  auto decoded = decodeClientStanza(std::move(iq));
  ASSERT_TRUE(decoded.ok());
  // A reference into decoded, which must outlive it. std::get throws if the decoder returned
  // another kind of stanza, and that fails the test as well.
  const auto& raw = std::get<IqStanza>(decoded.value()).rawChild;
  ASSERT_TRUE(raw.has_value());
  // Just the xmlns attribute goes; the ordinary attribute beside it must survive.
  EXPECT_EQ(raw->attrs, (std::vector<XmlAttr>{{"", "k", "v"}}));
}

// Decodes, writes and decodes again, then compares the two records and not the two texts. The
// texts may differ: white space around a priority, skipped children and xml:lang are not
// reproduced.
TEST(Decode, WrittenBackStanzasDecodeTheSame) {
  for (const auto& c : decodeCases()) {
    // The row with code '5x' decodes to code 0, and an error with code 0 is not written at all.
    // Its type and condition would be lost, so the second record could not equal the first.
    if (!c.writable) continue;
    SCOPED_TRACE(c.what);
    auto first = decodeClientStanza(parseStanza(c.xml));
    ASSERT_TRUE(first.ok());
    // The visitor must return the same type for every alternative, and the bare {} gives nothing
    // to deduce from, so the return type is spelled out.
    const std::string written = std::visit(
        [](const auto& s) -> std::string {
          // InboundItem can also hold a plain XmlNode. The compile-time branch keeps serialize()
          // from being instantiated for it; no row of the table expects that alternative.
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, XmlNode>)
            return {};
          else
            return serialize(s);
        },
        first.value());
    auto again = decodeClientStanza(parseStanza(written));
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(again.value(), first.value()) << written;
  }
}

TEST(Decode, Failures) {
  struct Case {
    const char* xml;
    const char* error;
  };
  // One bad priority fails the whole stanza, even after a good one, as with 7 followed by x. The
  // entire trimmed text must be an integer: " 5 " passes in the table above, while "1.5" and "5 5"
  // do not. The twenty-digit number must be refused like 200 and not wrap round into the range. An
  // empty priority is no failure but 0. The last row is an element that is no message, presence or
  // iq.
  const Case cases[] = {
      {"<presence><priority>abc</priority></presence>",
       "cannot decode presence priority \"abc\": not an integer from -128 to 127"},
      {"<presence><priority>200</priority></presence>",
       "cannot decode presence priority \"200\": not an integer from -128 to 127"},
      {"<presence><priority>-129</priority></presence>",
       "cannot decode presence priority \"-129\": not an integer from -128 to 127"},
      {"<presence><priority>1.5</priority></presence>",
       "cannot decode presence priority \"1.5\": not an integer from -128 to 127"},
      {"<presence><priority>5 5</priority></presence>",
       "cannot decode presence priority \"5 5\": not an integer from -128 to 127"},
      {"<presence><priority>99999999999999999999</priority></presence>",
       "cannot decode presence priority \"99999999999999999999\": not an integer from -128 to "
       "127"},
      {"<presence><priority>7</priority><priority>x</priority></presence>",
       "cannot decode presence priority \"x\": not an integer from -128 to 127"},
      {"<features/>", "unexpected XMPP packet jabber:client <features/>"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeClientStanza(parseStanza(c.xml));
    ASSERT_FALSE(decoded.ok()) << c.xml;
    // The full text is compared, so the offending value must be quoted as received and an unknown
    // element named with its namespace.
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace fleet::stanzas
