// Sessions against the private Prosody: establishment with and without TLS, what the
// traffic log shows, and the failures a real server produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/tls_engine.h"
#include "session_fixture.h"
#include "stanzas/records.h"
#include "support/prosody.h"
#include "support/wait.h"

namespace fleet::session::testing {
namespace {

using fleet::test::Prosody;

// Runs whole sessions against a live Prosody server and judges them by the returned error, the
// session state and the traffic log. Each test calls account() first, which registers a new user
// and writes its address and credentials into the fixture's settings; only then is a session made,
// from those settings or a copy, and connected. The log is split into SEND and RECV blocks, which
// are compared with the XMPP order: stream header, STARTTLS, new header, SASL, new header, bind,
// presence.
class ProsodySessionTest : public SessionFixture {
 protected:
  // A skip raised in SetUp keeps the test body from running, so account() is not reached without a
  // server.
  void SetUp() override {
    SessionFixture::SetUp();
    if (Prosody::pid() < 0) GTEST_SKIP() << "the private Prosody is not running";
  }

  // A fresh account on `host`; the settings name it.
  void account(const std::string& host, const std::string& address) {
    user = Prosody::uniqueName("unit");
    // The tail holds characters that XML treats specially, so a login that mangles them on the way
    // fails.
    password = "pw-" + user + "-\"&'";
    ASSERT_TRUE(Prosody::createAccount(host, user, password));
    settings.Jid = user + "@" + host;
    settings.Domain = host;
    settings.Password = password;
    settings.Address = address + ":" + std::to_string(Prosody::port());
  }

