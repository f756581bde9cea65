// The TLS engines on their own, each library through the same cases: a loopback socket,
// an engine and poll() between the calls, against the scripted server's TLS paths and the
// private Prosody.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "exit_churn.h"
#include "session/tls_engine.h"
#include "session_fixture.h"
#include "support/fake_server.h"
#include "support/prosody.h"
#include "support/test_env.h"

namespace fleet::session::testing {
namespace {

using fleet::test::FakeConnection;
using fleet::test::FakeServer;
using fleet::test::ServerCert;
using fleet::test::TestPki;
using fleet::test::TlsServerOptions;
using namespace std::chrono_literals;

// The parameter of the suites below. `name` becomes the test's suffix and picks the expected text
// where it is compared with "gnutls"; `context` is a plain function pointer, so the parameter
// holds no library state and a test makes its context when it calls it.
struct Library {
  std::string name;
  Result<std::shared_ptr<TlsContext>> (*context)(const std::string& caFile);
};

// GoogleTest finds this by argument lookup when it prints the parameter; without it the struct
// would be shown as raw bytes.
void PrintTo(const Library& library, std::ostream* os) {
  *os << library.name;
}

// The library's context as the fleet makes it: the certificates of `caFile`, or else the
// trust roots that SSL_CERT_FILE and SSL_CERT_DIR name now.
template <Result<std::shared_ptr<TlsContext>> (*Make)(const TrustRoots&)>
Result<std::shared_ptr<TlsContext>> contextOf(const std::string& caFile) {
  // Read at the call and not once at the start, so that variables changed by EnvGuard count for
  // the next context. An unset variable and an empty one both become an empty string.
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  // `Make` is a template argument and not a captured value, so that each instance is an ordinary
  // function that fits the pointer in Library.
  return Make(TrustRoots{
      .caFile = caFile, .file = variable("SSL_CERT_FILE"), .folder = variable("SSL_CERT_DIR")});
}

// Must stay above the suite instantiations at the end: strings are built at start-up in the order
// of definition, and ValuesIn copies this array then.
const Library kLibraries[] = {
    {"openssl", contextOf<openSslContext>},
    {"gnutls", contextOf<gnuTlsContext>},
};

// A connected loopback TCP socket, non-blocking; -1 on failure.
int dial(const std::string& ip, int port) {
  // The connect runs while the socket still blocks, so its result is known on return; O_NONBLOCK
  // comes after it. Set earlier, connect would return EINPROGRESS and count as a failure here.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  // Takes numeric IPv4 addresses, not host names.
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Without Nagle's delay small records, such as handshake messages, go out at once and do not
  // wait for the acknowledgement of earlier ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The socket as the transport under the engine: its reads and writes, the bytes given back
// first. The test waits on the socket itself (poll), so the transport's waits go unused.
class SocketTransport final : public Transport {
 public:
  // Borrows the descriptor. The owner (Client, or Churn for its socket pair) closes it after the
  // engine is gone.
  explicit SocketTransport(int fd) : fd_(fd) {}
  asio::awaitable<Error> connect(std::string_view, std::chrono::milliseconds,
                                 std::string_view) override {
    // The descriptor comes from dial() or socketpair() already connected, so a call of this is
    // answered with an error.
    co_return Error("connected already");
  }
  // Sends the pieces in order until one is not taken whole. Pieces of 5 and 10 bytes, of which the
  // socket takes 5 and then 4, give written = 9 and Done; the caller offers the last 6 again. If
  // nothing but empty pieces is given, the result is Done with written = 0.
  StreamIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                     std::string& error) override {
    written = 0;
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would end the
      // test process.
      const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n == static_cast<ssize_t>(piece.size())) continue;
      // Progress goes before trouble: once some bytes are out, a short or failed send still gives
      // Done with the count. Reporting the error here would hide how much was sent; a lasting
      // error shows on the next call, when written is 0.
      if (written > 0) break;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return StreamIo::WantWrite;
      code_ = errno;
      error = systemReason(errno);
      return StreamIo::Failed;
    }
    return StreamIo::Done;
  }
  using ByteStream::writeSome;
  // The errno of the last failed send or recv, 0 before the first. Neither a wait nor the peer's
  // end of input changes it.
  int failureCode() const override { return code_; }
  std::string label(std::string_view op) const override { return std::string(op) + " socket"; }
  void asyncWait(Readiness, ReadyHandler) override {}
  asio::awaitable<asio::error_code> wait(Readiness, std::chrono::milliseconds) override {
    co_return asio::error::operation_not_supported;
  }
  // Leaves the descriptor open, since the owner closes it; closing it here too could hit a number
  // already reused for another socket.
  std::string close() override { return {}; }

