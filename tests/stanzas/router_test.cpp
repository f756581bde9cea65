// The stanza router: routes by name, the feature-not-implemented reply and its length, and
// what it drops.
#include "stanzas/router.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stanzas/codec.h"
#include "stanzas/xml_text.h"

namespace fleet::stanzas {
namespace {

using test::parseStanza;

// Records the bytes of every stanza it is asked to send, and answers with `result`.
class FakeSender : public StanzaSender {
 public:
  // The stanza is turned into text during the call, so a test compares exact output bytes and does
  // not depend on the stanza outliving the send. It is recorded before `result` is returned, so a
  // send that reports failure still counts as one entry.
  asio::awaitable<Error> send(const OutboundStanza& stanza) override {
    sent.push_back(serialize(stanza));
    co_return result;
  }
  std::vector<std::string> sent;
  Error result;
};

// A decoding error is recorded as a non-fatal failure and an empty XmlNode item is returned, so
// the calling test runs on with a usable value. The input goes through parseStanza, so unprefixed
// elements land in jabber:client without the test having to say so.
InboundItem decode(const std::string& xml) {
  auto item = decodeClientStanza(parseStanza(xml));
  EXPECT_TRUE(item.ok()) << item.error().text();
  // EXPECT_TRUE does not leave the function, so the result has to be tested again before its value
  // is taken.
  return item.ok() ? std::move(item).value() : InboundItem(XmlNode{});
}

// Runs one dispatch to its end on a private io_context.
void runDispatch(const StanzaRouter& router, std::shared_ptr<StanzaSender> sender,
                 InboundItem item) {
  // The context belongs to this call alone, so run() returns once this dispatch has nothing left
  // to do, and the lambda below may capture `done` by reference.
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, router.dispatch(std::move(sender), std::move(item)),
                 [&](std::exception_ptr e) {
                   done = true;
                   // Rethrowing here carries an exception from dispatch out through ctx.run() and
                   // into the test. Without it, a dispatch that threw would look like one that
                   // ended normally.
                   if (e) std::rethrow_exception(e);
                 });
  ctx.run();
  // run() also returns when a coroutine is suspended with nothing pending to wake it, and only
  // this check tells that from a finished dispatch.
  EXPECT_TRUE(done);
}

// The element is written as a start and end tag pair, not self-closed, because the expected
// replies are compared byte for byte with what serialize() produces.
const std::string kFni =
    "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"></feature-not-implemented></error>";

// A get or set request that no route takes is answered with type error, the same id, and from and
// to swapped, while its child is echoed back. Any other type, "GET" included, must produce no
// stanza at all.
TEST(Router, UnhandledIqRequestsGetFeatureNotImplemented) {
  struct Case {
    const char* what;
    std::string request;
    std::optional<std::string> reply;  // none: nothing may be sent
  };
  // In the first case the parser turns 'server&amp;co' into server&co, and the reply has to escape
  // it again in its `to`. The place of the error differs by child: a ping is echoed after it,
  // while the disco#info and roster queries come before it. Attributes missing from the request
  // are left out of the reply and are not written empty.
  const std::vector<Case> cases = {
      {"ping with id, from and to",
       "<iq type='get' id='ping&amp;1' from='server&amp;co' to='unit@x/r'>"
       "<ping xmlns='urn:xmpp:ping'/></iq>",
       "<iq type=\"error\" id=\"ping&amp;1\" from=\"unit@x/r\" to=\"server&amp;co\">" + kFni +
           "<ping xmlns=\"urn:xmpp:ping\"></ping></iq>"},
      {"no from: no to", "<iq type='get' id='p2' to='unit@x/r'><ping xmlns='urn:xmpp:ping'/></iq>",
       "<iq type=\"error\" id=\"p2\" from=\"unit@x/r\">" + kFni +
           "<ping xmlns=\"urn:xmpp:ping\"></ping></iq>"},
      {"no id", "<iq type='get' from='s@x'><ping xmlns='urn:xmpp:ping'/></iq>",
       "<iq type=\"error\" to=\"s@x\">" + kFni + "<ping xmlns=\"urn:xmpp:ping\"></ping></iq>"},
      {"disco#info query before the error",
       "<iq type='get' id='d' from='s@x' xml:lang='en'>"
       "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
       "<iq type=\"error\" id=\"d\" to=\"s@x\">"
       "<query xmlns=\"http://jabber.org/protocol/disco#info\"></query>" +
           kFni + "</iq>"},
      {"roster push (set)",
       "<iq type='set' id='r'><query xmlns='jabber:iq:roster'><item jid='c@x'/></query></iq>",
       "<iq type=\"error\" id=\"r\"><query xmlns=\"jabber:iq:roster\">"
       "<item xmlns=\"jabber:iq:roster\" jid=\"c@x\"></item></query>" +
           kFni + "</iq>"},
      {"a request that carried an error keeps only the new one",
       "<iq type='get' id='x'><error code='400' type='modify'/></iq>",
       "<iq type=\"error\" id=\"x\">" + kFni + "</iq>"},
      {"type compared case-sensitively", "<iq type='GET' id='u'><ping xmlns='urn:xmpp:ping'/></iq>",
       std::nullopt},
      {"result", "<iq type='result' id='r1'/>", std::nullopt},
      {"error", "<iq type='error' id='e1'><ping xmlns='urn:xmpp:ping'/></iq>", std::nullopt},
      {"no type", "<iq id='n1'><ping xmlns='urn:xmpp:ping'/></iq>", std::nullopt},
  };
  StanzaRouter router;
  router.addRoute("message",
                  [](std::shared_ptr<StanzaSender>, InboundItem) -> asio::awaitable<void> {
                    // This route exists so that an iq sent to the wrong handler fails the test.
                    // The co_return after it is what makes the lambda a coroutine.
                    ADD_FAILURE() << "an iq reached the message route";
                    co_return;
                  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sender for each case keeps the count of sent stanzas from carrying over.
    auto sender = std::make_shared<FakeSender>();
    runDispatch(router, sender, decode(c.request));
    if (c.reply) {
      // This has to be an ASSERT, since the next line indexes the first entry. A failure here ends
      // the whole test, so the remaining cases do not run.
      ASSERT_EQ(sender->sent.size(), 1u);
      EXPECT_EQ(sender->sent[0], *c.reply);
    } else {
      // gtest evaluates the streamed message only when the check fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(sender->sent.empty()) << sender->sent.front();
    }
  }
}

// The 177 is 42 bytes for the iq tags with empty id, from and to values, plus the 135 bytes of the
// error element that kFni spells out. The values count at their escaped length: "a<b" adds 6 bytes
// as a&lt;b, not 3. Changing any fixed text in the reply changes this number.
TEST(Router, ReplyLengthIsFixedPartPlusEscapedValues) {
  const std::string id = "a<b", from = "s&x", to = "u'y";
  IqStanza request{.attrs = {.type = "get", .id = id, .from = from, .to = to}};
  const std::string reply = serialize(featureNotImplementedReply(request));
  EXPECT_EQ(reply.size(), 177 + escape(id).size() + escape(from).size() + escape(to).size());
}

// The dispatch must end without throwing and without a second attempt, which is why exactly one
// recorded stanza is expected.
TEST(Router, FailedReplySendIsIgnored) {
  StanzaRouter router;
  auto sender = std::make_shared<FakeSender>();
  sender->result = Error("use of closed network connection");
  runDispatch(router, sender, decode("<iq type='set' id='1'><ping xmlns='urn:xmpp:ping'/></iq>"));
  EXPECT_EQ(sender->sent.size(), 1u);
}

// The routes registered as "Presence" and "Message" must match the lower-case element names, and
// the later "message" route must never be reached because an earlier one already matches.
TEST(Router, RoutesByLowerCaseNameFirstMatchWins) {
  std::vector<std::string> calls;
  std::shared_ptr<StanzaSender> seenSender;
  StanzaRouter router;
  router.addRoute("Presence",
                  [&](std::shared_ptr<StanzaSender>, InboundItem) -> asio::awaitable<void> {
                    calls.push_back("presence");
                    co_return;
                  });
  router.addRoute("Message",
                  [&](std::shared_ptr<StanzaSender> s, InboundItem item) -> asio::awaitable<void> {
                    // The handler runs on the dispatch task and may suspend there.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    // `s` and `item` are parameters of the coroutine, so they live in its frame
                    // and are still valid after the suspension above.
                    seenSender = s;
                    calls.push_back("message:" + std::get<MessageStanza>(item).body);
                  });
  router.addRoute("message",
                  [&](std::shared_ptr<StanzaSender>, InboundItem) -> asio::awaitable<void> {
                    calls.push_back("second message route");
                    co_return;
                  });

  auto sender = std::make_shared<FakeSender>();
  runDispatch(router, sender, decode("<message from='a@x'><body>hi</body></message>"));
  // A message of type error is routed like any other, and with no body element it is recorded as
  // "message:" with nothing after the colon.
  runDispatch(router, sender, decode("<message type='error'/>"));
  runDispatch(router, sender, decode("<presence/>"));
  EXPECT_EQ(calls, (std::vector<std::string>{"message:hi", "message:", "presence"}));
  EXPECT_EQ(seenSender, sender);
  EXPECT_TRUE(sender->sent.empty());
}

// Unlike an unrouted iq request, these items get no answer. Both registered handlers fail the test
// if they are called, so a wrong match shows up as well as a wrong reply.
TEST(Router, DropsPresencesAndStreamItemsSilently) {
  StanzaRouter router;
  router.addRoute("message",
                  [](std::shared_ptr<StanzaSender>, InboundItem) -> asio::awaitable<void> {
                    ADD_FAILURE() << "unexpected message route call";
                    co_return;
                  });
  // A route with an empty name must not take the nameless stream-level items either.
  router.addRoute("", [](std::shared_ptr<StanzaSender>, InboundItem) -> asio::awaitable<void> {
    ADD_FAILURE() << "a nameless item was routed";
    co_return;
  });
  const InboundItem items[] = {
      decode("<presence from='unit@x/r' to='unit@x/r'><status>echo</status></presence>"),
      decode("<presence type='unavailable'/>"),
      XmlNode{.name = "a", .ns = kSmNs, .attrs = {{"", "h", "3"}}},
      XmlNode{.name = "error", .ns = kStreamsNs},
  };
  for (const auto& item : items) {
    auto sender = std::make_shared<FakeSender>();
    runDispatch(router, sender, item);
    EXPECT_TRUE(sender->sent.empty());
  }
}

}  // namespace
}  // namespace fleet::stanzas
