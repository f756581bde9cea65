// The TLS layer of a stream connection, behind one small interface so that the library
// under it can change: a client engine is a byte stream stacked on the byte stream below it
// (the transport), which it reaches only through that stream's reads and writes; it never
// waits itself. Each call does what it can now and says what it needs next. A context makes
// engines and holds what they share (the trust roots, the library's settings).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/stream.h"

namespace fleet::session {

using TlsIo = StreamIo;

// Its reads and writes (ByteStream's) carry the decrypted bytes; a failure's text is the
// library's, with the lower stream's reason after it when that stream failed.
class TlsEngine : public ByteStream {
 public:
  explicit TlsEngine(ByteStream& lower) : lower_(lower) {}

  // The client handshake; called again after each WantRead / WantWrite until Done or
  // Failed. Done means the chain was verified and is valid for the server name the
  // engine was made with.
  virtual TlsIo handshake(std::string& error) = 0;

  // After the handshake: the peer's certificate checked once more, for `name` (a DNS name
  // or an IP literal). Empty when it is valid, else the failure's text.
  virtual std::string checkPeer(const std::string& name) const = 0;

  // Sends close-notify without waiting for the peer's; the engine is not used afterwards.
  virtual void shutdown() = 0;

  std::string label(std::string_view op) const override { return lower_.label(op); }

 protected:
  // A record carries the bytes of one piece: the first that is not empty.
  static std::string_view firstPiece(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces)
      if (!piece.empty()) return piece;
    return {};
  }

  // The stream below, and the reason of its latest failure (empty when it did not fail).
  ByteStream& lower_;
  std::string lowerFailure_;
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

  // A client engine over `lower` (a connected stream, which must outlive the engine).
  // `serverName` is sent as SNI unless it is an IP literal, and the certificate must be
  // valid for it. `certificate`, when given, is presented if the server asks for one; it
  // must outlive the engine.
  virtual Result<std::unique_ptr<TlsEngine>> client(
      ByteStream& lower, const std::string& serverName,
      const ClientCertificate* certificate = nullptr) = 0;

  // The PEM certificates of `pem` (the client's own first, then any intermediates), or the
  // PEM private key of `pem`: the file's text read once. Failures name what was wrong
  // with it.
  virtual Result<std::shared_ptr<const TlsCredential>> certificateChain(std::string_view pem) = 0;
  virtual Result<std::shared_ptr<const TlsCredential>> privateKey(std::string_view pem) = 0;
  // Whether the key is the one of the chain's first certificate: empty when it is.
  virtual Error checkPair(const ClientCertificate& certificate) = 0;
};

// Where a verifying context's trust roots come from: the certificates of `caFile` alone when
// it is given; else the file and the folder of the system's trust roots (SSL_CERT_FILE and
// SSL_CERT_DIR as the process started), and the library's own store where those are empty.
struct TrustRoots {
  std::string caFile;
  std::string file;
  std::string folder;
  // OpenSSL only, with the three above empty: the library's own default paths, found as
  // the library finds them.
  bool libraryDefaults = false;
};

// The verifying client context with OpenSSL. An empty `file` or `folder` is OpenSSL's
// default one.
Result<std::shared_ptr<TlsContext>> openSslContext(const TrustRoots& roots);

// The same with GnuTLS. The file and the folder as given, either or both; when both are
// empty, the system's store.
Result<std::shared_ptr<TlsContext>> gnuTlsContext(const TrustRoots& roots);

// Trusting only the certificates of `caFile` (PEM).
inline Result<std::shared_ptr<TlsContext>> openSslContext(const std::string& caFile) {
  return openSslContext(TrustRoots{.caFile = caFile, .file = {}, .folder = {}});
}
inline Result<std::shared_ptr<TlsContext>> gnuTlsContext(const std::string& caFile) {
  return gnuTlsContext(TrustRoots{.caFile = caFile, .file = {}, .folder = {}});
}

}  // namespace fleet::session
