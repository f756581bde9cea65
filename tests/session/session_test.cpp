// Establishment and runtime of a session: against the scripted fake server on loopback (the
// client's exact bytes, the traffic log, the failure paths, real sockets' dials, time-outs
// and resets), and over the in-memory stream, where the test runs the session's context
// itself and so orders every step without waiting on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/stats.h"
#include "session/scram.h"
#include "session/tls_engine.h"
#include "session_fixture.h"
#include "stanzas/records.h"
#include "support/memory_stream.h"

namespace fleet::session::testing {
namespace {

using fleet::test::FakeConnection;
using fleet::test::FakeServer;

const std::string kClientHeader =
    "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const std::string kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>";
const std::string kStartTlsRequest = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
const std::string kProceed = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
// base64 of "\0unit1\0secret"
const std::string kAuth =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" "
    "mechanism=\"PLAIN\">AHVuaXQxAHNlY3JldA==</auth>";
const std::string kAuthLogged =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">[redacted]</auth>";
const std::string kSuccess = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const std::string kBindRequest =
    "<iq type=\"set\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
const std::string kSessionRequest =
    "<iq type=\"set\" id=\"2\"><session "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"></session></iq>";
const std::string kBindResult =
    "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>unit1@localhost/r1</jid></bind></iq>";
const std::string kStreamEnd = "</stream:stream>";

std::string features(const std::string& inner) {
  return "<stream:features>" + inner + "</stream:features>";
}
std::string mechanisms(const std::vector<std::string>& names) {
  std::string out = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (const auto& n : names) out += "<mechanism>" + n + "</mechanism>";
  return out + "</mechanisms>";
}
const std::string kStartTlsFeature =
    "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
const std::string kBindFeature = "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
const std::string kSessionOptional =
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>";
const std::string kSessionRequired = "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";
const std::string kSmFeature = "<sm xmlns='urn:xmpp:sm:3'/>";

// How the fake server answers each step of an establishment.
struct Plan {
  bool tls = false;
  std::string afterProceed;  // sent right behind the proceed, in the same write
  std::string saslFeatures = features(mechanisms({"SCRAM-SHA-1", "PLAIN"}));
  std::string saslAnswer = kSuccess;
  std::string boundFeatures = features(kBindFeature + kSessionOptional + kSmFeature);
  std::string bindAnswer = kBindResult;
  bool sessionRequest = false;
};

// The server's side of an establishment, checking each of the client's writes. Stops at
// the first step whose answer `stopAt` names ("tls", "sasl", "bind", "presence") after
// sending that answer, so that failure cases reuse the script. True when it ran through.
bool serve(FakeConnection& c, const Plan& plan, std::string_view stopAt = "") {
  EXPECT_EQ(c.readUntil("version='1.0'>"), kClientHeader);
  if (plan.tls) {
    c.send(kServerHeader + features(kStartTlsFeature + mechanisms({"SCRAM-SHA-1"})));
    EXPECT_EQ(c.readUntil("/>"), kStartTlsRequest);
    c.send(kProceed + plan.afterProceed);
    if (!c.startTls(fleet::test::trustTestAuthorities())) return false;
    EXPECT_EQ(c.readUntil("version='1.0'>"), kClientHeader);
  }
  c.send(kServerHeader + plan.saslFeatures);
  if (stopAt == "features") return false;
  EXPECT_EQ(c.readUntil("</auth>"), kAuth);
  c.send(plan.saslAnswer);
  if (stopAt == "sasl") return false;
  EXPECT_EQ(c.readUntil("version='1.0'>"), kClientHeader);
  c.send(kServerHeader + plan.boundFeatures);
  if (stopAt == "restart") return false;
  EXPECT_EQ(c.readUntil("</iq>"), kBindRequest);
  c.send(plan.bindAnswer);
  if (stopAt == "bind") return false;
  if (plan.sessionRequest) {
    EXPECT_EQ(c.readUntil("</iq>"), kSessionRequest);
    c.send("<iq type='result' id='2'/>");
  }
  return c.readUntil("<presence/>") == "<presence/>";
}

// Ends a failed establishment from the server's side: the client's stream end arrives and
// is answered at once.
void answerStreamEnd(FakeConnection& c) {
  std::string rest = c.readUntil(kStreamEnd);
  EXPECT_TRUE(rest.ends_with(kStreamEnd)) << rest;
  c.send(kStreamEnd);
  EXPECT_TRUE(c.waitForClose(3s));
}

using ms = std::chrono::milliseconds;
ms since(Clock::time_point start) {
  return std::chrono::duration_cast<ms>(Clock::now() - start);
}

class SessionTest : public SessionFixture {};

TEST_F(SessionTest, CreationRefusesBadJidsAndEmptyPasswordsAndFillsDefaults) {
  struct Case {
    std::string jid, password, error;
  } cases[] = {
      {"", "pw", ": missing jid"},
      {"unit 1@localhost", "pw", ": missing jid"},
      {"@localhost", "pw", ": missing jid"},
      {"unit1@", "pw", ": missing jid"},
      {"unit'1@localhost", "pw", ": missing jid"},
      {"unit1@local host", "pw", ": missing jid"},
      {"unit1@localhost", "", ": missing credential"},
  };
  for (const auto& c : cases) {
    SessionSettings s;
    s.Jid = c.jid;
    s.Password = c.password;
    s.TrafficLog = &log;
    auto made = CreateSession(runtime::io().get_executor(), s, router, nullptr);
    ASSERT_FALSE(made) << c.jid;
    EXPECT_EQ(made.error().text(), c.error) << c.jid;
    EXPECT_TRUE(made.error().wrapped());
  }
  EXPECT_EQ(log.writes(), 0u);

  SessionSettings s;
  s.Jid = "unit1@example.org/desk";
  s.Password = "pw";
  s.Address = "::1";
  auto made = CreateSession(runtime::io().get_executor(), s, router, nullptr);
  ASSERT_TRUE(made);
  const SessionSettings& kept = made.value()->settings();
  EXPECT_EQ(kept.Domain, "example.org");
  EXPECT_EQ(kept.KeepaliveInterval, 30s);
  EXPECT_EQ(kept.ConnectTimeout, 15s);
  EXPECT_EQ(kept.parsed.local, "unit1");
  EXPECT_EQ(kept.parsed.resource, "desk");
  EXPECT_EQ(kept.Address, "[::1]:5222");
  EXPECT_EQ(s.Address, "::1") << "the caller's settings were changed";
  EXPECT_EQ(made.value()->state(), ConnectionState::Disconnected);
}

TEST_F(SessionTest, EstablishesInClearTextWithTheExactBytesAndLog) {
  Plan plan;
  plan.boundFeatures = features(kBindFeature + kSessionRequired);
  plan.sessionRequest = true;
  std::promise<bool> served;
  FakeServer server([&](FakeConnection& c) {
    served.set_value(serve(c, plan));
    c.readFor(200ms);
  });
  settings.Address = server.address();
  auto session = create();
  EXPECT_FALSE(connect(session));
  EXPECT_TRUE(served.get_future().get());
  EXPECT_EQ(session->state(), ConnectionState::SessionEstablished);
  EXPECT_EQ(session->boundJid(), "unit1@localhost/r1");

  const std::vector<std::string> expected = {
      "C: " + kClientHeader,   "S: " + kServerHeader + plan.saslFeatures,
      "C: " + kAuthLogged,     "S: " + kSuccess,
      "C: " + kClientHeader,   "S: " + kServerHeader + plan.boundFeatures,
      "C: " + kBindRequest,    "S: " + kBindResult,
      "C: " + kSessionRequest, "S: <iq type='result' id='2'/>",
      "C: <presence/>",
  };
  EXPECT_EQ(conversation(log.contents()), expected);
  EXPECT_TRUE(server.waitScripts(1));
}

TEST_F(SessionTest, EstablishesOverTlsAndLogsOnlyClearText) {
  Plan plan;
  plan.tls = true;
  std::promise<bool> served;
  std::string afterPresence;
  FakeServer server([&](FakeConnection& c) {
    bool ok = serve(c, plan);
    EXPECT_TRUE(c.tls());
    served.set_value(ok);
    afterPresence = c.readFor(300ms);
  });
  settings.Address = server.address();
  auto session = create();
  EXPECT_FALSE(connect(session));
  EXPECT_TRUE(served.get_future().get());
  EXPECT_TRUE(server.waitScripts(1));
  EXPECT_EQ(afterPresence, "");  // optional session: no request, nothing about SM

  const auto talk = conversation(log.contents());
  const std::vector<std::string> expected = {
      "C: " + kClientHeader,
      "S: " + kServerHeader + features(kStartTlsFeature + mechanisms({"SCRAM-SHA-1"})),
      "C: " + kStartTlsRequest,
      "S: " + kProceed + plan.afterProceed,
      "C: " + kClientHeader,
      "S: " + kServerHeader + plan.saslFeatures,
      "C: " + kAuthLogged,
      "S: " + kSuccess,
      "C: " + kClientHeader,
      "S: " + kServerHeader + plan.boundFeatures,
      "C: " + kBindRequest,
      "S: " + kBindResult,
      "C: <presence/>",
  };
  ASSERT_GE(talk.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(talk.begin(), talk.begin() + expected.size()), expected);
  const std::string all = log.contents();
  EXPECT_EQ(all.find("AHVuaXQxAHNlY3JldA=="), std::string::npos);
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

struct FailureCase {
  std::string name;
  std::function<void(SessionSettings&)> tweak;
  std::function<void(FakeConnection&)> script;  // the server's part up to the failure
  std::string error;
  std::optional<stats::Reason> reason = {};  // the reason the failure is counted under
};

TEST_F(SessionTest, FailedStepsReportTheirTextsAndCloseWithoutWaiting) {
  const std::vector<FailureCase> cases = {
      {"features missing", nullptr,
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + "<iq type='get' id='x'/>");
       },
       ": stream open decode features: expected element type <features> but have <iq>",
       stats::Reason::Stream},
      {"no proceed", nullptr,
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + features(kStartTlsFeature));
         EXPECT_EQ(c.readUntil("/>"), kStartTlsRequest);
         c.send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
       },
       "expecting starttls proceed: expected element type <proceed> but have <failure>",
       stats::Reason::Tls},
      {"no starttls and no clear text allowed",
       [](SessionSettings& s) { s.AllowPlaintext = false; },
       [](FakeConnection& c) { serve(c, Plan{}, "features"); },
       ": failed to negotiate TLS session : XMPP server does not advertise support for "
       "starttls",
       stats::Reason::Tls},
      {"mechanisms without PLAIN", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.saslFeatures = features(mechanisms({"SCRAM-SHA-1", "DIGEST-MD5"}));
         serve(c, p, "features");
       },
       ": no matching authentication ([PLAIN]) supported by server: [SCRAM-SHA-1 DIGEST-MD5]",
       stats::Reason::Auth},
      {"wrong password", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.saslAnswer =
             "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
             "<text>Unable to authorize you</text></failure>";
         serve(c, p, "sasl");
       },
       ": auth failure: not-authorized", stats::Reason::Auth},
      {"SCRAM server signature wrong", [](SessionSettings& s) { s.Mechanisms = {"SCRAM-SHA-1"}; },
       [](FakeConnection& c) {
         Plan p;
         p.saslFeatures = features(mechanisms({"SCRAM-SHA-1"}));
         serve(c, p, "features");
         const std::string auth = c.readUntil("</auth>");
         const auto open = auth.find("\">") + 2;
         auto first = scram::base64Decode(auth.substr(open, auth.size() - open - 7));
         ASSERT_TRUE(first);
         const std::string nonce = first->substr(first->find(",r=") + 3);
         c.send("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                scram::base64Encode("r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=64") + "</challenge>");
         c.readUntil("</response>");
         // A server that does not know the password cannot sign the exchange.
         c.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                scram::base64Encode("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=") + "</success>");
       },
       ": SCRAM-SHA-1: the server's signature is wrong: the server is not trusted",
       stats::Reason::Auth},
      {"unexpected SASL element", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.saslAnswer = "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>YQ==</challenge>";
         serve(c, p, "sasl");
       },
       "unexpected XMPP packet urn:ietf:params:xml:ns:xmpp-sasl <challenge/>", stats::Reason::Auth},
      {"stanza instead of SASL outcome", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.saslAnswer = "<iq type='result' id='a'/>";
         serve(c, p, "sasl");
       },
       "expected SASL success or failure, got iq", stats::Reason::Auth},
      {"unknown namespace instead of SASL outcome", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.saslAnswer = "<thing xmlns='urn:example'/>";
         serve(c, p, "sasl");
       },
       "unknown namespace urn:example <thing/>", stats::Reason::Auth},
      {"features missing after restart", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.boundFeatures = "<presence/>";
         serve(c, p, "restart");
       },
       "stream open decode features: expected element type <features> but have <presence>",
       stats::Reason::Stream},
      {"bind answer without bind", nullptr,
       [](FakeConnection& c) {
         Plan p;
         p.bindAnswer =
             "<iq type='error' id='1'><error type='cancel'><not-allowed "
             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
         serve(c, p, "bind");
       },
       "iq bind result missing", stats::Reason::Bind},
  };
  settings.ConnectTimeout = 2000ms;
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    auto& one = SessionEnv::make();
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    if (fc.tweak) fc.tweak(own);
    FakeServer server([&](FakeConnection& c) {
      fc.script(c);
      answerStreamEnd(c);
    });
    own.Address = server.address();
    auto made = CreateSession(runtime::io().get_executor(), own, one.router, nullptr);
    ASSERT_TRUE(made);
    const auto start = Clock::now();
    const auto before = stats::snapshot();
    Error err = connect(made.value());
    EXPECT_EQ(err.text(), fc.error);
    if (fc.reason) {
      // Counted once, under its step's reason, with the unit and the text as the example.
      const auto after = stats::snapshot();
      for (std::size_t i = 0; i < stats::kReasons; ++i)
        EXPECT_EQ(after.byReason[i] - before.byReason[i],
                  i == static_cast<std::size_t>(*fc.reason) ? 1u : 0u)
            << stats::name(static_cast<stats::Reason>(i));
      EXPECT_EQ(after.connecting, before.connecting);
      EXPECT_EQ(after.establishedTotal, before.establishedTotal);
      const auto at = static_cast<std::size_t>(*fc.reason);
      if (before.examples[at].size() < stats::kExamplesPerReason) {
        ASSERT_EQ(after.examples[at].size(), before.examples[at].size() + 1);
        EXPECT_EQ(after.examples[at].back().jid, "unit1@localhost");
        EXPECT_EQ(after.examples[at].back().text, fc.error);
      }
    }
    EXPECT_LT(since(start), 1500ms);  // the server answered the stream end at once
    EXPECT_EQ(made.value()->state(), ConnectionState::Disconnected);
    EXPECT_TRUE(server.waitScripts(1));
    const auto blocks = parseLog(one.log.contents());
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().data, kStreamEnd);
  }
}

