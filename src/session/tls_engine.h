// The TLS layer of a stream connection, behind one small interface so that the library
// under it can change: a client engine drives TLS on a non-blocking socket that the
// connection owns and waits on; it never waits itself. Each call does what it can now and
// says what it needs next. A context makes engines and holds what they share (the trust
// roots, the library's settings).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::session {

enum class TlsIo {
  Done,       // the call did its work (or part of a write: see `written`)
  WantRead,   // wait until the socket is readable, then call again
  WantWrite,  // wait until the socket is writable, then call again
  Closed,     // the peer ended TLS (close-notify, or the end of the TCP input)
  Failed,     // `error` holds the library's text
};

class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // The client handshake; called again after each WantRead / WantWrite until Done or
  // Failed. Done means the chain was verified and is valid for the server name the
  // engine was made with.
  virtual TlsIo handshake(std::string& error) = 0;

  // After the handshake: the peer's certificate checked once more, for `name` (a DNS name
  // or an IP literal). Empty when it is valid, else the failure's text.
  virtual std::string checkPeer(const std::string& name) const = 0;

  // Reads up to `size` decrypted bytes into `buffer`; on Done `got` is 1 or more.
  virtual TlsIo read(char* buffer, std::size_t size, std::size_t& got, std::string& error) = 0;

  // Writes from `bytes`; on Done `written` says how many were taken (1 or more). After
  // WantRead / WantWrite the caller gives the very same remaining bytes again.
  virtual TlsIo write(std::string_view bytes, std::size_t& written, std::string& error) = 0;

  // Sends close-notify without waiting for the peer's; the engine is not used afterwards.
  virtual void shutdown() = 0;
};

// A certificate chain or a private key read from a PEM file, in the form of the library of
// the context that read it; shared by every engine that presents it.
class TlsCredential {
 public:
  virtual ~TlsCredential() = default;
};

// What a client presents when the server asks for a certificate: its chain (the client's
// certificate first) and the chain's private key, both made by the same context.
struct ClientCertificate {
  std::shared_ptr<const TlsCredential> chain;
  std::shared_ptr<const TlsCredential> key;
};

class TlsContext {
 public:
  virtual ~TlsContext() = default;

  // A client engine on the connected socket `fd` (which stays the caller's). `serverName`
  // is sent as SNI unless it is an IP literal, and the certificate must be valid for it.
  // `early` are bytes of the connection that were read before the engine took it over:
  // the start of the server's side of the handshake, which the engine reads first.
  // `certificate`, when given, is presented if the server asks for one; it must outlive
  // the engine.
  virtual Result<std::unique_ptr<TlsEngine>> client(
      int fd, const std::string& serverName, std::string_view early,
      const ClientCertificate* certificate = nullptr) = 0;

  // The PEM certificates of `pem` (the client's own first, then any intermediates), or the
  // PEM private key of `pem`: the file's text read once. Failures name what was wrong
  // with it.
  virtual Result<std::shared_ptr<const TlsCredential>> certificateChain(std::string_view pem) = 0;
  virtual Result<std::shared_ptr<const TlsCredential>> privateKey(std::string_view pem) = 0;
  // Whether the key is the one of the chain's first certificate: empty when it is.
  virtual Error checkPair(const ClientCertificate& certificate) = 0;
};

// The verifying client context with OpenSSL. An empty `caFile` trusts the system roots
// (SSL_CERT_FILE / SSL_CERT_DIR honoured), else only the certificates in that PEM file.
Result<std::shared_ptr<TlsContext>> openSslContext(const std::string& caFile);

// The same with GnuTLS. An empty `caFile` trusts the file and the folder that SSL_CERT_FILE
// and SSL_CERT_DIR name when either is set, else the system's store; a non-empty one, only
// the certificates in that PEM file.
Result<std::shared_ptr<TlsContext>> gnuTlsContext(const std::string& caFile);

}  // namespace fleet::session
