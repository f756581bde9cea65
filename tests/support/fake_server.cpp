// The scripted fake server: a loopback listener that plays a script of expected reads and
// exact writes, with STARTTLS.
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace fleet::test {
namespace {

using Clock = std::chrono::steady_clock;

// The PEM text is built in a memory BIO. BIO_get_mem_data hands out a pointer into that BIO, so
// the bytes are copied into the string before the BIO is freed.
std::string toPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// No cipher or passphrase is given, so the key is written unencrypted and startTls can load it
// without a password.
std::string toPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// The context names both issuer and subject because values such as "hash" and "keyid" are computed
// from their keys. X509_add_ext stores its own copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// What a certificate says beside its key and issuer.
struct CertFields {
  // The defaults describe a leaf that is already valid and matches the loopback server by name and
  // address. Each case in serverPki changes only the fields it is about, so a client's refusal can
  // be traced to that one difference.
  const char* commonName = "localhost";
  const char* altNames = "DNS:localhost,IP:127.0.0.1";
  bool authority = false;           // a CA certificate (altNames unused)
  long notBefore = -3600;           // seconds from now
  long notAfter = 30L * 24 * 3600;  // seconds from now
  const EVP_MD* (*digest)() = EVP_sha256;
};

// With a null issuer the certificate is self-signed: it acts as its own signer, and `key` makes
// the signature. The caller owns the returned certificate.
X509* makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
               const CertFields& fields) {
  X509* cert = X509_new();
  // The stored version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), fields.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), fields.notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(fields.commonName), -1, -1, 0);
  // The subject and public key must already be set here: a self-signed certificate copies its
  // issuer name from its own subject, and the "hash" key identifier is computed from its public
  // key.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (fields.authority) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) addExt(cert, signer, NID_authority_key_identifier, "keyid");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, fields.altNames);
    if (issuer) addExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuerKey ? issuerKey : key, fields.digest());
  return cert;
}

X509* makeAuthority(EVP_PKEY* key, const char* name, long serial) {
  CertFields fields;
  fields.commonName = name;
  fields.authority = true;
  return makeCert(key, nullptr, nullptr, serial, fields);
}