// Waits until `watch` has expired; true when it has.
template <typename T>
bool waitExpired(const std::weak_ptr<T>& watch, std::chrono::milliseconds limit = 10s) {
  return test::waitUntil([&] { return watch.expired(); }, limit);
}

TEST_F(SessionTest, ASessionAndItsSettingsLiveUntilItsLastTaskHasEnded) {
  struct Case {
    std::string name;
    std::function<void(FakeConnection&)> script;  // none: nothing listens
    bool establishes = false;
  } cases[] = {
      {"nothing listens", nullptr},
      {"failed step, stream end answered",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + "<iq type='get' id='x'/>");
         answerStreamEnd(c);
       }},
      // The drain task outlives the establishment until the close wait ends.
      {"failed step, stream end unanswered",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + "<iq type='get' id='x'/>");
         c.readUntil(kStreamEnd);
         EXPECT_TRUE(c.waitForClose(5s));
       }},
      // The runtime's tasks hold the session until the server drops the connection.
      {"established, then dropped",
       [](FakeConnection& c) {
         ASSERT_TRUE(serve(c, Plan{}));
         c.readFor(300ms);
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<FakeServer> server;
    if (tc.script) server.emplace(tc.script);
    SessionSettings own = settings;
    own.Address = server ? server->address() : "127.0.0.1:1";
    std::weak_ptr<ClientSession> watch;
    {
      auto made = CreateSession(runtime::io().get_executor(), std::move(own), router, nullptr);
      ASSERT_TRUE(made);
      watch = made.value();
      EXPECT_EQ(static_cast<bool>(connect(made.value())), !tc.establishes);
    }
    if (tc.establishes) {
      EXPECT_FALSE(watch.expired()) << "freed while its tasks still run";
    }
    EXPECT_TRUE(waitExpired(watch)) << "still held after its tasks ended";
    if (server) {
      EXPECT_TRUE(server->waitScripts(1));
    }
  }
}

TEST_F(SessionTest, FirstStreamFailuresWaitTheWholeCloseWait) {
  struct Case {
    std::string name;
    std::function<void(FakeConnection&)> script;
    std::string error;
  } cases[] = {
      {"server closes right after the header",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.close();
       },
       ": XML syntax error on line 1: unexpected EOF"},
      {"wrong first element",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send("<?xml version='1.0'?>\n<hello xmlns='urn:example'>");
         answerStreamEnd(c);
       },
       ": xmpp: expected <stream> or <open> but got <hello> in urn:example"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server(tc.script);
    settings.Address = server.address();
    auto session = create();
    const auto start = Clock::now();
    Error err = connect(session);
    EXPECT_EQ(err.text(), tc.error);
    EXPECT_GE(since(start), settings.ConnectTimeout - 50ms);
    EXPECT_TRUE(server.waitScripts(1));
  }
  EXPECT_TRUE(reported().empty());
}