 protected:
  // `got` is set for Done alone. The three other results leave it as the caller had it.
  StreamIo readNew(char* buffer, std::size_t size, std::size_t& got, std::string& error) override {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return StreamIo::Done;
    }
    // Zero from recv is the peer's orderly end of TCP. It stays apart from Failed so that the
    // engine can tell an ended input from a socket error, and errno is not looked at because recv
    // does not set it then.
    if (n == 0) return StreamIo::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return StreamIo::WantRead;
    code_ = errno;
    error = systemReason(errno);
    return StreamIo::Failed;
  }

 private:
  int fd_;
  int code_ = 0;
};

// One client connection: the socket, and the engine once it is made. Each call is driven
// until it is no longer waiting; a wait for the socket that lasts 10 s counts as a failure
// so that a fault cannot hang the suite.
struct Client {
  int fd = -1;
  // On the heap and declared before the engine: the engine is made with a reference to it, so it
  // needs a fixed address and a longer life.
  std::unique_ptr<SocketTransport> transport;
  std::unique_ptr<TlsEngine> engine;
  std::string error;

  // The engine goes first, while its transport and an open descriptor are still there in case its
  // destructor uses them. The transport is freed after this body and does not touch the
  // descriptor.
  ~Client() {
    engine.reset();
    if (fd >= 0) ::close(fd);
  }

  // The direction to wait for comes from the engine's answer and not from the kind of call,
  // because TLS may have to read in order to write and the reverse. After the wait the same step
  // runs again with the same arguments.
  TlsIo drive(const std::function<TlsIo()>& step) {
    for (;;) {
      const TlsIo io = step();
      if (io != TlsIo::WantRead && io != TlsIo::WantWrite) return io;
      pollfd p{fd, static_cast<short>(io == TlsIo::WantRead ? POLLIN : POLLOUT), 0};
      // Zero is the timeout and -1 an error of poll; both end the call. A hang-up or socket error
      // makes poll return a positive count, so the step runs again and reports the cause itself.
      if (::poll(&p, 1, 10000) <= 0) {
        error = "the socket never became ready";
        return TlsIo::Failed;
      }
    }
  }

  TlsIo handshake() {
    return drive([&] { return engine->handshake(error); });
  }

