// The TLS layer with OpenSSL: a client engine driven over the byte stream below it through a
// BIO of its own, the shared verifying contexts, failure texts from
// OpenSSL's error queue and the certificate name checks. The only file that sees OpenSSL's
// TLS headers.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/net.h"
#include "session/session.h"
#include "session/tls_engine.h"

namespace fleet::session {
namespace {

// OpenSSL's own exit handler frees its global and per-thread state while the I/O threads may
// still be inside a TLS call or ending; the process's state goes with the process instead.
[[maybe_unused]] const bool kLibraryKeptToExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// OpenSSL's security level 2, Debian's default: 112 bits of security at the least.
constexpr int kSecurityLevel = 2;

// The BIO over the byte stream below the engine. A failure of that stream leaves its system
// error in errno, where the engine's failure text finds it.
ByteStream* lowerOf(BIO* b) {
  return static_cast<ByteStream*>(BIO_get_data(b));
}

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  std::size_t written = 0;
  std::string error;
  switch (lowerOf(b)->writeSome(std::string_view(data, static_cast<std::size_t>(len)), written,
                                error)) {
    case StreamIo::Done:
      return static_cast<int>(written);
    case StreamIo::WantRead:
    case StreamIo::WantWrite:
      BIO_set_retry_write(b);
      return -1;
    case StreamIo::Closed:
    case StreamIo::Failed:
      break;
  }
  errno = lowerOf(b)->failureCode();
  return -1;
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  std::size_t got = 0;
  std::string error;
  switch (lowerOf(b)->readSome(data, static_cast<std::size_t>(len), got, error)) {
    case StreamIo::Done:
      return static_cast<int>(got);
    case StreamIo::Closed:
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    case StreamIo::WantRead:
    case StreamIo::WantWrite:
      BIO_set_retry_read(b);
      return -1;
    case StreamIo::Failed:
      break;
  }
  errno = lowerOf(b)->failureCode();
  return -1;
}

long bioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* streamMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fleet stream");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

BIO* newStreamBio(ByteStream& lower) {
  BIO* b = BIO_new(streamMethod());
  if (b) BIO_set_data(b, &lower);
  return b;
}

std::string drainErrors() {
  std::string text;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// The library's text for a failed SSL call (`sslError` from SSL_get_error), including the
// certificate verification result when that failed. Clears the thread's error queue.
std::string errorText(const SSL* ssl, int sslError) {
  const int savedErrno = errno;
  std::string text = drainErrors();
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      if (!text.empty()) text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
  }
  if (text.empty()) {
    if (sslError == SSL_ERROR_SYSCALL) {
      text = savedErrno ? systemReason(savedErrno) : "unexpected EOF";
    } else if (sslError == SSL_ERROR_ZERO_RETURN) {
      text = "tls: the server closed the connection";
    } else {
      text = "tls error " + std::to_string(sslError);
    }
  }
  return text;
}

bool isIpLiteral(std::string_view name) {
  return net::parseIpAddress(name).has_value();
}

// What to do after an SSL call that returned `r`.
TlsIo outcome(SSL* ssl, int r, std::string& error) {
  const int err = SSL_get_error(ssl, r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return TlsIo::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsIo::Closed;
    default:
      error = errorText(ssl, err);
      return TlsIo::Failed;
  }
}

class OpenSslEngine final : public TlsEngine {
 public:
  OpenSslEngine(SSL* ssl, ByteStream& lower) : TlsEngine(lower), ssl_(ssl) {}
  ~OpenSslEngine() override { SSL_free(ssl_); }
  OpenSslEngine(const OpenSslEngine&) = delete;
  OpenSslEngine& operator=(const OpenSslEngine&) = delete;

  TlsIo handshake(std::string& error) override {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return TlsIo::Done;
    const TlsIo io = outcome(ssl_, r, error);
    if (io != TlsIo::Closed) return io;
    // A close-notify before the handshake ended is a failure of the handshake.
    error = errorText(ssl_, SSL_ERROR_ZERO_RETURN);
    return TlsIo::Failed;
  }