TEST_F(SessionTest, ASilentOrTricklingServerEndsTheNegotiationAfterEightCloseWaits) {
  struct Case {
    std::string name;
    std::function<void(FakeConnection&)> script;
    std::string error;
  } cases[] = {
      {"no features",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader);
         c.waitForClose(5s);
       },
       ": stream open decode features: negotiation timed out: no data from the server for 1.6 s"},
      {"no TLS handshake",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + features(kStartTlsFeature));
         c.readUntil("/>");
         c.send(kProceed);
         c.waitForClose(5s);
       },
       "negotiation timed out: no data from the server for 1.6 s"},
      // Never silent for long, never done: the whole establishment's bound ends it.
      {"a blank every 100 ms instead of the features",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader);
         for (int i = 0; i < 50 && c.readFor(100ms).empty(); ++i) c.send(" ");
         c.waitForClose(5s);
       },
       ": stream open decode features: negotiation timed out: not established within 1.6 s"},
  };
  settings.ConnectTimeout = 200ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server(tc.script);
    settings.Address = server.address();
    auto session = create();
    const auto start = Clock::now();
    const auto before = stats::snapshot();
    Error err = connect(session);
    EXPECT_EQ(err.text(), tc.error);
    // Counted as a time-out, whichever step waited.
    const auto after = stats::snapshot();
    for (std::size_t i = 0; i < stats::kReasons; ++i)
      EXPECT_EQ(after.byReason[i] - before.byReason[i],
                i == static_cast<std::size_t>(stats::Reason::Timeout) ? 1u : 0u)
          << stats::name(static_cast<stats::Reason>(i));
    // The wait for data, then the closing sequence's wait for the server's stream end.
    EXPECT_GE(since(start), 1600ms);
    EXPECT_LT(since(start), 4000ms);
    EXPECT_TRUE(server.waitScripts(1));
  }
}

// The server resets each connection as soon as it has it: whichever step meets the reset,
// its text names both ends of the connection as they were.
TEST_F(SessionTest, AResetRightAfterTheConnectNamesThePeer) {
  FakeServer server([](FakeConnection& c) { c.reset(); });
  settings.Address = server.address();
  settings.ConnectTimeout = 100ms;
  constexpr int kTries = 10;
  for (int i = 0; i < kTries; ++i) {
    const std::string text = connect(create()).text();
    EXPECT_EQ(text.find("0.0.0.0:0"), std::string::npos) << text;
    // A reset that comes before the connect completes fails the dial itself.
    const bool dial =
        text == ": dial tcp " + server.address() + ": connect: connection reset by peer";
    EXPECT_TRUE(dial || ((text.starts_with(": read tcp 127.0.0.1:") ||
                          text.starts_with(": write tcp 127.0.0.1:")) &&
                         text.find("->" + server.address() + ": ") != std::string::npos))
        << text;
  }
  EXPECT_TRUE(server.waitScripts(kTries));
}

TEST_F(SessionTest, BindAnswerWithoutJidStillEstablishes) {
  Plan plan;
  plan.bindAnswer =
      "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>";
  // The server keeps the stream open until the session's state has been looked at.
  std::promise<void> checked;
  std::shared_future<void> done = checked.get_future().share();
  FakeServer server([&plan, done](FakeConnection& c) {
    EXPECT_TRUE(serve(c, plan));
    done.wait_for(5s);
  });
  settings.Address = server.address();
  auto session = create();
  EXPECT_FALSE(connect(session));
  EXPECT_EQ(session->state(), ConnectionState::SessionEstablished);
  EXPECT_EQ(session->boundJid(), "");
  checked.set_value();
  EXPECT_TRUE(server.waitScripts(1));
}

TEST_F(SessionTest, FailedRestartClosesTwiceAndTheDrainReportsTheClosedRead) {
  FakeServer server([](FakeConnection& c) {
    Plan p;
    serve(c, p, "sasl");
    c.readUntil("version='1.0'>");
    c.send(
        "<?xml version='1.0'?><stream:features xmlns:stream='http://etherx.jabber.org/streams'>");
    c.waitForClose(5s);
  });
  settings.Address = server.address();
  auto session = create();
  const auto start = Clock::now();
  Error err = connect(session);
  EXPECT_EQ(err.text(),
            ": xmpp: expected <stream> or <open> but got <features> in "
            "http://etherx.jabber.org/streams");
  EXPECT_GE(since(start), 2 * settings.ConnectTimeout - 50ms);
  ASSERT_TRUE(waitReports(1));
  EXPECT_TRUE(reported()[0].starts_with("NextStart read tcp 127.0.0.1:")) << reported()[0];
  EXPECT_TRUE(reported()[0].ends_with("use of closed network connection")) << reported()[0];
  // The second stream end could not be written: its block holds only the first line.
  const auto blocks = parseLog(log.contents());
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[blocks.size() - 2].data, kStreamEnd);
  EXPECT_TRUE(blocks.back().send);
  EXPECT_FALSE(blocks.back().complete);
}

TEST_F(SessionTest, TlsFailuresNeverFallBackToClearText) {
  struct Case {
    std::string name;
    std::string domain;
    const fleet::test::TestPki* pki;
    std::string error;
  } cases[] = {
      {"untrusted authority", "localhost", &fleet::test::untrustedPki(),
       "error:0A000086:SSL routines::certificate verify failed: unable to get local issuer "
       "certificate"},
      {"name mismatch", "example.org", &fleet::test::trustTestAuthorities(),
       "error:0A000086:SSL routines::certificate verify failed: hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server([&](FakeConnection& c) {
      c.readUntil("version='1.0'>");
      c.send(kServerHeader + features(kStartTlsFeature));
      c.readUntil("/>");
      c.send(kProceed);
      EXPECT_FALSE(c.startTls(*tc.pki));
      c.close();
    });
    settings.Address = server.address();
    settings.Domain = tc.domain;
    settings.Jid = "unit1@" + tc.domain;
    log.clear();
    auto session = create();
    Error err = connect(session);
    EXPECT_EQ(err.text(), tc.error);
    EXPECT_TRUE(server.waitScripts(1));
    // After the failed handshake only the stream end went out, in clear text on TCP (the
    // drain task then reads whatever the server left on it).
    const auto talk = conversation(log.contents());
    ASSERT_GE(talk.size(), 5u);
    EXPECT_TRUE(talk[3].starts_with("S: " + kProceed));
    EXPECT_TRUE(talk[4] == "C: " + kStreamEnd || talk[4] == "C! ") << talk[4];
    for (std::size_t i = 5; i < talk.size(); ++i)
      EXPECT_EQ(talk[i].rfind("C", 0), std::string::npos);
  }
}