// A folder of this process's own (tests of one binary run as processes side by side).
struct PkiFolder {
  std::filesystem::path path;
  PkiFolder() {
    path = std::filesystem::path(workDir()) / "session-pki" / std::to_string(::getpid());
    // The empty "no-certs" folder later serves as SSL_CERT_DIR, which keeps the system's
    // certificate directory out of the trust lookup.
    std::filesystem::create_directories(path / "no-certs");
  }
  ~PkiFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The folder is made on first use and removed when statics are destroyed at process exit, so paths
// into it are valid only until then.
PkiFolder& folder() {
  static PkiFolder f;
  return f;
}

// An authority that signs server certificates: kept for the life of the process.
struct Authority {
  // The struct does not free these pointers, and copies share them. An authority that is not kept
  // must be released by hand, as untrustedPki does.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string file;  // its certificate, PEM
};

// The file is named after the authority, so two authorities in one process need different names.
// The temporary stream closes at the end of its statement, which leaves the file complete before
// the path is returned.
Authority makeAuthorityFile(const char* name, long serial) {
  Authority a;
  a.key = EVP_EC_gen("P-256");
  a.cert = makeAuthority(a.key, name, serial);
  a.file = (folder().path / (std::string(name) + ".pem")).string();
  std::ofstream(a.file) << toPem(a.cert);
  return a;
}

// A server certificate on `key` that `issuer` signed, in a TestPki that trusts `caFile`.
TestPki issue(const Authority& issuer, EVP_PKEY* key, long serial, const CertFields& fields,
              const std::string& caFile) {
  X509* leaf = makeCert(key, issuer.cert, issuer.key, serial, fields);
  TestPki pki;
  pki.caFile = caFile;
  // Only the leaf goes into certPem, never its issuer. The missing-intermediate case depends on
  // this. `key` stays with the caller.
  pki.certPem = toPem(leaf);
  pki.keyPem = toPem(key);
  X509_free(leaf);
  return pki;
}

TestPki makePki(const Authority& ca, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  TestPki pki = issue(ca, key, serial, CertFields{}, ca.file);
  EVP_PKEY_free(key);
  return pki;
}

// Every certificate that clients should be able to trace to a trusted root is signed by this one
// authority, created once per process.
const Authority& trustedAuthority() {
  static const Authority a = makeAuthorityFile("fleet-test-ca", 1000);
  return a;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The first call builds the bundle and redirects this process's default trust to it; later calls
// return the same result. It must run before a client TLS context loads its default certificates.
// The returned caFile names the test authority's own file, not the bundle.
const TestPki& trustTestAuthorities() {
  static const TestPki pki = [] {
    TestPki made = makePki(trustedAuthority(), 1001);
    const auto bundle = (folder().path / "bundle.pem").string();
    std::ofstream out(bundle);
    out << readFile(made.caFile);
    const auto prosodyCa = std::filesystem::path(workDir()) / "prosody" / "ca.pem";
    // Prosody's authority is added only if its file exists at the time of the first call; one
    // written later is not picked up.
    if (std::filesystem::exists(prosodyCa)) out << readFile(prosodyCa.string());
    // Closing flushes the bundle to disk before the environment points anyone at it.
    out.close();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (folder().path / "no-certs").c_str(), 1);
    return made;
  }();
  return pki;
}

// Its authority is written to a file of its own but never added to the bundle, so a client using
// the default trust has no root for this certificate. The key and certificate can be freed because
// the result holds only text and a path.
const TestPki& untrustedPki() {
  static const TestPki pki = [] {
    Authority ca = makeAuthorityFile("fleet-untrusted-ca", 2000);
    TestPki made = makePki(ca, 2001);
    X509_free(ca.cert);
    EVP_PKEY_free(ca.key);
    return made;
  }();
  return pki;
}

// Each kind is made once and cached. The lock is held while it is generated, so parallel callers
// wait and do not build a second one. Returned references stay valid because std::map does not
// move its elements on insertion.
const TestPki& serverPki(ServerCert kind) {
  static std::mutex mutex;
  static std::map<ServerCert, TestPki> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(kind); it != made.end()) return it->second;
  const Authority& ca = trustedAuthority();
  const std::string& trusted = trustTestAuthorities().caFile;
  // Steps of ten leave room for the kind that needs two certificates: the intermediate takes the
  // serial itself and its leaf takes the next number.
  const long serial = 3000 + 10 * static_cast<long>(kind);
  CertFields fields;
  EVP_PKEY* key = nullptr;
  TestPki pki;
  switch (kind) {
    case ServerCert::Good:
      // The good certificate is the one trustTestAuthorities already made, so no key has been
      // created when this returns early.
      return made[kind] = trustTestAuthorities();
    case ServerCert::Rsa1024:
    case ServerCert::Rsa2048:
      key = EVP_RSA_gen(kind == ServerCert::Rsa1024 ? 1024 : 2048);
      pki = issue(ca, key, serial, fields, trusted);
      break;
    case ServerCert::Sha1Signed:
      // Only the leaf's signature uses SHA-1; its key and the authority are the usual ones.
      fields.digest = EVP_sha1;
      key = EVP_EC_gen("P-256");
      pki = issue(ca, key, serial, fields, trusted);
      break;
    case ServerCert::Expired:
      // The validity ran from 60 days ago to 30 days ago, so it is over whatever the time of day
      // or zone.
      fields.notBefore = -60L * 24 * 3600;
      fields.notAfter = -30L * 24 * 3600;
      key = EVP_EC_gen("P-256");
      pki = issue(ca, key, serial, fields, trusted);
      break;
    case ServerCert::SelfSigned: {
      key = EVP_EC_gen("P-256");
      // No authority is involved, so this bypasses issue() and fills the TestPki by hand. caFile
      // still names the trusted authority, which did not sign this certificate.
      X509* self = makeCert(key, nullptr, nullptr, serial, fields);
      pki.caFile = trusted;
      pki.certPem = toPem(self);
      pki.keyPem = toPem(key);
      X509_free(self);
      break;
    }
    case ServerCert::WrongName:
      fields.commonName = "elsewhere.example";
      fields.altNames = "DNS:elsewhere.example,IP:127.0.0.9";
      key = EVP_EC_gen("P-256");
      pki = issue(ca, key, serial, fields, trusted);
      break;
    case ServerCert::MissingIntermediate: {
      // Signed by an intermediate that the trusted authority signed, which the server
      // leaves out of its chain.
      Authority middle;
      middle.key = EVP_EC_gen("P-256");
      CertFields authority;
      authority.commonName = "fleet-test-intermediate";
      authority.authority = true;
      middle.cert = makeCert(middle.key, ca.cert, ca.key, serial, authority);
      key = EVP_EC_gen("P-256");
      pki = issue(middle, key, serial + 1, fields, trusted);
      X509_free(middle.cert);
      EVP_PKEY_free(middle.key);
      break;
    }
  }
  // The PEM text holds its own copy of the key, so the object can go. Every case that reaches this
  // point has set it.
  EVP_PKEY_free(key);
  return made[kind] = std::move(pki);
}