  // Both are replaced by each account() call, so a loop over cases must read them after the call
  // for its own case.
  std::string user;
  std::string password;
};

std::vector<std::string> sentHeads(const std::string& log) {
  std::vector<std::string> out;
  // 22 characters is exactly the length of "<?xml version='1.0'?><", the text that the caller
  // compares each head with; changing one means changing the other.
  for (const auto& b : parseLog(log))
    if (b.send) out.push_back(b.data.substr(0, std::min<std::size_t>(b.data.size(), 22)));
  return out;
}

TEST_F(ProsodySessionTest, EstablishesWithAndWithoutTlsAndCarriesMessages) {
  struct Case {
    std::string host, address;
    // XMPP restarts the stream after STARTTLS and again after SASL, so a TLS login sends 3 headers
    // and a plain one 2.
    std::size_t streamHeaders;
  } cases[] = {
      {fleet::test::kTlsHost, "localhost", 3},
      {fleet::test::kPlainHost, "127.0.0.1", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    // Each case has its own router, log and error list, so the header count and the errors of one
    // case don't mix with those of the other.
    auto& one = SessionEnv::make();
    std::mutex bodiesMutex;
    std::vector<std::string> bodies;
    one.router.addRoute("message",
                        [&](std::shared_ptr<stanzas::StanzaSender>,
                            stanzas::InboundItem item) -> asio::awaitable<void> {
                          // The handler may run on an I/O thread while the test thread reads the
                          // list, so both sides take this mutex.
                          std::lock_guard lock(bodiesMutex);
                          bodies.push_back(std::get<stanzas::MessageStanza>(item).body);
                          co_return;
                        });
    account(tc.host, tc.address);
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    auto made =
        CreateSession(runtime::io().get_executor(), own, one.router, [&one](const Error& e) {
          std::lock_guard lock(one.mutex);
          one.errors.push_back(e.text());
        });
    ASSERT_TRUE(made);
    auto session = made.value();
    Error err = connect(session);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(session->state(), ConnectionState::SessionEstablished);
    // The part after the slash is left open, because the bind request names no resource and the
    // server chooses one.
    EXPECT_TRUE(session->boundJid().starts_with(user + "@" + tc.host + "/")) << session->boundJid();

    std::size_t headers = 0;
    for (const auto& head : sentHeads(one.log.contents()))
      if (head == "<?xml version='1.0'?><") ++headers;
    EXPECT_EQ(headers, tc.streamHeaders);

    // A message to the account's own bare JID comes back to this session's handler.
    stanzas::MessageStanza m;
    m.attrs.to = user + "@" + tc.host;
    m.body = "round trip";
    EXPECT_FALSE(send(session, m));
    // The wait only gives the message time to come back; if it never does, the comparison below
    // fails on an empty list. That comparison also fails if the message is delivered twice.
    test::waitUntil(
        [&] {
          std::lock_guard lock(bodiesMutex);
          return !bodies.empty();
        },
        3s);
    {
      std::lock_guard lock(bodiesMutex);
      EXPECT_EQ(bodies, std::vector<std::string>{"round trip"});
    }
    std::lock_guard lock(one.mutex);
    EXPECT_TRUE(one.errors.empty());
  }
}

TEST_F(ProsodySessionTest, TlsTrafficLogIsInOrderAndHidesTheCredentials) {
  account(fleet::test::kTlsHost, "127.0.0.1");
  auto session = create();
  Error err = connect(session);
  ASSERT_FALSE(err) << err.text();

  const auto blocks = parseLog(log.contents());
  std::vector<std::string> sent;
  for (const auto& b : blocks)
    if (b.send) sent.push_back(b.data);
  const std::string header =
      "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  // Six blocks are checked by index and the presence as the last one, so fewer than seven must
  // stop the test here. Further blocks may stand between the bind and the presence.
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(sent[0], header);
  EXPECT_EQ(sent[1], "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  EXPECT_EQ(sent[2], header);
  EXPECT_EQ(
      sent[3],
      "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">[redacted]</auth>");
  EXPECT_EQ(sent[4], header);
  EXPECT_EQ(
      sent[5],
      "<iq type=\"set\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>");
  EXPECT_EQ(sent.back(), "<presence/>");

  // Each answer arrives before the next request: proceed before the second header, the
  // SASL success before the third, the bind result before the presence.
  const std::string all = log.contents();
  auto at = [&](const std::string& what, std::size_t from = 0) { return all.find(what, from); };
  // Searching from "<starttls" passes over the first header, so the match is the one sent after
  // the proceed. A missing answer gives npos, the largest value, and fails the comparison.
  EXPECT_LT(at("<proceed"), at("SEND:\n" + header, at("<starttls")));
  EXPECT_LT(at("<success"), all.rfind("SEND:\n" + header));
  EXPECT_LT(at("<jid>"), at("SEND:\n<presence/>"));
  // Nothing of the handshake is in it: every RECV block is XML text.
  for (const auto& b : blocks) {
    if (b.send) continue;
    // A TLS handshake record begins with the byte 0x16, so raw handshake data in a block would
    // fail here.
    EXPECT_EQ(b.data.front(), '<') << b.data.substr(0, 20);
  }

  EXPECT_EQ(all.find(password), std::string::npos);
  // SASL PLAIN is an empty authorization identity, NUL, user, NUL, password. The leading NUL is
  // built by count because the literal "\0" would convert to an empty string.
  std::string plain = std::string(1, '\0') + user + '\0' + password;
  // The base64 of the credentials, as the server got it, appears nowhere.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each three bytes become four characters; with one byte left over the last two are '=', with
  // two left over only the last is.
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    b64 += i + 1 < plain.size() ? alphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < plain.size() ? alphabet[v & 63] : '=';
  }
  EXPECT_EQ(all.find(b64), std::string::npos);
  // Twelve characters stand for the first nine bytes, so a log that holds only the beginning of
  // the credentials fails too.
  EXPECT_EQ(all.find(b64.substr(0, 12)), std::string::npos);
}

TEST_F(ProsodySessionTest, FailuresCarryTheServerAndTlsTexts) {
  // This context trusts a different authority from the one that signed the server's certificate,
  // so verification fails on the issuer.
  auto untrusted = openSslContext(fleet::test::untrustedPki().caFile);
  ASSERT_TRUE(untrusted);
  struct Case {
    std::string name, host, address;
    std::shared_ptr<TlsContext> context;
    bool wrongPassword;
    // Compared whole, so the OpenSSL code and wording are part of the expectation. "IP address
    // mismatch" shows that the certificate is checked against the address dialled.
    std::string error;
  } cases[] = {
      {"untrusted authority", fleet::test::kTlsHost, "127.0.0.1", untrusted.value(), false,
       "error:0A000086:SSL routines::certificate verify failed: unable to get local issuer "
       "certificate"},
      {"certificate for another name", fleet::test::kMismatchHost, "127.0.0.2", nullptr, false,
       "error:0A000086:SSL routines::certificate verify failed: IP address mismatch"},
      {"wrong password", fleet::test::kTlsHost, "127.0.0.1", nullptr, true,
       ": auth failure: not-authorized"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& one = SessionEnv::make();
    account(tc.host, tc.address);
    SessionSettings own = settings;
    own.TrafficLog = &one.log;
    own.Tls.context = tc.context;
    // The account exists with the real password, so the password is the one thing wrong in this
    // login.
    if (tc.wrongPassword) own.Password = "not-" + password;
    auto made = CreateSession(runtime::io().get_executor(), own, one.router, nullptr);
    ASSERT_TRUE(made);
    Error err = connect(made.value());
    EXPECT_EQ(err.text(), tc.error);
    EXPECT_EQ(made.value()->state(), ConnectionState::Disconnected);
    const std::string all = one.log.contents();
    if (!tc.wrongPassword) {
      // Nothing was retried in clear text: after the proceed only the stream end went out.
      EXPECT_EQ(all.find("<auth"), std::string::npos);
      std::vector<std::string> sent;
      // The closing tag may fail to go out once the handshake has failed, so a block that was not
      // completed is accepted under one label. Exactly three blocks also proves that no second
      // stream header followed.
      for (const auto& b : parseLog(all))
        if (b.send) sent.push_back(b.complete ? b.data : "(failed)");
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[1], "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
      EXPECT_TRUE(sent[2] == "</stream:stream>" || sent[2] == "(failed)") << sent[2];
    }
  }
}

}  // namespace
}  // namespace fleet::session::testing
