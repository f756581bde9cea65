// The online presence's status text and wire bytes, and the responder's acknowledgements and
// delays.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "config/models.h"
#include "services/xmppsService.h"
#include "stanzas/codec.h"

namespace fleet::services {
namespace {

using Style = config::models::PresenceStyle;

// A session that records the bytes of every stanza it is asked to send.
class RecordingSession : public session::ClientSession {
 public:
  explicit RecordingSession(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  // Serializes at once, so the record holds wire bytes and does not depend on how long the stanza
  // lives. The bytes are recorded even when result is an error, so a failed send still shows in
  // sent.
  asio::awaitable<Error> send(const stanzas::OutboundStanza& stanza) override {
    sent.push_back(stanzas::serialize(stanza));
    sentAt.push_back(std::chrono::steady_clock::now());
    co_return result;
  }
  // Goes into the same list as send(), so the tests see one sequence of stanzas whichever of the
  // two calls the code under test uses.
  asio::awaitable<Error> sendSerialized(std::string bytes) override {
    sent.push_back(std::move(bytes));
    sentAt.push_back(std::chrono::steady_clock::now());
    co_return result;
  }
  // The state is fixed, so a caller that checks it finds an established session without any
  // connection being made.
  session::ConnectionState state() const override {
    return session::ConnectionState::SessionEstablished;
  }
  std::string boundJid() const override { return {}; }
  const session::SessionSettings& settings() const override { return settings_; }
  asio::any_io_executor executor() const override { return executor_; }

  std::vector<std::string> sent;
  // Grows in step with sent: entry i is the time at which stanza i was recorded.
  std::vector<std::chrono::steady_clock::time_point> sentAt;
  // Returned by both send calls. The default value means success; a test assigns an error here to
  // make later sends fail.
  Error result;

 private:
  asio::any_io_executor executor_;
  session::SessionSettings settings_;
};

// Drives one coroutine to completion on the calling thread and returns its value, which must be
// default-constructible. An exception from the coroutine is rethrown in the completion handler and
// so leaves io.run() into the test. The handler writes to a local by reference, which holds
// because run() finishes before the function returns.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
  T value{};
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    value = std::move(v);
  });
  io.run();
  // A context that has run out of work stays stopped, and a later run() would return at once
  // without doing anything. Restarting it lets a test make several calls on the same io.
  io.restart();
  return value;
}

// The void case needs an overload of its own, since the template declares a variable of type T.
// Being a non-template, it is preferred for awaitable<void>.
void runToEnd(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
}