TEST_F(SessionTest, BytesBehindTheProceedAreTheHandshakesAndXmlThereFailsItAtOnce) {
  const std::string xml = "<message><body>not a TLS record</body></message>";
  struct Case {
    std::string name;
    bool sameWrite;  // with the proceed, or after the client's first TLS record
  } cases[] = {{"in the proceed's write", true}, {"after the client hello", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server([&](FakeConnection& c) {
      c.readUntil("version='1.0'>");
      c.send(kServerHeader + features(kStartTlsFeature));
      EXPECT_EQ(c.readUntil("/>"), kStartTlsRequest);
      c.send(kProceed + (tc.sameWrite ? xml : ""));
      if (!tc.sameWrite) {
        EXPECT_EQ(c.readBytes(1).front(), '\x16');  // a TLS handshake record
        c.send(xml);
      }
      // The failed handshake is followed by the client's stream end on TCP.
      answerStreamEnd(c);
    });
    settings.Address = server.address();
    log.clear();
    auto session = create();
    Error err = connect(session);
    EXPECT_EQ(err.text(), "error:0A00010B:SSL routines::wrong version number");
    EXPECT_TRUE(server.waitScripts(1));
    // No bytes of the handshake reach the traffic log.
    const auto talk = conversation(log.contents());
    ASSERT_GE(talk.size(), 4u);
    EXPECT_EQ(talk[2], "C: " + kStartTlsRequest);
    EXPECT_TRUE(talk[3].starts_with("S: " + kProceed)) << talk[3];
  }
}

// Runtime -------------------------------------------------------------------------------

class RuntimeTest : public SessionFixture {
 protected:
  // Starts a server that establishes the session and then runs `then`; connects.
  std::shared_ptr<ClientSession> establish(FakeServer& server) {
    settings.Address = server.address();
    auto session = create();
    Error err = connect(session);
    EXPECT_FALSE(err) << err.text();
    return session;
  }

  // A session with settings and an environment (log, router, reports) of its own.
  std::shared_ptr<ClientSession> createIn(SessionEnv& one, const SessionSettings& own) {
    auto made =
        CreateSession(runtime::io().get_executor(), own, one.router, [&one](const Error& e) {
          std::lock_guard lock(one.mutex);
          one.errors.push_back(e.text());
        });
    EXPECT_TRUE(made) << made.error().text();
    return made ? made.value() : nullptr;
  }
};

TEST_F(RuntimeTest, AnswersAckRequestsWithTheInboundCountAndDispatchesStanzas) {
  std::mutex bodiesMutex;
  std::vector<std::string> bodies;
  router.addRoute("message",
                  [&](std::shared_ptr<stanzas::StanzaSender>,
                      stanzas::InboundItem item) -> asio::awaitable<void> {
                    std::lock_guard lock(bodiesMutex);
                    bodies.push_back(std::get<stanzas::MessageStanza>(item).body);
                    co_return;
                  });
  std::string first, second;
  FakeServer server([&](FakeConnection& c) {
    ASSERT_TRUE(serve(c, Plan{}));
    c.send(
        "<message from='a@localhost'><body>1</body></message> \n"
        "<message from='a@localhost'><body>2</body></message><!-- note -->"
        "<presence from='b@localhost'/>\n<message><body>3</body></message>");
    c.send("<r xmlns='urn:xmpp:sm:3'/>");
    first = c.readUntil("</a>");
    c.send("<r xmlns='urn:xmpp:sm:3'/>");
    second = c.readUntil("</a>");
  });
  auto session = establish(server);
  EXPECT_TRUE(server.waitScripts(1));
  EXPECT_EQ(first, "<a xmlns=\"urn:xmpp:sm:3\" h=\"4\"></a>");
  EXPECT_EQ(second, first);
  test::waitUntil(
      [&] {
        std::lock_guard lock(bodiesMutex);
        return bodies.size() >= 3;
      },
      2s);
  std::lock_guard lock(bodiesMutex);
  EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(RuntimeTest, ReadFailuresEndTheReceiveTaskWithTheirTexts) {
  struct Case {
    std::string name;
    std::string bytes;  // sent by the server; then it closes TCP unless `keepOpen`
    bool keepOpen;
    std::string report;
  } cases[] = {
      {"TCP closed between stanzas", "<presence/>\n", false,
       "NextStart XML syntax error on line 2: unexpected EOF"},
      {"TCP closed inside a stanza", "<message><body>x", false,
       "XML syntax error on line 1: unexpected EOF"},
      {"unknown namespace", "<thing xmlns='urn:example:x'/>", true,
       "unknown namespace urn:example:x <thing/>"},
      {"other jabber:client element", "<thing/>", true,
       "unexpected XMPP packet jabber:client <thing/>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& one = SessionEnv::make();
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    own.KeepaliveInterval = 200ms;
    bool closedByClient = false;
    std::promise<void> reportedPromise;
    auto reportedFuture = reportedPromise.get_future().share();
    FakeServer server([&](FakeConnection& c) {
      ASSERT_TRUE(serve(c, Plan{}));
      c.send(tc.bytes);
      if (!tc.keepOpen) {
        c.close();
        return;
      }
      reportedFuture.wait_for(3s);
      closedByClient = c.waitForClose(3s);
    });
    own.Address = server.address();
    auto made = CreateSession(runtime::io().get_executor(), own, one.router,
                              [&one, &reportedPromise](const Error& e) {
                                std::lock_guard lock(one.mutex);
                                one.errors.push_back(e.text());
                                if (one.errors.size() == 1) reportedPromise.set_value();
                              });
    ASSERT_TRUE(made);
    ASSERT_FALSE(connect(made.value()));
    ASSERT_EQ(reportedFuture.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(server.waitScripts(1));
    if (tc.keepOpen) {
      // The connection was closed with the end of reading: later sends fail.
      EXPECT_TRUE(closedByClient);
      stanzas::MessageStanza m;
      m.attrs.to = "a@localhost";
      m.body = "too late";
      Error err = send(made.value(), m);
      EXPECT_TRUE(err.text().ends_with("use of closed network connection")) << err.text();
    }
    // The state changes right after the report.
    test::waitUntil([&] { return made.value()->state() == ConnectionState::Disconnected; }, 1s);
    EXPECT_EQ(made.value()->state(), ConnectionState::Disconnected);
    std::lock_guard lock(one.mutex);
    EXPECT_EQ(one.errors, std::vector<std::string>{tc.report});
  }
}

// However an established session ends, the server is left with no connection of it.
TEST_F(RuntimeTest, EveryEndingClosesTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;  // sent by the server, which then keeps its side open
    bool halfClose;     // then ends its side of TCP (and still reads)
    std::string report;
  } cases[] = {
      {"invalid UTF-8", "<message><body>\xC3\x28</body></message>", false,
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"a NUL", std::string("<presence>\0</presence>", 22), false,
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"unknown namespace", "<thing xmlns='urn:example:x'/>", false,
       "unknown namespace urn:example:x <thing/>"},
      {"the server's side of TCP ended", "<presence/>\n", true,
       "NextStart XML syntax error on line 2: unexpected EOF"},
      {"a stream error",
       "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
       false, "stream error: conflict"},
      {"the server's stream end", kStreamEnd, false, ""},
  };
  settings.ConnectTimeout = 300ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& one = SessionEnv::make();
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    bool closedByClient = false;
    FakeServer server([&](FakeConnection& c) {
      ASSERT_TRUE(serve(c, Plan{}));
      c.send(tc.bytes);
      if (tc.halfClose) c.shutdownWrite();
      closedByClient = c.waitForClose(5s);
    });
    own.Address = server.address();
    auto session = createIn(one, own);
    ASSERT_TRUE(session);
    ASSERT_FALSE(connect(session));
    EXPECT_TRUE(server.waitScripts(1));
    EXPECT_TRUE(closedByClient);
    std::lock_guard lock(one.mutex);
    if (tc.report.empty()) {
      EXPECT_TRUE(one.errors.empty()) << one.errors[0];
    } else {
      ASSERT_FALSE(one.errors.empty());
      EXPECT_EQ(one.errors[0], tc.report);
    }
  }
}

// This process's resident set, in bytes.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine and shadow every byte: only the normal
// build bounds the resident set tightly.
constexpr std::size_t kFloodGrowthBound = 1024u << 20;
#else
constexpr std::size_t kFloodGrowthBound = 64u << 20;
#endif

TEST_F(RuntimeTest, FloodsAreHeldBackWhileAnotherSessionKeepsAnswering) {
  struct Case {
    std::string name;
    std::string stanza;  // repeated by the flooding server as fast as the client takes it
  } cases[] = {
      {"tiny presences", "<presence/>"},
      // The replies pile up: the flooding server never reads.
      {"IQ requests to a server that never reads",
       "<iq type='get' id='p1' from='peer@localhost/r'><ping xmlns='urn:xmpp:ping'/></iq>"},
  };
  constexpr int kMessages = 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> flooding{false}, done{false};
    std::atomic<std::size_t> flooded{0};
    FakeServer floodServer([&](FakeConnection& c) {
      if (!serve(c, Plan{})) return;
      std::string chunk;
      while (chunk.size() < (64u << 10)) chunk += tc.stanza;
      flooding = true;
      const auto until = Clock::now() + 30s;
      while (!done && Clock::now() < until) flooded += c.sendFor(chunk, 100ms);
    });
    // The other session's server sends one message at a time and waits for its answer.
    std::atomic<int> answered{0};
    FakeServer peerServer([&](FakeConnection& c) {
      if (!serve(c, Plan{})) return;
      test::waitUntil([&] { return flooding.load(); }, 5s);
      for (int i = 0; i < kMessages; ++i) {
        const std::string n = std::to_string(i);
        c.send("<message from='boss@localhost/r'><body>" + n + "</body></message>");
        if (c.readUntil("</message>", 10s).find(">ack " + n + "<") != std::string::npos) ++answered;
        std::this_thread::sleep_for(50ms);
      }
    });

    auto open = [&](SessionEnv& one, FakeServer& server) {
      SessionSettings own = settings;
      own.TrafficLog = nullptr;  // the flood would fill any log
      own.Address = server.address();
      auto made = CreateSession(runtime::io().get_executor(), own, one.router, nullptr);
      EXPECT_TRUE(made);
      if (!made) return std::shared_ptr<ClientSession>();
      EXPECT_FALSE(connect(made.value()));
      return made.value();
    };
    SessionEnv& floodEnv = SessionEnv::make();
    SessionEnv& peerEnv = SessionEnv::make();
    peerEnv.router.addRoute("message",
                            [](std::shared_ptr<stanzas::StanzaSender> s,
                               stanzas::InboundItem item) -> asio::awaitable<void> {
                              const auto& m = std::get<stanzas::MessageStanza>(item);
                              const stanzas::OutboundStanza reply = stanzas::MessageStanza{
                                  .attrs = {.to = m.attrs.from}, .body = "ack " + m.body};
                              co_await s->send(reply);
                            });
    auto peer = open(peerEnv, peerServer);
    const std::size_t before = residentBytes();
    auto flood = open(floodEnv, floodServer);
    ASSERT_TRUE(peer && flood);

    std::size_t peak = before;
    for (int i = 0; i < 3000 && !peerServer.waitScripts(1, 10ms); ++i)
      peak = std::max(peak, residentBytes());
    done = true;
    EXPECT_TRUE(floodServer.waitScripts(1));
    EXPECT_EQ(answered, kMessages) << "the other session stopped answering";
    EXPECT_GT(flooded, std::size_t{1} << 20) << "the server could not flood";
    EXPECT_LT(peak - before, kFloodGrowthBound)
        << "grew by " << ((peak - before) >> 20) << " MiB while " << (flooded >> 20)
        << " MiB were flooded";
    std::printf("[ %s ] %zu MiB flooded, resident set grew by %zu MiB\n", tc.name.c_str(),
                flooded.load() >> 20, (peak - before) >> 20);
  }
}

TEST_F(RuntimeTest, ABurstOfAThousandWaitingMessagesIsReadWithoutBeingHeldBack) {
  constexpr int kBurst = 1000;
  // Each handler waits, as the responder's reply delay does, then answers.
  static std::atomic<int> started{0}, startedWhenFirstDone{0};
  started = 0;
  startedWhenFirstDone = 0;
  router.addRoute("message",
                  [](std::shared_ptr<stanzas::StanzaSender> s,
                     stanzas::InboundItem item) -> asio::awaitable<void> {
                    ++started;
                    asio::steady_timer delay(co_await asio::this_coro::executor, 1s);
                    co_await delay.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                    int none = 0;
                    startedWhenFirstDone.compare_exchange_strong(none, started.load());
                    const auto& m = std::get<stanzas::MessageStanza>(item);
                    const stanzas::OutboundStanza reply =
                        stanzas::MessageStanza{.attrs = {.to = m.attrs.from}, .body = "ack"};
                    co_await s->send(reply);
                  });
  int replies = 0;
  FakeServer server([&](FakeConnection& c) {
    ASSERT_TRUE(serve(c, Plan{}));
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
      burst += "<message from='boss@localhost/r' id='m" + std::to_string(i) +
               "'><body>command</body></message>";
    c.send(burst);
    for (; replies < kBurst; ++replies)
      if (!c.readUntil("</message>", 10s).ends_with("</message>")) break;
  });
  auto session = establish(server);
  EXPECT_TRUE(server.waitScripts(1, 60s));
  EXPECT_EQ(replies, kBurst);
  // Every message was read and handed on while the first still waited.
  EXPECT_EQ(startedWhenFirstDone, kBurst);
}

// Many sessions on all I/O threads write and read at once through one traffic log: every
// block arrives whole, the SEND blocks are exactly the stanzas the server received and the
// RECV blocks hold every byte the server sent.
TEST_F(RuntimeTest, BlocksOfConcurrentSessionsReachTheSharedLogWhole) {
  constexpr int kSessions = 12;
  constexpr int kSends = 40;    // per session, all started at once
  constexpr int kInbound = 40;  // per session, one server write each
  router.addRoute("message",
                  [](std::shared_ptr<stanzas::StanzaSender>,
                     stanzas::InboundItem) -> asio::awaitable<void> { co_return; });
  const Plan plan;
  const std::size_t establishmentBytes =
      (kServerHeader + plan.saslFeatures).size() + kSuccess.size() +
      (kServerHeader + plan.boundFeatures).size() + kBindResult.size();
  std::mutex receivedMutex;
  std::vector<std::string> received;
  std::atomic<std::size_t> sentBytes{0};
  std::atomic<int> next{0};
  FakeServer server([&](FakeConnection& c) {
    ASSERT_TRUE(serve(c, plan));
    sentBytes += establishmentBytes;
    const int id = next++;
    for (int i = 0; i < kInbound; ++i) {
      const std::string stanza = "<message from='s@localhost'><body>" + std::to_string(id) + "-" +
                                 std::to_string(i) + "</body></message>";
      c.send(stanza);
      sentBytes += stanza.size();
    }
    for (int i = 0; i < kSends; ++i) {
      std::string one = c.readUntil("</message>", 10s);
      std::lock_guard lock(receivedMutex);
      received.push_back(std::move(one));
    }
  });
  settings.Address = server.address();
  std::vector<std::shared_ptr<ClientSession>> sessions;
  for (int s = 0; s < kSessions; ++s) {
    auto made = CreateSession(runtime::nextExecutor(), settings, router, [](const Error&) {});
    ASSERT_TRUE(made) << made.error().text();
    sessions.push_back(made.value());
  }
  std::vector<std::future<Error>> connects;
  for (auto& s : sessions)
    connects.push_back(asio::co_spawn(s->executor(), ConnectSession(s), asio::use_future));
  for (auto& f : connects) ASSERT_FALSE(f.get());

  auto task = [](std::shared_ptr<ClientSession> s, std::string body) -> asio::awaitable<Error> {
    const stanzas::OutboundStanza stanza =
        stanzas::MessageStanza{.attrs = {.to = "s@localhost"}, .body = std::move(body)};
    co_return co_await s->send(stanza);
  };
  std::vector<std::future<Error>> sends;
  for (int s = 0; s < kSessions; ++s)
    for (int i = 0; i < kSends; ++i)
      sends.push_back(asio::co_spawn(sessions[static_cast<std::size_t>(s)]->executor(),
                                     task(sessions[static_cast<std::size_t>(s)],
                                          "c" + std::to_string(s) + "-" + std::to_string(i)),
                                     asio::use_future));
  for (auto& f : sends) EXPECT_FALSE(f.get());
  ASSERT_TRUE(server.waitScripts(kSessions));

  // The server's last bytes may still be on their way through the sessions' reads.
  std::vector<Block> blocks;
  std::size_t recvBytes = 0;
  test::waitUntil(
      [&] {
        blocks = parseLog(log.contents());
        recvBytes = 0;
        for (const auto& b : blocks)
          if (!b.send) recvBytes += b.data.size();
        return recvBytes >= sentBytes;
      },
      5s);
  EXPECT_EQ(recvBytes, sentBytes.load());
  std::vector<std::string> logged;
  for (const auto& b : blocks) {
    EXPECT_TRUE(b.complete);
    if (b.send && b.data.starts_with("<message")) logged.push_back(b.data);
  }
  std::sort(logged.begin(), logged.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(kSessions * kSends));
  EXPECT_EQ(logged, received);
}

// Statistics ----------------------------------------------------------------------------

// What changed in the statistics between two snapshots.
struct StatsDelta {
  std::array<std::int64_t, stats::kReasons> byReason{};
  std::int64_t established = 0, connecting = 0, endedNow = 0;
  std::array<std::uint64_t, stats::kSteps> steps{};
  std::uint64_t establishment = 0;

  StatsDelta(const stats::Snapshot& a, const stats::Snapshot& b) {
    for (std::size_t i = 0; i < stats::kReasons; ++i)
      byReason[i] = static_cast<std::int64_t>(b.byReason[i] - a.byReason[i]);
    established = static_cast<std::int64_t>(b.establishedTotal - a.establishedTotal);
    connecting = b.connecting - a.connecting;
    for (std::size_t i = 0; i < stats::kSteps; ++i) steps[i] = b.steps[i].count - a.steps[i].count;
    establishment = b.establishment.count - a.establishment.count;
  }
  // The reasons that moved, as "name+N" words.
  std::string reasons() const {
    std::string out;
    for (std::size_t i = 0; i < stats::kReasons; ++i)
      if (byReason[i])
        out += std::string(out.empty() ? "" : " ") +
               std::string(stats::name(static_cast<stats::Reason>(i))) + "+" +
               std::to_string(byReason[i]);
    return out;
  }
};

TEST_F(SessionTest, EstablishmentsAreTimedByStepAndCountedByWhatEndedThem) {
  struct Case {
    std::string name;
    std::function<void(FakeConnection&)> script;     // null: nothing listens
    std::string reasons;                             // the failure counted, "" when established
    std::array<std::uint64_t, stats::kSteps> steps;  // samples: tcp, tls, sasl, bind
  } cases[] = {
      {"established in clear text",
       [](FakeConnection& c) {
         serve(c, Plan{});
         c.readFor(300ms);
       },
       "",
       {1, 0, 1, 1}},
      {"established over TLS",
       [](FakeConnection& c) {
         Plan p;
         p.tls = true;
         serve(c, p);
         c.readFor(300ms);
       },
       "",
       {1, 1, 1, 1}},
      {"nothing listens", nullptr, "tcp_connect+1", {0, 0, 0, 0}},
      {"a silent server", [](FakeConnection& c) { c.readFor(3s); }, "timeout+1", {1, 0, 0, 0}},
      {"an untrusted certificate",
       [](FakeConnection& c) {
         c.readUntil("version='1.0'>");
         c.send(kServerHeader + features(kStartTlsFeature));
         c.readUntil("/>");
         c.send(kProceed);
         EXPECT_FALSE(c.startTls(fleet::test::untrustedPki()));
         c.close();
       },
       "tls+1",
       {1, 0, 0, 0}},
  };
  settings.ConnectTimeout = 100ms;  // the silent server fails after 8 of them
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& one = SessionEnv::make();
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    std::unique_ptr<FakeServer> server;
    if (tc.script) {
      server = std::make_unique<FakeServer>(tc.script);
      own.Address = server->address();
    } else {
      own.Address = "127.0.0.1:1";
    }
    auto made = CreateSession(runtime::io().get_executor(), own, one.router, nullptr);
    ASSERT_TRUE(made);
    const auto before = stats::snapshot();
    Error err = connect(made.value());
    const StatsDelta d(before, stats::snapshot());
    EXPECT_EQ(d.reasons(), tc.reasons) << err.text();
    EXPECT_EQ(d.established, tc.reasons.empty() ? 1 : 0);
    EXPECT_EQ(d.establishment, tc.reasons.empty() ? 1u : 0u);
    EXPECT_EQ(d.connecting, 0);
    EXPECT_EQ(d.steps, tc.steps);
    if (server) server->waitScripts(1);
    if (!tc.reasons.empty()) continue;
    // The established session then loses its server, which ends it before the next case.
    test::waitUntil([&] { return !StatsDelta(before, stats::snapshot()).reasons().empty(); }, 3s);
    EXPECT_EQ(StatsDelta(before, stats::snapshot()).reasons(), "read_failure+1");
  }
}