  // Writes all of `bytes`, giving the rest again after each wait.
  bool writeAll(std::string_view bytes) {
    // For 10 bytes of which the engine takes 6, the first pass leaves the last 4 in `bytes` and
    // the second pass offers those. An empty input succeeds without a call to the engine.
    while (!bytes.empty()) {
      std::size_t written = 0;
      if (drive([&] { return engine->writeSome(bytes, written, error); }) != TlsIo::Done)
        return false;
      // Done with 0 bytes would make this loop endless, and a count above the size would make
      // remove_prefix undefined, so both are reported as failures of the engine.
      if (written == 0 || written > bytes.size()) {
        error = "the engine took " + std::to_string(written) + " bytes";
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

  // Reads until `count` bytes came or the input ended; what ended it goes to `end`.
  std::string read(std::size_t count, TlsIo& end) {
    // `count` is a minimum: one call of the engine may bring up to 4096 bytes, and all of them are
    // kept. So read(1, end) gives whatever the first successful read brought, and a test for exact
    // equality relies on the server sending nothing more.
    std::string got;
    char buffer[4096];
    end = TlsIo::Done;
    while (got.size() < count) {
      std::size_t n = 0;
      end = drive([&] { return engine->readSome(buffer, sizeof buffer, n, error); });
      // What came before the end is still returned; `end` then says whether it was Closed or
      // Failed. It stays Done if `count` was reached, even when the peer has closed since.
      if (end != TlsIo::Done) break;
      got.append(buffer, n);
    }
    return got;
  }
};

// Connects to the scripted server and makes the engine for `serverName`.
bool start(Client& client, TlsContext& context, int port, const std::string& serverName,
           std::string_view early = {}) {
  // Only the connection and the engine are made here; the handshake is left to the caller, who can
  // expect it to fail. If the dial fails, `error` stays empty.
  client.fd = dial("127.0.0.1", port);
  if (client.fd < 0) return false;
  client.transport = std::make_unique<SocketTransport>(client.fd);
  // Put back before the engine exists, so that the engine's first read gets these bytes ahead of
  // what the socket delivers.
  client.transport->unread(early);
  auto engine = context.client(*client.transport, serverName);
  if (!engine) {
    client.error = engine.error().text();
    return false;
  }
  client.engine = std::move(engine.value());
  return true;
}

class TlsEngineTest : public ::testing::TestWithParam<Library> {
 protected:
  // Has to come before context(), which may take its trust roots from the environment.
  void SetUp() override { pki = &fleet::test::trustTestAuthorities(); }

  // A helper that returns a value cannot use ASSERT, so it records the failure and returns null;
  // the tests follow it with ASSERT_TRUE(ctx).
  std::shared_ptr<TlsContext> context(const std::string& caFile = {}) {
    auto made = GetParam().context(caFile);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made.value() : nullptr;
  }

  // Null until this fixture's SetUp has run. ProsodyTlsEngineTest replaces SetUp and leaves it
  // null, so its tests must not use it.
  const TestPki* pki = nullptr;
};

TEST_P(TlsEngineTest, VerifiesTheServerSendsSniForNamesAndCarriesBytesBothWays) {
  struct Case {
    std::string serverName;
    std::string sni;  // what the server sees
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  // More than a socket takes at once, so that writes are partial and wait in between.
  std::string upload(4 << 20, '\0');
  // The alphabet in a cycle makes misplaced data visible: 4096 = 157 x 26 + 14, so a 4096-byte
  // block in the wrong place is off by 14 letters.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>('a' + i % 26);
  const std::string reply = "<presence/>";
  auto ctx = context();
  ASSERT_TRUE(ctx);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serverName);
    // Differs from the empty SNI expected in the second case, so a script that never got through
    // its handshake cannot pass for one that saw no SNI.
    std::string sni = "(no handshake)";
    std::string received;
    bool closeNotify = false;
    // The script fills the locals above by reference while the test drives the client. They are
    // declared before the server so that they outlive it, and are compared after waitScripts(1).
    FakeServer server([&](FakeConnection& c) {
      if (!c.startTls(*pki)) return;
      sni = c.serverName();
      received = c.readBytes(upload.size(), 20s);
      c.send(reply);
      c.waitForClose(10s);
      closeNotify = c.sawCloseNotify();
    });
    Client client;
    ASSERT_TRUE(start(client, *ctx, server.port(), tc.serverName)) << client.error;
    ASSERT_EQ(client.handshake(), TlsIo::Done) << client.error;
    EXPECT_EQ(client.engine->checkPeer(tc.serverName), "");
    // The certificate names localhost and 127.0.0.1, nothing else.
    EXPECT_EQ(client.engine->checkPeer("127.0.0.1"), "");
    EXPECT_EQ(client.engine->checkPeer("localhost"), "");
    // checkPeer can be asked about names other than the one the handshake was made for; the answer
    // depends on the certificate, and the connection goes on being used afterwards.
    EXPECT_EQ(client.engine->checkPeer("example.org"),
              "x509: certificate is not valid for example.org");
    EXPECT_EQ(client.engine->checkPeer("127.0.0.2"),
              "x509: certificate is not valid for 127.0.0.2");
    ASSERT_TRUE(client.writeAll(upload)) << client.error;
    TlsIo end;
    EXPECT_EQ(client.read(reply.size(), end), reply) << client.error;
    // The engine's shutdown comes before the half-close of the socket: after SHUT_WR no
    // close_notify could be sent, and the server would see a bare end of TCP.
    client.engine->shutdown();
    ::shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(server.waitScripts(1));
    EXPECT_EQ(sni, tc.sni);
    // A plain comparison and not EXPECT_EQ, which would print both 4 MiB strings on a mismatch.
    EXPECT_TRUE(received == upload) << "received " << received.size() << " bytes";
    EXPECT_TRUE(closeNotify);
  }
}

TEST_P(TlsEngineTest, TheServerEndingTcpWithoutCloseNotifyEndsTheInput) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  FakeServer server([&](FakeConnection& c) {
    if (!c.startTls(*pki)) return;
    c.send("</stream:stream>");
    c.close();
  });
  Client client;
  ASSERT_TRUE(start(client, *ctx, server.port(), "localhost")) << client.error;
  ASSERT_EQ(client.handshake(), TlsIo::Done) << client.error;
  TlsIo end;
  // 1000 is more than the 16 bytes the server sends, so the read goes on past the data and meets
  // the end of the input.
  EXPECT_EQ(client.read(1000, end), "</stream:stream>");
  // OpenSSL can treat an end of TCP without close_notify as an error. Both engines have to give
  // Closed here, after delivering the data in front of it.
  EXPECT_EQ(end, TlsIo::Closed) << client.error;
  EXPECT_TRUE(server.waitScripts(1));
}

// What each library says when the handshake fails.
struct Failure {
  std::string name;
  std::string serverName;
  // Handed to SocketTransport::unread by start(); empty in the cases where the server itself sends
  // the bytes.
  std::string early;                            // bytes given to the engine as read before
  std::function<void(FakeConnection&)> script;  // the server's side
  std::string openssl, gnutls;                  // the failure's text with each library
};

// The common start of the expected texts; a case appends the reason. They are compared whole, so a
// library release with other wording fails these tests.
const std::string kOpenSslVerify = "error:0A000086:SSL routines::certificate verify failed: ";
const std::string kGnuTlsUntrusted =
    "Error in the certificate verification.: The certificate is NOT trusted. ";
// Built from kGnuTlsUntrusted at start-up, so it must stay below it. GnuTLS gives this one text
// for a wrong name and a wrong address, where OpenSSL has two.
const std::string kGnuTlsMismatch =
    kGnuTlsUntrusted + "The name in the certificate does not match the expected.";

// Covers refusals by the client's own verification, bytes that are no TLS record, and a lost
// connection. The text is read from Client::error, which the engine fills during the handshake.
TEST_P(TlsEngineTest, AFailedHandshakeGivesTheLibrarysText) {
  const std::string xml = "<message><body>not a TLS record</body></message>";
  const TestPki& trusted = *pki;
  const TestPki& untrusted = fleet::test::untrustedPki();
  const Failure cases[] = {
      {"untrusted authority", "localhost", "", [&](FakeConnection& c) { c.startTls(untrusted); },
       kOpenSslVerify + "unable to get local issuer certificate",
       kGnuTlsUntrusted + "The certificate issuer is unknown."},
      {"wrong host name", "example.org", "", [&](FakeConnection& c) { c.startTls(trusted); },
       kOpenSslVerify + "hostname mismatch", kGnuTlsMismatch},
      {"wrong IP address", "127.0.0.2", "", [&](FakeConnection& c) { c.startTls(trusted); },
       kOpenSslVerify + "IP address mismatch", kGnuTlsMismatch},
      {"non-TLS bytes behind the proceed", "localhost", xml,
       [&](FakeConnection& c) { c.readFor(2s); },
       "error:0A00010B:SSL routines::wrong version number",
       "An unexpected TLS packet was received."},
      {"non-TLS bytes after the client's hello", "localhost", "",
       [&](FakeConnection& c) {
         // Waits for the first byte of the hello, so that the answer comes after the client has
         // begun its handshake. The case before this one has the same bytes ready before the
         // hello.
         c.readBytes(1);
         c.send(xml);
         c.readFor(2s);
       },
       "error:0A00010B:SSL routines::wrong version number",
       "An unexpected TLS packet was received."},
      {"the server closing during the handshake", "localhost", "",
       [&](FakeConnection& c) {
         c.readBytes(1);
         c.close();
       },
       "tls: the server closed the connection", "The TLS connection was non-properly terminated."},
  };
  auto ctx = context();
  ASSERT_TRUE(ctx);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case's script need not close: this wrapper does it in each case, and waitScripts(1)
    // below can then see the script finish before the next server starts.
    FakeServer server([&](FakeConnection& c) {
      tc.script(c);
      c.close();
    });
    // Declared after the server and so destroyed before it, also when an ASSERT leaves the test
    // early.
    Client client;
    ASSERT_TRUE(start(client, *ctx, server.port(), tc.serverName, tc.early)) << client.error;
    EXPECT_EQ(client.handshake(), TlsIo::Failed);
    EXPECT_EQ(client.error, GetParam().name == "gnutls" ? tc.gnutls : tc.openssl);
    // Half-closed, so that the server's last writes still land.
    client.engine.reset();
    ::shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(server.waitScripts(1));
  }
}

