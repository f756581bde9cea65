// The private Prosody fixture: what each virtual host offers, that accounts written while
// it runs log in at once, and that a private instance starts and stops cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/prosody.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fleet::test {
namespace {

// A blocking loopback TCP client with a read deadline, enough for a few raw exchanges.
class RawClient {
 public:
  // A failed connect doesn't throw: it only leaves connected() false, so a caller can test for a
  // closed port as well as an open one.
  explicit RawClient(int port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port goes into the address in network byte order, hence htons.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number had been reused.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // True only if the kernel took every byte in one call; a short write counts as failure.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test process.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until `end` has arrived (true) or 5 s have passed or the stream ended (false).
  bool readUntil(std::string_view end) {
    // One deadline covers the whole call, so a server that trickles bytes can't extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The whole buffer is searched each round, so an end marker split over two reads is still
    // found. Text left from an earlier call counts too, and may satisfy the search without any
    // read.
    while (received_.find(end) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is tested before the poll because a negative timeout would make poll
      // wait without limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means that the peer closed the stream, a negative value that the read failed; neither
      // can bring the marker any more.
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::string streamHeader(std::string_view host) {
  return "<?xml version='1.0'?><stream:stream to='" + std::string(host) +
         "' version='1.0' xmlns='jabber:client' "
         "xmlns:stream='http://etherx.jabber.org/streams'>";
}

// Standard base64 with padding. For example the four bytes 0, 'a', 0, 'b' give "AGEA" for the
// first three and "Yg==" for the last.
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    // Two bytes left over fill three characters and take one '='; a single byte fills two and
    // takes a second '=' here.
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The stream features that `host` offers on a fresh connection to `address`.
std::string features(int port, std::string_view host, const char* address = "127.0.0.1") {
  RawClient c(port, address);
  if (!c.connected() || !c.send(streamHeader(host)) || !c.readUntil("</stream:features>"))
    return "";
  // Drops the XML declaration and the server's stream header, so that callers search the features
  // alone.
  auto begin = c.received().find("<stream:features>");
  return begin == std::string::npos ? "" : c.received().substr(begin);
}

// The server's answer to a SASL PLAIN login on the clear-text host.
std::string plainLogin(int port, std::string_view host, std::string_view user,
                       std::string_view password) {
  RawClient c(port);
  if (!c.connected() || !c.send(streamHeader(host)) || !c.readUntil("</stream:features>"))
    return "no features";
  // Without this, a self-closed element among the features already received would end the wait for
  // "/>" below before the server had answered.
  c.clear();
  // A PLAIN token is an empty authorization identity, NUL, user, NUL, password. The NULs are added
  // as characters, since a "\0" literal would append nothing.
  std::string token =
      base64(std::string(1, '\0') + std::string(user) + '\0' + std::string(password));
  c.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
  // Both answers contain "/>": a success element closes itself, and a refusal is read as far as
  // its self-closed condition, such as not-authorized.
  if (!c.readUntil("/>")) return "no answer";
  return c.received();
}

struct HostCase {
  const char* name;
  const char* host;
  const char* address;
  // Whether the features must offer STARTTLS; the test checks for its absence as strictly as for
  // its presence.
  bool starttls;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.host;
}

class FeaturesTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(FeaturesTest, OffersPlainAndStarttlsOnlyWithACertificate) {
  const HostCase& c = GetParam();
  std::string f = features(Prosody::port(), c.host, c.address);
  // Stops here on an empty answer: a host without STARTTLS would otherwise pass the last check
  // just because nothing was received.
  ASSERT_NE(f, "") << "no stream features from " << c.host;
  EXPECT_NE(f.find("<mechanism>PLAIN</mechanism>"), std::string::npos) << f;
  EXPECT_EQ(f.find("urn:ietf:params:xml:ns:xmpp-tls") != std::string::npos, c.starttls) << f;
}

// GoogleTest accepts only letters, digits and underscores in these names, so they come from the
// name field and not from the host.
std::string caseName(const ::testing::TestParamInfo<HostCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(VirtualHosts, FeaturesTest,
                         ::testing::Values(HostCase{"Plain", kPlainHost, "127.0.0.1", false},
                                           HostCase{"Tls", kTlsHost, "127.0.0.1", true},
                                           HostCase{"Mismatch", kMismatchHost, "127.0.0.2", true}),
                         caseName);

TEST(ProsodyFixture, AccountWrittenWhileRunningLogsIn) {
  // Mixed case and punctuation: the file name must match what Prosody looks up.
  std::string user = Prosody::uniqueName("Fixture.User");
  EXPECT_EQ(user.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(user, Prosody::uniqueName("Fixture.User"));
  // The quote, the backslash and the blank must come through the writing of the account unchanged,
  // or the login below fails.
  const std::string password = "p\"w\\d ok";
  ASSERT_TRUE(Prosody::createAccount(kPlainHost, user, password));

  EXPECT_NE(plainLogin(Prosody::port(), kPlainHost, user, password).find("<success"),
            std::string::npos);
  EXPECT_NE(plainLogin(Prosody::port(), kPlainHost, user, "wrong").find("not-authorized"),
            std::string::npos);
  // Accounts are per virtual host.
  EXPECT_NE(plainLogin(Prosody::port(), kTlsHost, user, password).find("not-authorized"),
            std::string::npos);
}

TEST(ProsodyFixture, SharedServerIsRunningWithItsTestCa) {
  EXPECT_GT(Prosody::pid(), 0);
  EXPECT_EQ(::access(Prosody::caFile().c_str(), R_OK), 0);
  EXPECT_EQ(::access(Prosody::caDir().c_str(), X_OK), 0);
  Prosody::trustTestCa();
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), Prosody::caFile());
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_DIR")), Prosody::caDir());
}

TEST(ProsodyFixture, PrivateInstanceStopsAfterKillAndRestarts) {
  // An offset from the shared server's port, so that both can listen at the same time.
  const int port = Prosody::port() + 90;
  PrivateProsody server("prosody-fixture-private", port);
  ASSERT_TRUE(server.started());
  int first = server.pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(server.createAccount(kPlainHost, "unit1", "secret"));
  EXPECT_NE(plainLogin(port, kPlainHost, "unit1", "secret").find("<success"), std::string::npos);

  ::kill(first, SIGKILL);
  // The kill takes effect asynchronously, so the pid is polled; the result of the wait is left to
  // the check that follows.
  test::waitUntil([&] { return server.pid() <= 0; }, std::chrono::seconds(5));
  EXPECT_EQ(server.pid(), -1);
  ASSERT_TRUE(server.start());
  EXPECT_GT(server.pid(), 0);
  EXPECT_NE(server.pid(), first);
  // Accounts survive a restart.
  EXPECT_NE(plainLogin(port, kPlainHost, "unit1", "secret").find("<success"), std::string::npos);

  ASSERT_TRUE(server.stop());
  EXPECT_EQ(server.pid(), -1);
  // A refused connection shows that the port was really released, not just that the pid was
  // forgotten.
  EXPECT_FALSE(RawClient(port).connected());
}

}  // namespace
}  // namespace fleet::test