// Writes begun at once from one handler (as a presence round's share does): on the wire
// and in the traffic log exactly as sends, the blocks of the batch in one entry. A write
// into a full socket is left pending; meanwhile another write finds the connection busy,
// and the pending one finishes with its block whole.
TEST_F(RuntimeTest, WritesBegunAtOnceReachTheWireAndTheLogAsSendsDo) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    auto& one = SessionEnv::make();
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    const std::vector<std::string> small = {"<presence><status>a</status></presence>",
                                            "<presence><status>b&amp;</status></presence>",
                                            "<message><body>c</body></message>"};
    const std::string big =
        "<presence><status>" + std::string(16u << 20, 'x') + "</status></presence>";
    const std::string after = "<message><body>after</body></message>";
    std::string received;
    std::promise<void> filled;
    FakeServer server([&](FakeConnection& c) {
      Plan plan;
      plan.tls = tls;
      ASSERT_TRUE(serve(c, plan));
      received = c.readUntil(small.back());
      filled.get_future().wait();  // the big write has filled the socket meanwhile
      received += c.readUntil(after, 20s);
    });
    own.Address = server.address();
    auto made = CreateSession(runtime::io().get_executor(), own, one.router, [](const Error&) {});
    ASSERT_TRUE(made);
    auto session = made.value();
    ASSERT_FALSE(connect(session));
    const std::size_t entriesBefore = one.log.writes();

    using Immediate = ClientSession::Immediate;
    std::vector<Immediate> outcomes;
    Immediate bigOutcome{}, busyOutcome{};
    std::size_t entriesAfterBatch = 0;
    std::string bigBytes = big;
    PendingWrite pending;
    auto ran = std::make_shared<std::promise<void>>();
    asio::post(session->executor(), [&, ran] {
      {
        WriteBatch batch;
        for (const auto& s : small) {
          std::string bytes = s;
          Error err;
          outcomes.push_back(session->writeNow(bytes, err, batch, pending));
          EXPECT_FALSE(err) << err.text();
        }
      }
      entriesAfterBatch = one.log.writes();
      WriteBatch batch;
      Error err;
      bigOutcome = session->writeNow(bigBytes, err, batch, pending);
      std::string other = after;
      PendingWrite none;
      busyOutcome = session->writeNow(other, err, batch, none);
      ran->set_value();
    });
    ran->get_future().wait();
    filled.set_value();
    EXPECT_EQ(outcomes, std::vector<Immediate>(small.size(), Immediate::Done));
    EXPECT_EQ(entriesAfterBatch, entriesBefore + 1);  // three blocks, one entry
    ASSERT_EQ(bigOutcome, Immediate::Pending);
    ASSERT_TRUE(pending);
    EXPECT_EQ(busyOutcome, Immediate::Busy);
    auto rest = [](std::shared_ptr<ClientSession> s, PendingWrite write,
                   std::string next) -> asio::awaitable<Error> {
      if (Error err = co_await write.finish(); err) co_return err;
      co_return co_await s->sendSerialized(std::move(next));
    };
    Error err = asio::co_spawn(session->executor(), rest(session, std::move(pending), after),
                               asio::use_future)
                    .get();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(server.waitScripts(1));
    EXPECT_EQ(received, small[0] + small[1] + small[2] + big + after);
    std::vector<std::string> sent;
    for (const auto& b : parseLog(one.log.contents()))
      if (b.send) sent.push_back(b.data);
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 5, sent.end()),
              (std::vector<std::string>{small[0], small[1], small[2], big, after}));
  }
}

