// A scripted in-process server for session tests: it listens on a loopback port and runs a
// script, a plain blocking function, for each connection on a thread of its own. Scripts
// read and check the client's exact bytes, answer with exact bytes, switch to TLS, and
// close or drop the connection at chosen points.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fleet::test {

// A throwaway certificate authority and a server certificate it signed, made at run time.
struct TestPki {
  std::string caFile;   // the authority's certificate, PEM
  std::string certPem;  // the server's certificate: DNS localhost, IP 127.0.0.1
  std::string keyPem;
};

// Server certificates a client must refuse (and the good one): each but SelfSigned carries
// DNS localhost and IP 127.0.0.1 and chains to the test authority of trustTestAuthorities.
enum class ServerCert {
  Good,                 // trustTestAuthorities() itself
  Rsa1024,              // a 1024-bit RSA key
  Rsa2048,              // a 2048-bit RSA key, for RSA and DHE cipher suites
  Sha1Signed,           // signed with SHA-1
  Expired,              // valid until 30 days ago
  SelfSigned,           // signed by its own key, not the authority's
  WrongName,            // DNS elsewhere.example, IP 127.0.0.9
  MissingIntermediate,  // signed by an intermediate authority the server does not send
};
// Made once per kind, the first time it is asked for.
const TestPki& serverPki(ServerCert kind);

// How the server side of a handshake is set up beyond its certificate.
struct TlsServerOptions {
  enum class Version { Any, Tls10, Tls11, Tls12, Tls13 };
  Version minVersion = Version::Any;
  Version maxVersion = Version::Any;
  // Security level 0 and every cipher suite the library has: a server that accepts what
  // the library's defaults refuse.
  bool legacy = false;
  // A named finite-field group ("modp_1536"): TLS 1.2 with ephemeral DH key exchange only.
  std::string dhGroup;
};

// The test authority: made once, written under the test work folder; SSL_CERT_FILE names a
// bundle of it and (when present) the private Prosody's authority, and SSL_CERT_DIR an
// empty folder. Call before the process makes its first TLS context.
const TestPki& trustTestAuthorities();

// Another authority, trusted by nobody, with a server certificate of its own.
const TestPki& untrustedPki();

class FakeConnection {
 public:
  using ms = std::chrono::milliseconds;
  ~FakeConnection();

  // Reads until `needle` has arrived and returns everything up to and including it; the
  // rest stays buffered. On time-out or close it returns what there is (without needle).
  std::string readUntil(std::string_view needle, ms timeout = ms(5000));
  // Reads until at least `count` bytes are buffered and returns them.
  std::string readBytes(std::size_t count, ms timeout = ms(5000));
  // Waits until the client closes its side; true when it did within `timeout`. What it
  // sent meanwhile stays buffered.
  bool waitForClose(ms timeout);
  // Waits at most `timeout` for more bytes; returns what was buffered then (may be empty).
  std::string readFor(ms timeout);

  void send(std::string_view bytes);
  // Sends as much of `bytes` as the client takes within `timeout` (clear text only);
  // returns how many bytes that was.
  std::size_t sendFor(std::string_view bytes, ms timeout);
  // The server side of the TLS handshake with the given certificate.
  bool startTls(const TestPki& pki, const TlsServerOptions& options = {});
  // Closes the TCP connection without a TLS close-notify.
  void close();
  // Resets the TCP connection (an RST, nothing sent before it).
  void reset();
  // Ends the server's side of the TCP stream (a FIN) and goes on reading the client's.
  void shutdownWrite();

  bool tls() const;
  // True once the client's TLS close-notify alert has arrived.
  bool sawCloseNotify() const;
  // The server name the client sent (SNI) in the handshake; empty when it sent none.
  std::string serverName() const;

 private:
  friend class FakeServer;
  struct State;
  explicit FakeConnection(int fd);
  bool fill(ms timeout);  // reads once; false on time-out, close or failure
  std::unique_ptr<State> s_;
};

// A scripted server's side of a clear-text establishment, up to the client's bind request:
// the stream header, PLAIN offered, success, the restarted stream with bind offered. Returns
// the base64 PLAIN message of the client's <auth/> (empty, and nothing sent after it, when
// none came).
std::string scriptedLoginToBind(FakeConnection& c);
// The answer to the bind request (id 1): the client is `jid`.
void scriptedBindAnswer(FakeConnection& c, std::string_view jid);

class FakeServer {
 public:
  using Script = std::function<void(FakeConnection&)>;
  // Listens on 127.0.0.1 at an ephemeral port; each connection runs `script`.
  explicit FakeServer(Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:PORT"
  // Waits until `count` connections have been accepted and their scripts have ended.
  bool waitScripts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace fleet::test
