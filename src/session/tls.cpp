// OpenSSL helpers of the stream connection: the BIO over the non-blocking socket, failure
// texts from OpenSSL's error queue, and certificate name checks.
#include "session/tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "session/session.h"

namespace fleet::session {
namespace {

// OpenSSL's own exit handler frees its global and per-thread state while the I/O threads may
// still be inside a TLS call or ending; the process's state goes with the process instead.
[[maybe_unused]] const bool kLibraryKeptToExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Returns what send returned, with the retry flag set only when the socket's buffer is full.
// OpenSSL reads that flag to report a wanted write; any other error leaves it clear and counts as
// a failed call, with errno still holding the reason.
int writeSocket(BIO* b, int fd, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int readSocket(BIO* b, int fd, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  // A recv of 0 means the peer ended its side. The flag keeps that for bioCtrl, which OpenSSL asks
  // in order to tell an end of input from an error.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// The plain socket BIO: its data is the descriptor.
int fdOf(BIO* b) {
  // The descriptor is stored in the pointer's own value, so there is nothing to dereference or
  // free.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int bioWrite(BIO* b, const char* data, int len) {
  return writeSocket(b, fdOf(b), data, len);
}

int bioRead(BIO* b, char* data, int len) {
  return readSocket(b, fdOf(b), data, len);
}

// The socket BIO with bytes to hand out before the socket's own: its data is an Early.
struct Early {
  int fd;
  std::string bytes;
  std::size_t at = 0;
};

int earlyWrite(BIO* b, const char* data, int len) {
  return writeSocket(b, static_cast<Early*>(BIO_get_data(b))->fd, data, len);
}

// Serves the early bytes first and never mixes them with socket bytes in one call. With 5 early
// bytes and len 3, the reads return 3, then 2, and the third goes to the socket.
int earlyRead(BIO* b, char* data, int len) {
  auto* e = static_cast<Early*>(BIO_get_data(b));
  if (e->at == e->bytes.size()) return readSocket(b, e->fd, data, len);
  BIO_clear_retry_flags(b);
  const std::size_t n = std::min(e->bytes.size() - e->at, static_cast<std::size_t>(len));
  std::memcpy(data, e->bytes.data() + e->at, n);
  e->at += n;
  if (e->at == e->bytes.size()) {
    // Handed out: the session holds none of them for the rest of its life.
    std::string().swap(e->bytes);
    // Must be reset together with the emptied string: the test at the top compares the two, and an
    // old offset of 5 against size 0 would make the subtraction wrap around.
    e->at = 0;
  }
  return static_cast<int>(n);
}

// Frees the Early that newSocketBio allocated; the descriptor in it is left open.
int earlyDestroy(BIO* b) {
  delete static_cast<Early*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

long bioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    // Nothing is buffered here, so a flush has succeeded already. The handshake flushes its BIO
    // and would take 0 for a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO not marked as initialised. The data pointer is set
  // afterwards, by newSocketBio.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* newMethod(const char* name, int (*write)(BIO*, const char*, int),
                      int (*read)(BIO*, char*, int), int (*destroy)(BIO*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_write(m, write);
  BIO_meth_set_read(m, read);
  BIO_meth_set_ctrl(m, bioCtrl);
  BIO_meth_set_create(m, bioCreate);
  if (destroy) BIO_meth_set_destroy(m, destroy);
  return m;
}

// Built once, on first use, and never freed, since every BIO made from it keeps pointing to it.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = newMethod("fleet socket", bioWrite, bioRead, nullptr);
  return method;
}

const BIO_METHOD* earlySocketMethod() {
  static BIO_METHOD* method =
      newMethod("fleet socket, early bytes", earlyWrite, earlyRead, earlyDestroy);
  return method;
}

// Returns the oldest queued error, usually the root cause, and drops the rest so that they can't
// be blamed on a later call. Empty when nothing was queued.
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

Result<std::shared_ptr<ssl_ctx_st>> newContext(const char* caFile) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error("tls: cannot create a context: " + drainErrors());
  // From here on the early return below frees the context too.
  std::shared_ptr<ssl_ctx_st> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Idle connections hold no read or write buffer.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // A peer that drops TCP without close-notify ends the input like any other end of input.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  const int loaded = caFile ? SSL_CTX_load_verify_locations(raw, caFile, nullptr)
                            : SSL_CTX_set_default_verify_paths(raw);
  if (loaded != 1) return Error("tls: cannot load the trust roots: " + drainErrors());
  return ctx;
}

}  // namespace

namespace tls {

// `early` is copied, so the view need only last for this call. Returns null when OpenSSL can't
// allocate the BIO.
BIO* newSocketBio(int fd, std::string_view early) {
  if (!early.empty()) {
    BIO* b = BIO_new(earlySocketMethod());
    if (b) BIO_set_data(b, new Early{fd, std::string(early)});
    return b;
  }
  BIO* b = BIO_new(socketMethod());
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return b;
}

std::string errorText(const SSL* ssl, int sslError) {
  // Saved first, because the OpenSSL calls below may overwrite errno.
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
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string checkPeer(const SSL* ssl, const std::string& name) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  // A borrowed pointer, not to be freed. The check for null is needed because the verification
  // result is also X509_V_OK when no certificate came.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "tls: the server sent no certificate";
  // Both checks return 1 only for a match; 0 and negative errors are refused alike. The flag
  // rejects a wildcard within a label, such as w*.example.com, while *.example.com still matches.
  int ok = isIpLiteral(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                             : X509_check_host(cert, name.data(), name.size(),
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (ok != 1) return "x509: certificate is not valid for " + name;
  return {};
}

}  // namespace tls

Result<std::shared_ptr<ssl_ctx_st>> systemTlsContext() {
  static std::mutex mutex;
  static std::shared_ptr<ssl_ctx_st> shared;
  // Held while the context is built, so simultaneous first callers end up sharing one.
  std::lock_guard lock(mutex);
  if (shared) return shared;
  auto made = newContext(nullptr);
  // Only a success is kept; after a failure the next call tries again.
  if (made) shared = made.value();
  return made;
}

// The pointer passed is never null, so an empty path is still tried as a file and doesn't select
// the default roots.
Result<std::shared_ptr<ssl_ctx_st>> makeTlsContext(const std::string& caFile) {
  return newContext(caFile.c_str());
}

}  // namespace fleet::session