// On the in-memory stream ------------------------------------------------------------

// A session on a private I/O context over the in-memory stream: the test thread runs the
// context, so nothing happens between its steps, and the server's side is the test's own
// writes and takes on the peer.
struct MemoryRig {
  MemoryRig() {
    settings.Jid = "unit1@localhost";
    settings.Domain = "localhost";
    settings.Password = "secret";
    settings.Mechanisms = {"PLAIN"};
    settings.AllowPlaintext = true;
    settings.TrafficLog = &env.log;
    settings.ConnectTimeout = 1000ms;
    settings.KeepaliveInterval = 60s;
    settings.MakeTransport = &peer;
  }

  MemoryRig(const MemoryRig&) = delete;
  MemoryRig& operator=(const MemoryRig&) = delete;
  ~MemoryRig() {
    // The session's tasks end with the peer's side; then nothing refers to the context.
    peer.close();
    settle();
    session.reset();
    settle();
  }

  // Runs every handler that is ready (and the peer's TLS records), until none is.
  void settle() {
    for (int i = 0; i < 100000; ++i)
      if (io.poll() == 0 && !peer.pump()) return;
    ADD_FAILURE() << "the session never came to rest";
  }

  // Runs the context, timers included, until `done` holds or `limit` has passed.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) {
      io.run_one_for(5ms);
      peer.pump();
    }
    settle();
    return done();
  }

  std::shared_ptr<ClientSession> create() {
    auto made = CreateSession(io.get_executor(), settings, env.router, [this](const Error& e) {
      std::lock_guard lock(env.mutex);
      env.errors.push_back(e.text());
    });
    EXPECT_TRUE(made) << made.error().text();
    return made ? made.value() : nullptr;
  }

  std::vector<std::string> reported() {
    std::lock_guard lock(env.mutex);
    return env.errors;
  }

  // The server's side of an establishment (clear text, or STARTTLS first), checking each
  // of the client's writes; true when the session is established.
  bool establish(bool tls = false) {
    session = create();
    if (!session) return false;
    std::optional<Error> done;
    asio::co_spawn(io, ConnectSession(session),
                   [&done](std::exception_ptr, Error err) { done = std::move(err); });
    settle();
    EXPECT_EQ(peer.take(), kClientHeader);
    if (tls) {
      peer.write(kServerHeader + features(kStartTlsFeature + mechanisms({"PLAIN"})));
      settle();
      EXPECT_EQ(peer.take(), kStartTlsRequest);
      peer.write(kProceed);
      peer.startTls(fleet::test::trustTestAuthorities());
      settle();
      EXPECT_EQ(peer.take(), kClientHeader);
    }
    peer.write(kServerHeader + features(mechanisms({"PLAIN"})));
    settle();
    EXPECT_EQ(peer.take(), kAuth);
    peer.write(kSuccess);
    settle();
    EXPECT_EQ(peer.take(), kClientHeader);
    peer.write(kServerHeader + Plan{}.boundFeatures);
    settle();
    EXPECT_EQ(peer.take(), kBindRequest);
    peer.write(kBindResult);
    settle();
    EXPECT_EQ(peer.take(), "<presence/>");
    if (!done || *done) {
      ADD_FAILURE() << (done ? done->text() : "the establishment has not ended");
      return false;
    }
    return true;
  }

  // A send begun now; its outcome once it has ended.
  std::shared_ptr<std::optional<Error>> startSend(stanzas::OutboundStanza stanza) {
    auto outcome = std::make_shared<std::optional<Error>>();
    auto task = [](std::shared_ptr<ClientSession> s,
                   stanzas::OutboundStanza st) -> asio::awaitable<Error> {
      co_return co_await s->send(st);
    };
    asio::co_spawn(io, task(session, std::move(stanza)),
                   [outcome](std::exception_ptr, Error err) { *outcome = std::move(err); });
    return outcome;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  fleet::test::MemoryPeer peer;
  SessionEnv& env = SessionEnv::make();
  SessionSettings settings;
  std::shared_ptr<ClientSession> session;
};