// Every handshake of one context is verified for its own chain and name: a chain that has
// just verified for one name lets no other name through, and a chain that failed fails
// again; the good chain and name verify again after them.
TEST_P(TlsEngineTest, EachHandshakeOfAContextIsVerifiedForItsOwnChainAndName) {
  const TestPki& trusted = *pki;
  const TestPki& untrusted = fleet::test::untrustedPki();
  const bool gnutls = GetParam().name == "gnutls";
  // The order of the steps matters. Step 1 verifies a chain for localhost, and steps 2 and 3 show
  // the same chain refused for other names. Steps 4 and 5 are equal, to show that a second try
  // gets no further, and steps 6 and 7 show that the failures did not spoil the context.
  const struct {
    const TestPki* chain;
    std::string serverName;
    std::string failure;  // empty: verified
  } steps[] = {
      {&trusted, "localhost", ""},
      {&trusted, "example.org", gnutls ? kGnuTlsMismatch : kOpenSslVerify + "hostname mismatch"},
      {&trusted, "127.0.0.2", gnutls ? kGnuTlsMismatch : kOpenSslVerify + "IP address mismatch"},
      {&untrusted, "localhost",
       gnutls ? kGnuTlsUntrusted + "The certificate issuer is unknown."
              : kOpenSslVerify + "unable to get local issuer certificate"},
      {&untrusted, "localhost",
       gnutls ? kGnuTlsUntrusted + "The certificate issuer is unknown."
              : kOpenSslVerify + "unable to get local issuer certificate"},
      {&trusted, "localhost", ""},
      {&trusted, "127.0.0.1", ""},
  };
  // One context for all the steps. Made anew inside the loop, it could carry nothing from one
  // handshake to the next, and the test would prove nothing.
  auto ctx = context();
  ASSERT_TRUE(ctx);
  int step = 0;
  for (const auto& s : steps) {
    // Numbered because localhost appears in several steps.
    SCOPED_TRACE("step " + std::to_string(++step) + ": " + s.serverName);
    FakeServer server([&](FakeConnection& c) {
      // The result is dropped: in the steps that expect a refusal the server's handshake may well
      // fail too, and the client's side is what is judged.
      c.startTls(*s.chain);
      c.close();
    });
    Client client;
    ASSERT_TRUE(start(client, *ctx, server.port(), s.serverName)) << client.error;
    if (s.failure.empty()) {
      ASSERT_EQ(client.handshake(), TlsIo::Done) << client.error;
      EXPECT_EQ(client.engine->checkPeer(s.serverName), "");
    } else {
      EXPECT_EQ(client.handshake(), TlsIo::Failed);
      EXPECT_EQ(client.error, s.failure);
    }
    client.engine.reset();
    ::shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(server.waitScripts(1));
  }
}