// Undoes the escaping so that the status can be compared with its source text. The ampersand comes
// last: decoded first, "&amp;lt;" would turn into "&lt;" and then wrongly into "<".
std::string unescapeXml(std::string s) {
  const std::pair<std::string, std::string> refs[] = {
      {"&#34;", "\""}, {"&#39;", "'"}, {"&#x9;", "\t"}, {"&#xA;", "\n"},
      {"&#xD;", "\r"}, {"&lt;", "<"},  {"&gt;", ">"},   {"&amp;", "&"}};
  for (const auto& [from, to] : refs)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Pins the status text by its length and its counts of quotes, tabs and newlines, so that an edit
// to its layout shows up here before the wire sizes in the later tests go wrong.
TEST(OnlinePresence, StatusTextHasTheFixedLayout) {
  const std::string status(onlinePresenceStatus);
  EXPECT_EQ(status.size(), 777u);
  EXPECT_EQ(std::count(status.begin(), status.end(), '"'), 86);
  EXPECT_EQ(std::count(status.begin(), status.end(), '\t'), 23);
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 25);
  EXPECT_EQ(status.find('\r'), std::string::npos);
  EXPECT_EQ(status.rfind("ROLLING STOCK PRESENCE MESSAGE\n{\n", 0), 0u);
  EXPECT_EQ(status.back(), '}');
  // Each quote, tab and newline becomes a five-character reference, four more than before: 777 + 4
  // * (86 + 23 + 25) = 1313. Any other character that needed escaping would break this sum.
  EXPECT_EQ(stanzas::escape(status).size(), 1313u);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  for (char c : status) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(OnlinePresence, WireBytesForATwentyByteJid) {
  asio::io_context io;
  auto unit = std::make_shared<RecordingSession>(io.get_executor());
  const std::string jid = "unit0001@example.net";  // 20 bytes, nothing to escape
  ASSERT_EQ(jid.size(), 20u);
  Error err = runToEnd(io, SendOnlinePresenceStanza(unit, jid, Style::Legacy));
  EXPECT_FALSE(err);
  ASSERT_EQ(unit->sent.size(), 1u);
  const std::string& wire = unit->sent[0];
  // The head is 58 bytes, the escaped status 1313 and the tail 20, which makes 1391.
  EXPECT_EQ(wire.size(), 1391u);
  const std::string head = "<presence type=\"chat\" from=\"unit0001@example.net\"><status>";
  const std::string tail = "</status></presence>";
  // Head and tail are asserted, not just expected, because the substr below relies on both being
  // there to cut out exactly the status.
  ASSERT_EQ(wire.rfind(head, 0), 0u) << wire.substr(0, 80);
  ASSERT_EQ(wire.substr(wire.size() - tail.size()), tail);
  const std::string escaped = wire.substr(head.size(), wire.size() - head.size() - tail.size());
  EXPECT_EQ(escaped.size(), 1313u);
  EXPECT_EQ(unescapeXml(escaped), onlinePresenceStatus);
  for (const char* absent : {"<show", "<priority", " id=", " to=", "lang="})
    EXPECT_EQ(wire.find(absent), std::string::npos) << absent;
}

// The JID is handed over raw, and the escaping must happen on the way to the wire. The second half
// makes the session fail and checks that its error text comes back with nothing added.
TEST(OnlinePresence, JidIsEscapedAndSendFailureReturnedUnchanged) {
  asio::io_context io;
  auto unit = std::make_shared<RecordingSession>(io.get_executor());
  EXPECT_FALSE(
      runToEnd(io, SendOnlinePresenceStanza(unit, "o'neil&co@example.net", Style::Legacy)));
  ASSERT_EQ(unit->sent.size(), 1u);
  EXPECT_NE(unit->sent[0].find("from=\"o&#39;neil&amp;co@example.net\""), std::string::npos);

  unit->result = Error("write tcp 127.0.0.1:1->127.0.0.1:2: use of closed network connection");
  Error err = runToEnd(io, SendOnlinePresenceStanza(unit, "u@example.net", Style::Legacy));
  EXPECT_EQ(err.text(), unit->result.text());
}

// The expected bytes are built from the legacy presence by two edits, so any other difference
// between the styles fails, whether in attribute order, escaping or status text.
TEST(OnlinePresence, StandardStyleDiffersOnlyByShowingChatInsteadOfTypingIt) {
  asio::io_context io;
  for (const std::string jid : {"unit0001@example.net", "o'neil&co@example.net"}) {
    auto legacy = std::make_shared<RecordingSession>(io.get_executor());
    ASSERT_FALSE(runToEnd(io, SendOnlinePresenceStanza(legacy, jid, Style::Legacy)));
    auto standard = std::make_shared<RecordingSession>(io.get_executor());
    ASSERT_FALSE(runToEnd(io, SendOnlinePresenceStanza(standard, jid, Style::Standard)));
    ASSERT_EQ(legacy->sent.size(), 1u);
    ASSERT_EQ(standard->sent.size(), 1u);

    // The standard presence is today's with the type attribute taken out and a show child
    // put in front of the status: same escaping, same attribute order, same status bytes.
    std::string expected = legacy->sent[0];
    const std::string type = " type=\"chat\"";
    // The type attribute must directly follow the nine characters of "<presence", because the
    // erase below removes it at that position.
    ASSERT_EQ(expected.find(type), std::string("<presence").size()) << expected.substr(0, 80);
    expected.erase(std::string("<presence").size(), type.size());
    // The escaped status holds no raw "<", so the first "<status>" found is the element itself.
    expected.insert(expected.find("<status>"), "<show>chat</show>");
    EXPECT_EQ(standard->sent[0], expected) << jid;
    EXPECT_EQ(standard->sent[0].find("type="), std::string::npos);
  }
  // Written out once, for the plain JID.
  auto unit = std::make_shared<RecordingSession>(io.get_executor());
  ASSERT_FALSE(
      runToEnd(io, SendOnlinePresenceStanza(unit, "unit0001@example.net", Style::Standard)));
  ASSERT_EQ(unit->sent.size(), 1u);
  EXPECT_EQ(unit->sent[0].rfind(
                "<presence from=\"unit0001@example.net\"><show>chat</show><status>ROLLING STOCK "
                "PRESENCE MESSAGE&#xA;{&#xA;&#x9;&#34;",
                0),
            0u)
      << unit->sent[0].substr(0, 120);
  // Taking out the 12-byte attribute and adding the 17-byte element gives 1391 - 12 + 17 = 1396.
  EXPECT_EQ(unit->sent[0].size(),
            1391u - std::string(" type=\"chat\"").size() + std::string("<show>chat</show>").size());
}

// GoogleTest builds a new fixture for each test, so no pending work passes from one test's io to
// the next.
class Responder : public ::testing::Test {
 protected:
  // Feeds one message to the responder and returns what it sent, using a fresh session per call so
  // that answers do not add up. The bound of 1 leaves 0 s as the only whole number of seconds
  // below it, so no call waits. The message also carries a "to" address, which lets the expected
  // bytes show that it is not copied into the answer.
  std::vector<std::string> answer(const std::string& xmlFrom, const std::string& body,
                                  bool hasBody = true, const std::string& type = "") {
    stanzas::MessageStanza m;
    m.attrs.type = type;
    m.attrs.from = xmlFrom;
    m.attrs.to = "unit@example.net/r";
    if (hasBody) m.body = body;
    auto unit = std::make_shared<RecordingSession>(io.get_executor());
    runToEnd(io, handleMessage(unit, m, 1));
    return unit->sent;
  }
  asio::io_context io;
};

// The answer goes to the sender's address, escaped, and has no type or from attribute. Only an
// empty body is left unanswered; white space counts as content.
TEST_F(Responder, AcknowledgesBodiesAndIgnoresEmptyOnes) {
  const std::string ackBody = "<body>{&#34;status&#34;: &#34;OK&#34;}</body>";
  struct Case {
    const char* what;
    std::string from;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain sender",
       "cmd@example.net/c",
       "reboot",
       {"<message to=\"cmd@example.net/c\">" + ackBody + "</message>"}},
      {"white space is a body",
       "cmd@example.net/c",
       " \n\t",
       {"<message to=\"cmd@example.net/c\">" + ackBody + "</message>"}},
      {"ampersand in the sender",
       "a&b@example.net",
       "x",
       {"<message to=\"a&amp;b@example.net\">" + ackBody + "</message>"}},
      {"no from: no attribute at all", "", "x", {"<message>" + ackBody + "</message>"}},
      {"empty body: no answer", "cmd@example.net/c", "", {}},
  };
  for (const auto& c : cases) {
    auto sent = answer(c.from, c.body);
    EXPECT_EQ(sent, c.expected) << c.what;
  }
  // Every message type but "error" is answered alike.
  const std::string ack = "<message to=\"cmd@example.net/c\">" + ackBody + "</message>";
  // The comparison is exact: "Error" with a capital and the unknown type "x" are both answered.
  for (const char* type : {"chat", "normal", "headline", "groupchat", "Error", "x"})
    EXPECT_EQ(answer("cmd@example.net/c", "x", true, type), std::vector<std::string>{ack}) << type;
  // The body is the acknowledgement's own text, as when one comes back as an error. Answering it
  // could start an endless exchange.
  EXPECT_TRUE(answer("cmd@example.net/c", R"({"status": "OK"})", true, "error").empty());
  auto withFrom = answer("cmd@example.net/c", "x");
  ASSERT_EQ(withFrom.size(), 1u);
  // Without an address the acknowledgement is 64 bytes: 19 for the message tags, 13 for the body
  // tags and 32 for the escaped text. The to attribute adds 6 bytes and the address itself.
  EXPECT_EQ(withFrom[0].size(), 70u + std::string("cmd@example.net/c").size());
  EXPECT_EQ(answer("", "x").at(0).size(), 64u);
}

// Twelve replies are started together on one thread. A blocking sleep would add up the delays, so
// two delayed replies would already take 2 s and break the final limit. The draws are random and
// may all agree, so the test does not demand that both delays occur.
TEST_F(Responder, WaitsAWholeNumberOfSecondsBelowTheBoundOnATimer) {
  const std::int64_t bound = 2;  // the delay is 0 s or 1 s
  auto unit = std::make_shared<RecordingSession>(io.get_executor());
  const int calls = 12;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    stanzas::MessageStanza m;
    m.attrs.from = "cmd@example.net";
    m.body = "go";
    asio::co_spawn(io, handleMessage(unit, m, bound), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  io.run();
  ASSERT_EQ(unit->sent.size(), static_cast<std::size_t>(calls));
  int immediate = 0, delayed = 0;
  for (auto at : unit->sentAt) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
    // Times from 500 to 999 ms, or from 1900 ms on, fall in neither group and leave the sum below
    // short of the number of calls.
    if (ms < 500)
      ++immediate;
    else if (ms >= 1000 && ms < 1900)
      ++delayed;
  }
  // Every reply is either immediate or one second late; all waits overlap.
  EXPECT_EQ(immediate + delayed, calls);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace fleet::services