// Runs `body` once with each TLS library, on a rig whose session has established over TLS
// with that library's context trusting the test authorities.
template <class Body>
void withEachTlsEngine(Body body) {
  const std::string caFile = fleet::test::trustTestAuthorities().caFile;
  using Make = Result<std::shared_ptr<TlsContext>> (*)(const TrustRoots&);
  const std::pair<const char*, Make> libraries[] = {{"openssl", openSslContext},
                                                    {"gnutls", gnuTlsContext}};
  for (const auto& [name, make] : libraries) {
    SCOPED_TRACE(name);
    auto context = make(TrustRoots{.caFile = caFile, .file = {}, .folder = {}});
    ASSERT_TRUE(context) << context.error().text();
    MemoryRig r;
    r.settings.Tls.context = context.value();
    ASSERT_TRUE(r.establish(true));
    body(r);
  }
}

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fleet::test::trustTestAuthorities(); }
};

// A traffic log whose reader can be made to stop: while it is full, room() waits until it
// is opened again.
class GateSink final : public out::Sink {
 public:
  bool full() const override { return closed_; }
  asio::awaitable<void> room() override {
    while (closed_) {
      asio::steady_timer bell(co_await asio::this_coro::executor,
                              asio::steady_timer::time_point::max());
      waiting_.push_back(&bell);
      co_await bell.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  void close() { closed_ = true; }
  void open() {
    closed_ = false;
    for (auto* bell : std::exchange(waiting_, {})) bell->cancel();
  }
  out::MemorySink kept;

 protected:
  Error append(std::span<const std::string_view> pieces) override {
    std::string entry;
    for (std::string_view piece : pieces) entry += piece;
    return kept.write(entry);
  }

 private:
  bool closed_ = false;
  std::vector<asio::steady_timer*> waiting_;
};

TEST_F(StreamTest, AFullTrafficLogPausesReadingAndSendingUntilItHasRoom) {
  static auto* gate = new GateSink();  // the sink outlives the rig's session
  gate->kept.clear();
  MemoryRig r;
  r.settings.TrafficLog = gate;
  int handled = 0;
  r.env.router.addRoute("message",
                        [&handled](std::shared_ptr<stanzas::StanzaSender>,
                                   stanzas::InboundItem) -> asio::awaitable<void> {
                          ++handled;
                          co_return;
                        });
  ASSERT_TRUE(r.establish());
  gate->close();
  r.peer.write("<message from='a@localhost'><body>held</body></message>");
  auto sent = r.startSend(stanzas::MessageStanza{.attrs = {.to = "a@localhost"}, .body = "late"});
  r.settle();
  EXPECT_EQ(handled, 0) << "read while the log was full";
  EXPECT_EQ(gate->kept.contents().find("held"), std::string::npos);
  EXPECT_FALSE(sent->has_value()) << "sent while the log was full";
  EXPECT_EQ(r.peer.take(), "");

  gate->open();
  r.settle();
  ASSERT_TRUE(sent->has_value());
  EXPECT_FALSE(**sent) << (*sent)->text();
  EXPECT_EQ(r.peer.take(), "<message to=\"a@localhost\"><body>late</body></message>");
  EXPECT_EQ(handled, 1);
  EXPECT_NE(gate->kept.contents().find("RECV:\n<message from='a@localhost'><body>held"),
            std::string::npos);
}

// Both TLS engines run over the in-memory stream as over a socket: the session's bytes after
// the proceed are TLS records (the peer's server decrypts them to the exact login), and the
// traffic log shows the clear text of both phases, nothing of the handshake.
TEST_F(StreamTest, EachTlsEngineRunsOverTheMemoryStream) {
  withEachTlsEngine([](MemoryRig& r) {
    r.peer.write("<message from='a@localhost'><body>over tls</body></message>");
    r.settle();
    const auto blocks = parseLog(r.env.log.contents());
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().data, "<message from='a@localhost'><body>over tls</body></message>");
    for (const auto& b : blocks) {
      EXPECT_TRUE(b.complete);
      EXPECT_EQ(b.data.front(), '<') << "not clear text: " << b.data.substr(0, 20);
    }
  });
}

TEST_F(StreamTest, KeepaliveSendsOneLineFeedPerIntervalOutsideTheLog) {
  MemoryRig r;
  r.settings.KeepaliveInterval = 100ms;
  ASSERT_TRUE(r.establish());
  const std::string logged = r.env.log.contents();
  const auto start = Clock::now();
  std::string idle;
  ASSERT_TRUE(r.runUntil([&] {
    idle += r.peer.take();
    return idle.size() >= 3;
  }));
  EXPECT_EQ(idle, "\n\n\n");
  // The first tick comes one interval after the runtime started, just before `start`.
  EXPECT_GE(since(start), 3 * r.settings.KeepaliveInterval - 50ms);
  EXPECT_EQ(r.env.log.contents(), logged);
}

TEST_F(StreamTest, AStreamErrorIsAnsweredAtOnceAndTheConnectionClosedAfterTheCloseWait) {
  struct Case {
    std::string name;
    std::string error;  // the server's stream error
    bool withStreamEnd;
    std::string report;
    bool tls = false;
  } cases[] = {
      {"condition and text",
       "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/><text "
       "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced by new connection</text>"
       "</stream:error>",
       false, "stream error: conflict"},
      {"text only",
       "<stream:error><text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>bye</text>"
       "</stream:error>",
       true, "stream error: "},
      {"over TLS",
       "<stream:error><system-shutdown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
       "</stream:error>",
       false, "stream error: system-shutdown", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryRig r;
    r.settings.ConnectTimeout = 300ms;
    ASSERT_TRUE(r.establish(tc.tls));
    r.peer.write(tc.error + (tc.withStreamEnd ? kStreamEnd : ""));
    r.settle();
    EXPECT_EQ(r.peer.take(), kStreamEnd);  // at once
    EXPECT_FALSE(r.peer.closedBySession());
    const auto start = Clock::now();
    ASSERT_TRUE(r.runUntil([&] { return r.peer.closedBySession(); }));
    EXPECT_GE(since(start), r.settings.ConnectTimeout - 20ms);  // the whole close wait
    EXPECT_EQ(r.peer.sawCloseNotify(), tc.tls);  // a TLS connection ends with close-notify

    const auto errors = r.reported();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], tc.report);
    if (tc.withStreamEnd) {
      EXPECT_EQ(errors.size(), 1u);  // the closing tag was read with the error
      EXPECT_EQ(r.session->state(), ConnectionState::StreamError);
    } else {
      EXPECT_EQ(errors, (std::vector<std::string>{
                            tc.report, "NextStart read memory: use of closed network connection"}));
      EXPECT_EQ(r.session->state(), ConnectionState::Disconnected);
    }
  }
}

TEST_F(StreamTest, TheServersStreamEndThenItsCloseIsQuietAndLaterSendsFail) {
  MemoryRig r;
  r.settings.KeepaliveInterval = 200ms;
  ASSERT_TRUE(r.establish());
  r.peer.write(kStreamEnd);
  r.peer.close();
  r.peer.failWritesAfter(0, EPIPE);
  // A keepalive write fails on the dropped connection; its closing sequence takes the
  // receive task's hand-over and closes.
  ASSERT_TRUE(r.runUntil([&] { return r.peer.closedBySession(); }));
  EXPECT_TRUE(r.reported().empty());
  EXPECT_EQ(r.session->state(), ConnectionState::SessionEstablished);
  r.env.log.clear();
  auto sent = r.startSend(stanzas::PresenceStanza{.attrs = {.type = "chat"}});
  r.settle();
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((*sent)->text(), "write memory: use of closed network connection");
  EXPECT_EQ(r.env.log.contents(), "SEND:\n");
}