// FakeConnection ---------------------------------------------------------------------------

struct FakeConnection::State {
  // A descriptor of -1 marks a closed connection, and the reading and sending methods check for it
  // before touching the socket.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Bytes received, and decrypted under TLS, that no read method has handed out yet. What one read
  // leaves over is the start of the next.
  std::string buffer;
  bool eof = false;
  // Set only when a TLS stream ended with the peer's close_notify alert. A plain socket's end, or
  // a TLS connection that was cut, leaves it false.
  bool closeNotify = false;
  std::string serverName;  // the client's SNI, once the handshake has run
};

FakeConnection::FakeConnection(int fd) : s_(std::make_unique<State>()) {
  s_->fd = fd;
}

FakeConnection::~FakeConnection() {
  close();
}

bool FakeConnection::tls() const {
  return s_->ssl != nullptr;
}

bool FakeConnection::sawCloseNotify() const {
  return s_->closeNotify;
}

std::string FakeConnection::serverName() const {
  return s_->serverName;
}

// Adds one received chunk to the buffer and returns true, or returns false on timeout or end of
// stream. The end is remembered in `eof`, so later calls return at once. The read methods are
// loops around this, each with its own deadline.
bool FakeConnection::fill(ms timeout) {
  if (s_->eof || s_->fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // OpenSSL may hold decrypted bytes that the socket no longer shows. Polling first would then
    // wait for data that is already here.
    if (!(s_->ssl && SSL_pending(s_->ssl) > 0)) {
      const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
      if (left < 0) return false;
      pollfd p{s_->fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r == 0) return false;
      // A failed poll, such as one interrupted by a signal, is tried again with whatever time the
      // deadline still allows.
      if (r < 0) continue;
    }
    char buf[16384];
    long n;
    if (s_->ssl) {
      n = SSL_read(s_->ssl, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(s_->ssl, static_cast<int>(n));
        // The error queue is emptied only after SSL_get_error has looked at it; leftovers could
        // make a later call report the wrong cause.
        ERR_clear_error();
        // These results mean that no application data is ready yet, not that the stream ended, so
        // the loop goes back to waiting.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        s_->closeNotify = err == SSL_ERROR_ZERO_RETURN;
        s_->eof = true;
        return false;
      }
    } else {
      n = ::recv(s_->fd, buf, sizeof buf, 0);
      if (n <= 0) {
        s_->eof = true;
        return false;
      }
    }
    s_->buffer.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Returns everything up to and including the needle and keeps the rest: with "ab>cd" buffered and
// ">" wanted, it returns "ab>" and leaves "cd". On timeout or end it returns whatever came, so a
// caller has to check that the needle is really there.
std::string FakeConnection::readUntil(std::string_view needle, ms timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto at = s_->buffer.find(needle);
    if (at != std::string::npos) {
      std::string out = s_->buffer.substr(0, at + needle.size());
      s_->buffer.erase(0, at + needle.size());
      return out;
    }
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) {
      if (s_->buffer.find(needle) != std::string::npos) continue;
      std::string out = std::move(s_->buffer);
      // A moved-from string has an unspecified value, so it is cleared before being used again.
      s_->buffer.clear();
      return out;
    }
  }
}

// Returns fewer than `count` bytes if time runs out or the stream ends first. Surplus bytes stay
// buffered.
std::string FakeConnection::readBytes(std::size_t count, ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (s_->buffer.size() < count) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  std::string out = s_->buffer.substr(0, count);
  s_->buffer.erase(0, out.size());
  return out;
}

// Collects until the time is up or the peer closes. With a peer that stays connected it takes the
// full timeout, which lets a script show that nothing more arrives.
std::string FakeConnection::readFor(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  std::string out = std::move(s_->buffer);
  s_->buffer.clear();
  return out;
}

// Data that arrives while waiting is kept in the buffer and can still be read afterwards. The
// result of fill() is ignored because `eof` alone decides the loop.
bool FakeConnection::waitForClose(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!s_->eof) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    fill(left);
  }
  return true;
}