// Sets or unsets environment variables for the life of the object.
class EnvGuard {
 public:
  // No value means unset. The old state is saved at the first call for a name, so after setting a
  // variable to "a" and then to "b" the destructor still brings back what was there before "a".
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      // The old value is copied before setenv or unsetenv runs, as either may make the pointer
      // from getenv invalid.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // A name without a value was unset before, which is not the same as set to an empty string; the
  // destructor unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A folder holding `caFile` under its subject hash, as OpenSSL looks certificates up.
std::string hashedFolder(const std::string& caFile, const std::string& name) {
  const auto dir = std::filesystem::path(fleet::test::workDir()) / name;
  std::filesystem::create_directories(dir);
  FILE* in = std::fopen(caFile.c_str(), "r");
  X509* ca = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (in) std::fclose(in);
  // Kept if the certificate cannot be read: the file then gets a name that no hash lookup asks
  // for, and its authority is not found.
  char hash[16] = "unreadable";
  // Eight hex digits with leading zeros, the form OpenSSL looks for: a hash of 0x1a2b3c gives the
  // file 001a2b3c.0. Digits and terminator take 9 of the 16 bytes.
  if (ca) std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca));
  X509_free(ca);
  // The suffix counts certificates that share a hash. With one certificate to a folder it is 0,
  // and overwriting lets an existing folder be used again.
  std::filesystem::copy_file(caFile, dir / (std::string(hash) + ".0"),
                             std::filesystem::copy_options::overwrite_existing);
  return dir.string();
}

TEST_P(TlsEngineTest, TrustsWhatTheEnvironmentOrTheGivenFileNames) {
  const TestPki& untrusted = fleet::test::untrustedPki();
  // Folders of this process's own: the tests of the two libraries may run side by side.
  const std::string own = "-" + std::to_string(::getpid());
  const std::string testDir = hashedFolder(pki->caFile, "trust-test-ca" + own);
  const std::string untrustedDir = hashedFolder(untrusted.caFile, "trust-untrusted-ca" + own);
  // An absent optional unsets the variable, and an empty `caFile` leaves the choice to the
  // environment. The two "both" cases name different authorities in file and folder and expect
  // each to be trusted, so the two sources add up. The last two show that a given file replaces
  // them: both variables name the test authority, yet its server is refused.
  struct Case {
    std::string name;
    std::optional<std::string> certFile, certDir;
    std::string caFile;  // given to the context
    const TestPki* server;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE alone", pki->caFile, std::nullopt, "", pki, true},
      {"SSL_CERT_DIR alone", std::nullopt, testDir, "", pki, true},
      {"both: the folder's authority", untrusted.caFile, testDir, "", pki, true},
      {"both: the file's authority", untrusted.caFile, testDir, "", &untrusted, true},
      {"SSL_CERT_FILE without the authority", untrusted.caFile, untrustedDir, "", pki, false},
      {"neither: the system's roots", std::nullopt, std::nullopt, "", pki, false},
      {"a given file, not the environment's", pki->caFile, testDir, untrusted.caFile, pki, false},
      {"a given file trusts its authority", pki->caFile, testDir, untrusted.caFile, &untrusted,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Lives for one pass of the loop, so the variables are restored before the next case. They
    // have to be set before context(), which reads them.
    EnvGuard env;
    env.set("SSL_CERT_FILE", tc.certFile);
    env.set("SSL_CERT_DIR", tc.certDir);
    auto ctx = context(tc.caFile);
    ASSERT_TRUE(ctx);
    FakeServer server([&](FakeConnection& c) { c.startTls(*tc.server); });
    Client client;
    ASSERT_TRUE(start(client, *ctx, server.port(), "localhost")) << client.error;
    EXPECT_EQ(client.handshake(), tc.trusted ? TlsIo::Done : TlsIo::Failed) << client.error;
    // Half-closed, so that the server's last writes still land.
    client.engine.reset();
    ::shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(server.waitScripts(1));
  }
}

TEST_P(TlsEngineTest, AMissingTrustFileFailsTheContext) {
  // Calls the parameter directly, because the fixture's context() would record the expected
  // failure as an error of the test. Just the common start of the text is compared; what follows
  // may differ by library.
  auto made = GetParam().context(fleet::test::workDir() + "/no-such-ca.pem");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text().starts_with("tls: cannot load the trust roots: "))
      << made.error().text();
}