// Stanzas sent at once from several tasks and one after another with pauses, through a
// connection that takes 64 KiB at a time while the server reads slowly, with a keepalive
// every few milliseconds: the ticks fall while a stanza is being written (and wait for it)
// and in the pauses (and write at once); every stanza arrives whole, each line feed between
// two of them, over TLS and clear text.
TEST_F(StreamTest, ConcurrentSendsAndKeepalivesReachTheWireWhole) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    MemoryRig r;
    r.settings.KeepaliveInterval = 3ms;
    ASSERT_TRUE(r.establish(tls));
    r.peer.setCapacity(64u << 10);
    constexpr int kConcurrent = 4;
    constexpr int kInTurn = 6;
    std::vector<std::string> statuses;
    for (int i = 0; i < kConcurrent + kInTurn; ++i)
      statuses.push_back(std::string(300000, static_cast<char>('a' + i)));
    std::vector<std::shared_ptr<std::optional<Error>>> sends;
    for (int i = 0; i < kConcurrent; ++i)
      sends.push_back(
          r.startSend(stanzas::PresenceStanza{.status = statuses[static_cast<std::size_t>(i)]}));
    auto inTurn = std::make_shared<std::optional<Error>>();
    auto task = [](std::shared_ptr<ClientSession> s,
                   std::vector<std::string> texts) -> asio::awaitable<Error> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (auto& text : texts) {
        const stanzas::OutboundStanza stanza = stanzas::PresenceStanza{.status = std::move(text)};
        if (Error err = co_await s->send(stanza); err) co_return err;
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return Error{};
    };
    asio::co_spawn(
        r.io,
        task(r.session, std::vector<std::string>(statuses.begin() + kConcurrent, statuses.end())),
        [inTurn](std::exception_ptr, Error err) { *inTurn = std::move(err); });
    std::string received;
    auto allDone = [&] {
      for (auto& s : sends)
        if (!s->has_value()) return false;
      return inTurn->has_value();
    };
    // The server reads a little every millisecond or so.
    for (int i = 0; i < 20000 && !allDone(); ++i) {
      r.io.run_one_for(1ms);
      if (i % 4 == 0) received += r.peer.take();
    }
    r.settle();
    received += r.peer.take();
    ASSERT_TRUE(allDone());
    for (auto& s : sends) EXPECT_FALSE(**s) << (*s)->text();
    EXPECT_FALSE(**inTurn) << (*inTurn)->text();

    std::vector<std::string> seen;
    std::size_t lineFeeds = 0;
    for (std::size_t p = 0; p < received.size();) {
      if (received[p] == '\n') {
        ++lineFeeds;
        ++p;
        continue;
      }
      auto end = received.find("</presence>", p);
      ASSERT_NE(end, std::string::npos) << received.substr(p, 40);
      end += 11;
      seen.push_back(received.substr(p, end - p));
      p = end;
    }
    std::vector<std::string> wire;
    for (const auto& s : statuses)
      wire.push_back("<presence><status>" + s + "</status></presence>");
    auto sortedSeen = seen;
    std::sort(sortedSeen.begin(), sortedSeen.end());
    EXPECT_TRUE(sortedSeen == wire) << "a stanza was cut or interleaved";
    // The stanzas sent in turn keep their order.
    std::vector<std::string> inOrder;
    for (const auto& s : seen)
      if (std::find(wire.begin() + kConcurrent, wire.end(), s) != wire.end()) inOrder.push_back(s);
    EXPECT_TRUE(std::equal(inOrder.begin(), inOrder.end(), wire.begin() + kConcurrent, wire.end()));
    EXPECT_GT(lineFeeds, 0u);
  }
}

TEST_F(StreamTest, AnEstablishedSessionEndsOnceUnderItsReason) {
  struct Case {
    std::string name;
    std::function<void(fleet::test::MemoryPeer&)> then;  // after the establishment
    std::size_t reports;  // the error callback's calls by the time the session is freed
    std::string reasons;
  } cases[] = {
      // The read that fails on the closed connection afterwards is no second end.
      {"a stream error",
       [](fleet::test::MemoryPeer& p) {
         p.write(
             "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
             "</stream:error>");
       },
       2, "stream_error+1"},
      {"TCP closed between stanzas",
       [](fleet::test::MemoryPeer& p) {
         p.write("<presence/>\n");
         p.close();
       },
       1, "read_failure+1"},
      // The keepalive then fails on the dropped connection: still one end.
      {"the server's stream end",
       [](fleet::test::MemoryPeer& p) {
         p.write(kStreamEnd);
         p.close();
         p.failWritesAfter(0, EPIPE);
       },
       0, "stream_end+1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryRig r;
    r.settings.ConnectTimeout = 300ms;
    r.settings.KeepaliveInterval = 100ms;
    bool freed = false;
    r.settings.OnFreed = [&freed] { freed = true; };
    const auto before = stats::snapshot();
    ASSERT_TRUE(r.establish());
    tc.then(r.peer);
    // Every task of the session has ended once nothing holds it any more.
    std::weak_ptr<ClientSession> watch = r.session;
    r.session.reset();
    ASSERT_TRUE(r.runUntil([&] { return freed; }));
    EXPECT_EQ(r.reported().size(), tc.reports);
    const StatsDelta d(before, stats::snapshot());
    EXPECT_EQ(d.reasons(), tc.reasons);
    EXPECT_EQ(d.established, 1);
  }
}

// The stream under the session fails with a chosen error: a read ends the session with its
// text, a write fails the send with its own and leaves the block's header alone.
TEST_F(StreamTest, AFailingStreamEndsTheOperationWithItsError) {
  {
    MemoryRig r;
    ASSERT_TRUE(r.establish());
    r.peer.failReadsAfter(0, ECONNRESET);
    r.settle();
    EXPECT_EQ(r.reported(),
              std::vector<std::string>{"NextStart read memory: connection reset by peer"});
    EXPECT_EQ(r.session->state(), ConnectionState::Disconnected);
    EXPECT_TRUE(r.peer.closedBySession());
  }
  {
    MemoryRig r;
    ASSERT_TRUE(r.establish());
    r.env.log.clear();
    r.peer.failWritesAfter(1, EPIPE);  // one more write goes through
    auto first = r.startSend(stanzas::MessageStanza{.attrs = {.to = "a@localhost"}, .body = "1"});
    r.settle();
    auto second = r.startSend(stanzas::MessageStanza{.attrs = {.to = "a@localhost"}, .body = "2"});
    r.settle();
    ASSERT_TRUE(first->has_value() && second->has_value());
    EXPECT_FALSE(**first);
    EXPECT_EQ((*second)->text(), "write memory: broken pipe");
    EXPECT_EQ(r.peer.take(), "<message to=\"a@localhost\"><body>1</body></message>");
    EXPECT_EQ(r.env.log.contents(),
              "SEND:\n<message to=\"a@localhost\"><body>1</body></message>\n\nSEND:\n");
    EXPECT_TRUE(r.reported().empty());
    EXPECT_EQ(r.session->state(), ConnectionState::SessionEstablished);
  }
}

// A short stanza begun at once that TLS took only part of: its bytes move into the pending
// write (a short string's move changes their address) and the rest is written from there,
// with either engine.
TEST_F(StreamTest, AWriteLeftPendingOverTlsFinishesFromWhereItsBytesMoved) {
  withEachTlsEngine([](MemoryRig& r) {
    r.peer.setCapacity(8);  // less than one record
    std::string bytes = "<presence/>";
    Error err;
    WriteBatch batch;
    PendingWrite pending;
    ASSERT_EQ(r.session->writeNow(bytes, err, batch, pending), ClientSession::Immediate::Pending);
    auto outcome = std::make_shared<std::optional<Error>>();
    asio::co_spawn(r.io, pending.finish(),
                   [outcome](std::exception_ptr, Error e) { *outcome = std::move(e); });
    r.settle();  // the peer's server reads the records as they come
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE(**outcome) << (*outcome)->text();
    EXPECT_EQ(r.peer.take(), "<presence/>");
  });
}

// A write that fails during the login fails the establishment with the stream's error; the
// block of the credentials is its header alone, and the stream is ended and closed.
TEST_F(StreamTest, AWriteThatFailsDuringTheLoginFailsTheEstablishmentWithItsText) {
  MemoryRig r;
  r.settings.ConnectTimeout = 100ms;
  r.session = r.create();
  ASSERT_TRUE(r.session);
  r.peer.failWritesAfter(1, EPIPE);  // the stream header goes through
  std::optional<Error> done;
  asio::co_spawn(r.io, ConnectSession(r.session),
                 [&done](std::exception_ptr, Error err) { done = std::move(err); });
  r.settle();
  EXPECT_EQ(r.peer.take(), kClientHeader);
  r.peer.write(kServerHeader + features(mechanisms({"PLAIN"})));
  ASSERT_TRUE(r.runUntil([&] { return done.has_value(); }));
  EXPECT_EQ(done->text(), "write memory: broken pipe");
  EXPECT_EQ(r.peer.take(), "");
  EXPECT_TRUE(r.peer.closedBySession());
  std::vector<std::string> sent;
  for (const auto& b : parseLog(r.env.log.contents()))
    if (b.send) sent.push_back(b.complete ? b.data : "(header alone)");
  EXPECT_EQ(sent, (std::vector<std::string>{kClientHeader, "(header alone)", "(header alone)"}));
}

// A write begun at once that the connection took only part of, whose rest is dropped
// without running (a task that never ran): the connection goes back to the other writers,
// closed, since half a stanza was written.
TEST_F(StreamTest, APendingWriteDroppedUnfinishedGivesTheConnectionBackClosed) {
  MemoryRig r;
  ASSERT_TRUE(r.establish());
  r.peer.setCapacity(10);
  std::string bytes = "<message><body>" + std::string(100, 'x') + "</body></message>";
  const std::string original = bytes;
  Error err;
  WriteBatch batch;
  PendingWrite pending;
  EXPECT_EQ(r.session->writeNow(bytes, err, batch, pending), ClientSession::Immediate::Pending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(r.peer.take(), original.substr(0, 10));
  auto queued = r.startSend(stanzas::MessageStanza{.attrs = {.to = "a@localhost"}, .body = "next"});
  r.settle();
  EXPECT_FALSE(queued->has_value()) << "written past a pending write";
  pending = PendingWrite();
  r.settle();
  EXPECT_TRUE(r.peer.closedBySession());
  ASSERT_TRUE(queued->has_value()) << "the connection stayed taken";
  EXPECT_EQ((*queued)->text(), "write memory: use of closed network connection");
  EXPECT_EQ(r.peer.take(), "");
}

}  // namespace
}  // namespace fleet::session::testing