  std::string checkPeer(const std::string& name) const override {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!cert) return "tls: the server sent no certificate";
    int ok = isIpLiteral(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                               : X509_check_host(cert, name.data(), name.size(),
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    if (ok != 1) return "x509: certificate is not valid for " + name;
    return {};
  }

  TlsIo readSome(char* buffer, std::size_t size, std::size_t& got, std::string& error) override {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return TlsIo::Done;
    }
    return outcome(ssl_, n, error);
  }

  TlsIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                  std::string& error) override {
    const std::string_view bytes = firstPiece(pieces);
    ERR_clear_error();
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      written = static_cast<std::size_t>(n);
      return TlsIo::Done;
    }
    const TlsIo io = outcome(ssl_, n, error);
    if (io != TlsIo::Closed) return io;
    error = errorText(ssl_, SSL_ERROR_ZERO_RETURN);
    return TlsIo::Failed;
  }

  void shutdown() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close-notify; the peer's answer is not awaited
    ERR_clear_error();
  }

 private:
  SSL* ssl_;
};

// A chain (the client's certificate first) and a private key, shared by reference count.
struct OpenSslChain final : TlsCredential {
  std::vector<X509*> certs;
  ~OpenSslChain() override {
    for (X509* c : certs) X509_free(c);
  }
};

struct OpenSslKey final : TlsCredential {
  EVP_PKEY* key = nullptr;
  ~OpenSslKey() override { EVP_PKEY_free(key); }
};

BIO* memoryBio(std::string_view pem) {
  return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
}

// The client's certificate, its intermediates and its key on one connection: references to
// the shared objects, nothing copied.
bool present(SSL* ssl, const ClientCertificate& certificate) {
  const auto* chain = static_cast<const OpenSslChain*>(certificate.chain.get());
  const auto* own = static_cast<const OpenSslKey*>(certificate.key.get());
  if (SSL_use_certificate(ssl, chain->certs.front()) != 1 || SSL_use_PrivateKey(ssl, own->key) != 1)
    return false;
  for (std::size_t i = 1; i < chain->certs.size(); ++i)
    if (SSL_add1_chain_cert(ssl, chain->certs[i]) != 1) return false;
  return true;
}

class OpenSslContext final : public TlsContext {
 public:
  explicit OpenSslContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslContext() override {
    OSSL_DECODER_CTX_free(keyDecoder_);
    SSL_CTX_free(ctx_);
  }
  OpenSslContext(const OpenSslContext&) = delete;
  OpenSslContext& operator=(const OpenSslContext&) = delete;

  Result<std::unique_ptr<TlsEngine>> client(ByteStream& lower, const std::string& serverName,
                                            const ClientCertificate* certificate) override {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = ssl ? newStreamBio(lower) : nullptr;
    if (!bio) {
      std::string text = errorText(nullptr, SSL_ERROR_SSL);
      SSL_free(ssl);
      return Error("tls: " + text);
    }
    SSL_set_bio(ssl, bio, bio);
    if (isIpLiteral(serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, serverName.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, serverName.c_str());
    }
    if (certificate && !present(ssl, *certificate)) {
      std::string text = errorText(nullptr, SSL_ERROR_SSL);
      SSL_free(ssl);
      return Error("tls: " + text);
    }
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsEngine>(std::make_unique<OpenSslEngine>(ssl, lower));
  }

  Result<std::shared_ptr<const TlsCredential>> certificateChain(std::string_view pem) override {
    ERR_clear_error();
    auto chain = std::make_shared<OpenSslChain>();
    BIO* bio = memoryBio(pem);
    if (!bio) return Error("tls: out of memory");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
      chain->certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as "no start line"
    if (chain->certs.empty()) return Error("not a PEM certificate chain: no certificate in it");
    return std::shared_ptr<const TlsCredential>(std::move(chain));
  }