// The private Prosody: clear-text stream and STARTTLS by hand, then the engine.
class ProsodyTlsEngineTest : public TlsEngineTest {
 protected:
  // Replaces the base SetUp and does not call it. A skip here also keeps the test's body from
  // running.
  void SetUp() override {
    if (fleet::test::Prosody::pid() < 0) GTEST_SKIP() << "the private Prosody is not running";
    fleet::test::Prosody::trustTestCa();
  }
};

// Reads clear text from the non-blocking socket until `needle` came; all of it.
std::string readPlain(int fd, std::string_view needle) {
  std::string got;
  char buffer[4096];
  while (got.find(needle) == std::string::npos) {
    // The socket does not block, so without this wait recv would return EAGAIN at once and the
    // loop would end before the server had answered.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The stream element is left open on purpose: in XMPP it spans the whole session.
std::string header(const std::string& domain) {
  return "<?xml version='1.0'?><stream:stream to='" + domain +
         "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
         "version='1.0'>";
}

TEST_P(ProsodyTlsEngineTest, StartTlsWithTheRealServer) {
  struct Case {
    std::string host;
    std::string openssl, gnutls;  // the failure's text; empty: the handshake succeeds
  } cases[] = {
      {fleet::test::kTlsHost, "", ""},
      {fleet::test::kMismatchHost, kOpenSslVerify + "IP address mismatch", kGnuTlsMismatch},
  };
  auto ctx = context();
  ASSERT_TRUE(ctx);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    Client client;
    // The mismatch host is itself the address to dial, and it is also the name the certificate is
    // checked for. The other host is a name, reached over 127.0.0.1.
    const std::string ip = tc.host == fleet::test::kMismatchHost ? tc.host : "127.0.0.1";
    client.fd = dial(ip, fleet::test::Prosody::port());
    ASSERT_GE(client.fd, 0);
    const std::string open = header(tc.host);
    ASSERT_EQ(::send(client.fd, open.data(), open.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(open.size()));
    ASSERT_NE(readPlain(client.fd, "</stream:features>").find("urn:ietf:params:xml:ns:xmpp-tls"),
              std::string::npos);
    const std::string request = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Bytes behind the proceed would be lost to the engine, as they are not given to unread().
    // None are expected: in TLS the client speaks first, and the hello has not been sent yet.
    const std::string proceed = readPlain(client.fd, "/>");
    ASSERT_NE(proceed.find("<proceed"), std::string::npos) << proceed;
    client.transport = std::make_unique<SocketTransport>(client.fd);
    auto engine = ctx->client(*client.transport, tc.host);
    ASSERT_TRUE(engine) << engine.error().text();
    client.engine = std::move(engine.value());
    const std::string& failure = GetParam().name == "gnutls" ? tc.gnutls : tc.openssl;
    if (!failure.empty()) {
      EXPECT_EQ(client.handshake(), TlsIo::Failed);
      EXPECT_EQ(client.error, failure);
      // The client is freed at the end of this pass, which closes the refused connection.
      continue;
    }
    ASSERT_EQ(client.handshake(), TlsIo::Done) << client.error;
    EXPECT_EQ(client.engine->checkPeer(tc.host), "");
    // XMPP starts a new stream after STARTTLS, so the same header goes out again, now encrypted.
    ASSERT_TRUE(client.writeAll(open)) << client.error;
    std::string features;
    TlsIo end = TlsIo::Done;
    // The length of the features is not known, so each pass asks for at least one byte and keeps
    // all that came. A close or failure ends the loop and the checks below show the text so far.
    while (features.find("</stream:features>") == std::string::npos && end == TlsIo::Done)
      features += client.read(1, end);
    EXPECT_NE(features.find("<mechanism>PLAIN</mechanism>"), std::string::npos) << features;
    // STARTTLS must not be offered again inside TLS, so its absence shows that these are the
    // features of the new stream.
    EXPECT_EQ(features.find("xmpp-tls"), std::string::npos) << features;
    client.engine->shutdown();
  }
}

// Makes an engine and lets it write its client hello (random bytes, fresh key shares) into
// a socket pair nobody reads, then frees it, over and over, on one I/O thread.
struct Churn {
  // Each posted copy of Churn shares ownership, so the context stays alive as long as a round is
  // queued or running.
  std::shared_ptr<TlsContext> context;
  asio::any_io_executor executor;

  // The handshake is called once and its result ignored: the socket pair does not block and nobody
  // answers, so the call cannot finish the handshake. If no socket pair can be made, the round is
  // skipped and the next one is still posted.
  void operator()() const {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      SocketTransport lower(fds[0]);
      auto engine = context->client(lower, "localhost");
      std::string error;
      if (engine) engine.value()->handshake(error);
      // Assigning an error destroys the engine inside the result now, while `lower` and both
      // descriptors are still valid.
      engine = Error("freed");
      ::close(fds[0]);
      ::close(fds[1]);
    }
    // Posts a copy of itself and does not loop, so the executor gets control back between rounds.
    // It never stops by itself; the end of the process ends it.
    asio::post(executor, *this);
  }
};

// The end of the process while the I/O threads are inside the library: nothing of its
// state may be freed under them.
TEST_P(TlsEngineTest, TheProcessEndsCleanlyWhileTheIoThreadsHandshake) {
  // In this style the death test's child starts the program afresh and runs up to the statement,
  // so it does not inherit a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Whether the exit falls inside a library call depends on timing, so one run would prove little.
  for (int run = 0; run < 5; ++run)
    EXPECT_EXIT(exitWhileTheThreadsChurn<Churn>(GetParam().context), ::testing::ExitedWithCode(0),
                "")
        << "run " << run;
}

// A whole session with each library against servers below the TLS floor, or whose
// certificate must not be trusted: the TLS step fails with the library's text and the
// password never leaves the client. The good servers at the floor are accepted.
class TlsFloorTest : public SessionFixture, public ::testing::WithParamInterface<Library> {};

TEST_P(TlsFloorTest, ServersBelowTheFloorNeverReceiveTheCredentials) {
  const std::string kInsecure = "The certificate chain uses insecure algorithm.";
  using V = TlsServerOptions::Version;
  // Empty texts mean that the session must be established. Refused and accepted cases enclose the
  // limits: TLS 1.1 against 1.2, a 1024-bit RSA key against 2048, modp_1536 against ffdhe2048. So
  // neither a floor set too low nor one set too high passes.
  struct Case {
    std::string name;
    ServerCert cert;
    TlsServerOptions server;
    std::string openssl, gnutls;  // the failure's text; empty: established
  } cases[] = {
      {"TLS 1.0 only",
       ServerCert::Good,
       {V::Tls10, V::Tls10, true, ""},
       "error:0A00042E:SSL routines::tlsv1 alert protocol version",
       "A TLS fatal alert has been received."},
      {"TLS 1.1 only",
       ServerCert::Good,
       {V::Tls11, V::Tls11, true, ""},
       "error:0A00042E:SSL routines::tlsv1 alert protocol version",
       "A TLS fatal alert has been received."},
      {"1024-bit RSA key",
       ServerCert::Rsa1024,
       {V::Any, V::Any, true, ""},
       kOpenSslVerify + "EE certificate key too weak",
       kGnuTlsUntrusted + kInsecure},
      {"SHA-1 signed certificate",
       ServerCert::Sha1Signed,
       {V::Any, V::Any, true, ""},
       kOpenSslVerify + "CA signature digest algorithm too weak",
       kGnuTlsUntrusted + kInsecure},
      {"1536-bit DH group",
       ServerCert::Rsa2048,
       {V::Any, V::Any, false, "modp_1536"},
       "error:0A00018A:SSL routines::dh key too small",
       "The Diffie-Hellman prime sent by the server is not acceptable (not long enough)."},
      {"expired",
       ServerCert::Expired,
       {},
       kOpenSslVerify + "certificate has expired",
       kGnuTlsUntrusted + "The certificate chain uses expired certificate."},
      {"self-signed",
       ServerCert::SelfSigned,
       {},
       kOpenSslVerify + "self-signed certificate",
       kGnuTlsUntrusted + "The certificate issuer is unknown."},
      {"wrong name",
       ServerCert::WrongName,
       {},
       kOpenSslVerify + "hostname mismatch",
       kGnuTlsMismatch},
      {"missing intermediate",
       ServerCert::MissingIntermediate,
       {},
       kOpenSslVerify + "unable to get local issuer certificate",
       kGnuTlsUntrusted + "The certificate issuer is unknown."},
      {"TLS 1.2 only", ServerCert::Good, {V::Tls12, V::Tls12, false, ""}, "", ""},
      {"2048-bit RSA key, TLS 1.2", ServerCert::Rsa2048, {V::Tls12, V::Tls12, false, ""}, "", ""},
      {"2048-bit DH group", ServerCert::Rsa2048, {V::Any, V::Any, false, "ffdhe2048"}, "", ""},
  };
  const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  // Offered before STARTTLS as well as after it, so that a client that went on in clear text after
  // a failed TLS step would have a mechanism to use, and the test would see its <auth.
  const std::string plain =
      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
      "<mechanism>PLAIN</mechanism></mechanisms>";
  // This fixture does not derive from TlsEngineTest, so the parameter is called directly. The
  // empty file name selects the roots named by the environment.
  auto ctx = GetParam().context({});
  ASSERT_TRUE(ctx) << ctx.error().text();
  settings.Tls.context = ctx.value();
  settings.ConnectTimeout = 300ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const TestPki& pki = fleet::test::serverPki(tc.cert);
    // Atomic because the server's script sets it while the test runs the client. Made anew for
    // each case, so it starts as false.
    std::atomic<bool> sawAuth{false};
    FakeServer server([&](FakeConnection& c) {
      c.readUntil("version='1.0'>");
      c.send(header + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" +
             plain + "</stream:features>");
      c.readUntil("/>");
      c.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
      // For a refused server the script normally ends here, with sawAuth still false. The rest
      // plays the server of a complete login: SASL, a new stream, the resource bind and the first
      // presence.
      if (!c.startTls(pki, tc.server)) return;
      c.readUntil("version='1.0'>");
      c.send(header + "<stream:features>" + plain + "</stream:features>");
      // The wait has a limit, so a client that sends no credentials ends the script with sawAuth
      // false and does not hold up the suite.
      sawAuth = c.readUntil("</auth>", 3s).find("<auth") != std::string::npos;
      if (!sawAuth) return;
      c.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
      c.readUntil("version='1.0'>");
      c.send(header + "<stream:features/>");
      c.readUntil("</iq>");
      c.send(
          "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
          "<jid>unit1@localhost/r1</jid></bind></iq>");
      c.readUntil("<presence/>");
    });
    settings.Address = server.address();
    // The log is shared by all the cases; without this the <auth of an established session would
    // count against a later one.
    log.clear();
    Error err = connect(create());
    // Before sawAuth is read, so that the script has finished with it.
    EXPECT_TRUE(server.waitScripts(1));
    const std::string& failure = GetParam().name == "gnutls" ? tc.gnutls : tc.openssl;
    // A successful connect has an empty text, which equals the empty expectation of the accepted
    // servers.
    EXPECT_EQ(err.text(), failure);
    // Neither on the wire nor, for a refused server, in the client's clear-text stream.
    EXPECT_EQ(sawAuth.load(), failure.empty());
    EXPECT_EQ(log.contents().find("<auth") != std::string::npos, failure.empty());
  }
}

// Gives names that end in /openssl and /gnutls in place of /0 and /1. GoogleTest needs them unique
// and made of letters, digits and underscores.
std::string libraryName(const ::testing::TestParamInfo<Library>& info) {
  return info.param.name;
}

// TEST_P bodies do not run until their suite is instantiated, so a library added to kLibraries
// gets all three suites without further changes.
INSTANTIATE_TEST_SUITE_P(Libraries, TlsEngineTest, ::testing::ValuesIn(kLibraries), libraryName);
INSTANTIATE_TEST_SUITE_P(Libraries, TlsFloorTest, ::testing::ValuesIn(kLibraries), libraryName);
// A suite of its own: although the fixture derives from TlsEngineTest, the tests of that suite are
// not run a second time here.
INSTANTIATE_TEST_SUITE_P(Libraries, ProsodyTlsEngineTest, ::testing::ValuesIn(kLibraries),
                         libraryName);

}  // namespace
}  // namespace fleet::session::testing