void FakeConnection::send(std::string_view bytes) {
  if (s_->fd < 0) return;
  if (s_->ssl) {
    SSL_write(s_->ssl, bytes.data(), static_cast<int>(bytes.size()));
    ERR_clear_error();
    return;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the test process. The call may take only part of the data, hence the loop.
    long n = ::send(s_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns how many bytes the kernel accepted before the deadline. A count below the input size
// shows that the client stopped reading or went away.
std::size_t FakeConnection::sendFor(std::string_view bytes, ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (s_->fd >= 0 && sent < bytes.size()) {
    const auto left =
        std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{s_->fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // POLLOUT promises only some room. Without MSG_DONTWAIT, sending a large remainder could block
    // well past the deadline.
    const long n =
        ::send(s_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      break;
  }
  return sent;
}

namespace {

int protocolVersion(TlsServerOptions::Version v) {
  using V = TlsServerOptions::Version;
  switch (v) {
    case V::Tls10:
      return TLS1_VERSION;
    case V::Tls11:
      return TLS1_1_VERSION;
    case V::Tls12:
      return TLS1_2_VERSION;
    case V::Tls13:
      return TLS1_3_VERSION;
    case V::Any:
      break;
  }
  // For OpenSSL's version bounds, 0 means no explicit limit: the lowest supported version as a
  // minimum, the highest as a maximum.
  return 0;
}

void applyOptions(SSL_CTX* ctx, const TlsServerOptions& options) {
  SSL_CTX_set_min_proto_version(ctx, protocolVersion(options.minVersion));
  SSL_CTX_set_max_proto_version(ctx, protocolVersion(options.maxVersion));
  if (options.legacy) {
    // Old protocol versions, small keys and SHA-1 signatures are refused at higher security
    // levels, so the level is lowered for the context as well as in the cipher string.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  }
  if (!options.dhGroup.empty()) {
    // A chosen DH group overrides maxVersion, because the DHE suites selected here do not exist in
    // TLS 1.3, which negotiates its groups separately.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DHE:@SECLEVEL=0");
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>(options.dhGroup.c_str()), 0),
        OSSL_PARAM_construct_end()};
    if (pctx && EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_params(pctx, p) > 0 &&
        EVP_PKEY_paramgen(pctx, &params) > 0) {
      // Automatic selection is turned off so that the handshake uses the named group.
      SSL_CTX_set_dh_auto(ctx, 0);
      // On success the context owns the parameters; only on failure do they have to be freed here.
      if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) EVP_PKEY_free(params);
    }
    EVP_PKEY_CTX_free(pctx);
  }
  ERR_clear_error();
}

}  // namespace

// Runs the server side of the handshake on the open socket and blocks until it succeeds or fails.
// It reads from the socket directly, so a client hello already pulled into the buffer would be
// missed; a script should call this right after telling the client to go ahead. tls() is true
// afterwards even if the handshake failed.
bool FakeConnection::startTls(const TestPki& pki, const TlsServerOptions& options) {
  s_->ctx = SSL_CTX_new(TLS_server_method());
  applyOptions(s_->ctx, options);
  BIO* certBio = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO* keyBio = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(s_->ctx, cert);
  SSL_CTX_use_PrivateKey(s_->ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  s_->ssl = SSL_new(s_->ctx);
  SSL_set_fd(s_->ssl, s_->fd);
  const bool ok = SSL_accept(s_->ssl) == 1;
  const char* sni = SSL_get_servername(s_->ssl, TLSEXT_NAMETYPE_host_name);
  s_->serverName = sni ? sni : "";
  ERR_clear_error();
  return ok;
}

// Can be called repeatedly, since each handle is cleared once released. No SSL_shutdown is made,
// so a TLS client sees the connection end without a close_notify. SSL_set_fd leaves the descriptor
// with the caller, so it is closed separately.
void FakeConnection::close() {
  if (s_->ssl) {
    SSL_free(s_->ssl);
    s_->ssl = nullptr;
  }
  if (s_->ctx) {
    SSL_CTX_free(s_->ctx);
    s_->ctx = nullptr;
  }
  if (s_->fd >= 0) {
    ::close(s_->fd);
    s_->fd = -1;
  }
}

void FakeConnection::reset() {
  if (s_->fd < 0) return;
  // Lingering with a zero timeout makes the close below send a TCP reset in place of an orderly
  // end, so it must be set first.
  linger hard{1, 0};
  ::setsockopt(s_->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// Ends only the sending direction: the client reads end of stream, while the script can still
// receive what it sends.
void FakeConnection::shutdownWrite() {
  if (s_->fd >= 0) ::shutdown(s_->fd, SHUT_WR);
}

// FakeServer -------------------------------------------------------------------------------

struct FakeServer::State {
  // One script object serves every connection, each on its own thread, so anything the script
  // captures must cope with concurrent calls.
  Script script;
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;
  // Guards `scripts` and `finished`, which the acceptor, the script threads and the test's thread
  // all use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> scripts;
  int finished = 0;
  std::atomic<bool> stopping{false};
};

FakeServer::FakeServer(Script script) : s_(std::make_shared<State>()) {
  s_->script = std::move(script);
  s_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which is read back below. Test processes running side
  // by side therefore do not collide.
  addr.sin_port = 0;
  if (::bind(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listenFd, 4096) != 0)
    // A loaded machine's other connections can use up the ephemeral ports: say so.
    throw std::runtime_error(std::string("fake server: cannot listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s_->port = ntohs(addr.sin_port);

  // The threads capture the shared state and not `this`, so it lives for as long as any of them
  // still uses it.
  auto state = s_;
  s_->acceptor = std::thread([state] {
    for (;;) {
      int fd = ::accept(state->listenFd, nullptr, nullptr);
      if (fd < 0) {
        // accept() fails either because the destructor shut the listener, which sets `stopping`
        // beforehand, or for a passing reason, after which the loop carries on.
        if (state->stopping) return;
        continue;
      }
      // Small scripted writes go out at once and do not wait for earlier ones to be acknowledged.
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard lock(state->mutex);
      state->scripts.emplace_back([state, fd] {
        {
          // The inner block closes the connection before the script is counted as finished, so
          // after waitScripts returns true the counted connections are closed.
          FakeConnection conn(fd);
          state->script(conn);
        }
        std::lock_guard inner(state->mutex);
        ++state->finished;
        state->changed.notify_all();
      });
    }
  });
}

// The order matters. `stopping` is set before the shutdown that wakes accept(), so the acceptor
// exits and does not retry. Joining it first means no further script threads can appear. The
// destructor then waits for every script, so each must come to an end by itself.
FakeServer::~FakeServer() {
  s_->stopping = true;
  ::shutdown(s_->listenFd, SHUT_RDWR);
  ::close(s_->listenFd);
  s_->acceptor.join();
  std::vector<std::thread> scripts;
  {
    std::lock_guard lock(s_->mutex);
    // The threads are taken out under the lock but joined without it, because a finishing script
    // needs the same mutex to count itself.
    scripts.swap(s_->scripts);
  }
  for (auto& t : scripts) t.join();
}

int FakeServer::port() const {
  return s_->port;
}

std::string FakeServer::address() const {
  return "127.0.0.1:" + std::to_string(s_->port);
}

// `count` is the total since the server started, not since the last call: once two scripts have
// finished, waiting for 2 returns at once. Returns false on timeout.
bool FakeServer::waitScripts(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, timeout, [&] { return s_->finished >= count; });
}

// Plays a login without STARTTLS up to the client's bind request and returns the text inside its
// auth element, or "" if no complete one came. The bind request is read but left unanswered, so
// the caller can reply with scriptedBindAnswer or do something else.
std::string scriptedLoginToBind(FakeConnection& c) {
  const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='127.0.0.1' "
      "version='1.0'>";
  c.readUntil("version='1.0'>");
  c.send(header +
         "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
         "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
  const std::string auth = c.readUntil("</auth>");
  const auto open = auth.find("\">");
  if (open == std::string::npos || !auth.ends_with("</auth>")) return "";
  c.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  // After a successful login the client opens a new stream, so its header is awaited a second time
  // before the bind feature is offered.
  c.readUntil("version='1.0'>");
  c.send(header +
         "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>");
  c.readUntil("</iq>");
  // The 9 is the 2 characters of the tag's end plus the 7 of the closing tag. For <auth
  // a="b">QQ==</auth>, `open` is 10 and the size 23, so 4 characters from position 12 give QQ==.
  return auth.substr(open + 2, auth.size() - open - 9);
}

// The answer carries the fixed id 1, so it fits only a client whose bind request used that id.
// `jid` is inserted unescaped and must already be valid XML text.
void scriptedBindAnswer(FakeConnection& c, std::string_view jid) {
  c.send("<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" +
         std::string(jid) + "</jid></bind></iq>");
}

}  // namespace fleet::test