  // One decoder for every key: setting up OpenSSL's decoder chain costs ten times what
  // decoding one key with it does.
  Result<std::shared_ptr<const TlsCredential>> privateKey(std::string_view pem) override {
    std::lock_guard lock(decoding_);
    ERR_clear_error();
    if (!keyDecoder_)
      keyDecoder_ = OSSL_DECODER_CTX_new_for_pkey(&decoded_, "PEM", nullptr, nullptr,
                                                  EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!keyDecoder_) return Error("tls: cannot make a key decoder: " + drainErrors());
    auto key = std::make_shared<OpenSslKey>();
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t size = pem.size();
    decoded_ = nullptr;
    const bool ok = OSSL_DECODER_from_data(keyDecoder_, &data, &size) == 1 && decoded_;
    key->key = std::exchange(decoded_, nullptr);
    if (!ok) {
      std::string why = drainErrors();
      return Error("not a PEM private key" + (why.empty() ? std::string() : ": " + why));
    }
    return std::shared_ptr<const TlsCredential>(std::move(key));
  }

  Error checkPair(const ClientCertificate& certificate) override {
    const auto* chain = dynamic_cast<const OpenSslChain*>(certificate.chain.get());
    const auto* own = dynamic_cast<const OpenSslKey*>(certificate.key.get());
    if (!chain || !own) return Error("the certificate and key were not read for this library");
    ERR_clear_error();
    const bool same = X509_check_private_key(chain->certs.front(), own->key) == 1;
    ERR_clear_error();
    if (!same) return Error("the private key is not the certificate's");
    return {};
  }

 private:
  SSL_CTX* ctx_;
  std::mutex decoding_;
  OSSL_DECODER_CTX* keyDecoder_ = nullptr;
  EVP_PKEY* decoded_ = nullptr;  // where the decoder puts each key
};

// The trust roots of `roots`: the CA file alone, else the file and the folder (OpenSSL's
// defaults where empty) loaded as OpenSSL's default paths are, without a word for one that
// does not load; a file that does not load is then refused on its own.
std::string loadRoots(SSL_CTX* raw, const TrustRoots& roots) {
  if (!roots.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(raw, roots.caFile.c_str(), nullptr) != 1)
      return "tls: cannot load the trust roots: " + drainErrors();
    return {};
  }
  if (roots.libraryDefaults) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1)
      return "tls: cannot load the trust roots: " + drainErrors();
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  X509_LOOKUP* fileLookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  X509_LOOKUP* dirLookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uriLookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (!fileLookup || !dirLookup || !uriLookup)
    return "tls: cannot load the trust roots: " + drainErrors();
  const std::string file = roots.file.empty() ? X509_get_default_cert_file() : roots.file;
  const std::string folder = roots.folder.empty() ? X509_get_default_cert_dir() : roots.folder;
  X509_LOOKUP_load_file(fileLookup, file.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP_add_dir(dirLookup, folder.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP_add_store(uriLookup, folder.c_str());
  ERR_clear_error();
  // A file that does not load would fail every handshake: loaded once more on its own, it
  // fails here instead, as with GnuTLS.
  if (!roots.file.empty()) {
    X509_STORE* probe = X509_STORE_new();
    const bool ok = probe && X509_STORE_load_file(probe, roots.file.c_str()) == 1;
    X509_STORE_free(probe);
    if (!ok) return "tls: cannot load the trust roots: " + roots.file + ": " + drainErrors();
  }
  return {};
}

Result<std::shared_ptr<TlsContext>> newContext(const TrustRoots& roots) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error("tls: cannot create a context: " + drainErrors());
  auto ctx = std::make_shared<OpenSslContext>(raw);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Idle connections hold no read or write buffer. A write that must be retried may be
  // given its bytes again from where they were moved to.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that drops TCP without close-notify ends the input like any other end of input.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // The floor, whatever the system's openssl.cnf says: TLS 1.2 or later, and security
  // level 2 (RSA and DH keys of 2048 bits or more, ECC of 224, no SHA-1 or MD5 signatures,
  // no export, NULL or RC4 cipher suites), for the handshake and the server's chain alike.
  SSL_CTX_set_security_level(raw, kSecurityLevel);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(raw, "DEFAULT:!aNULL:!eNULL:!EXPORT:!LOW:!RC4:!MD5") != 1)
    return Error("tls: cannot create a context: " + drainErrors());
  if (std::string problem = loadRoots(raw, roots); !problem.empty()) return Error(problem);
  return std::shared_ptr<TlsContext>(std::move(ctx));
}

}  // namespace

Result<std::shared_ptr<TlsContext>> openSslContext(const TrustRoots& roots) {
  return newContext(roots);
}

}  // namespace fleet::session
