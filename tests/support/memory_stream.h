// An in-memory stream pair for session tests, slotted under a session in place of its TCP
// transport: what the session writes, the test takes from the peer end; what the test
// writes on the peer end, the session reads. Either end can close; a fail count makes the
// session end's reads and writes fail with a chosen error after so many operations; a
// capacity makes its writes stop when that many bytes wait for the peer, as a full socket
// does. The peer can switch to TLS (an OpenSSL server over memory buffers, with the test
// authority's certificate): its writes and takes are then the clear text, and pump() moves
// the records. Every call, on either end, is made on the thread that runs the session's
// executor (a test runs a private io_context on its own thread, and so decides when
// anything runs).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "session/stream.h"
#include "session/timeouts.h"
#include "support/fake_server.h"

namespace fleet::test {

class MemoryStream;

// The peer end, and the maker that gives a session its end. One session end per pair.
class MemoryPeer final : public session::TransportMaker {
 public:
  MemoryPeer() : s_(std::make_shared<State>()) {}
  ~MemoryPeer() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryPeer(const MemoryPeer&) = delete;
  MemoryPeer& operator=(const MemoryPeer&) = delete;

  std::unique_ptr<session::Transport> make(const asio::any_io_executor& executor) override;

  // Bytes for the session to read.
  void write(std::string_view bytes) {
    if (!ssl_) return toSession(bytes);
    unsent_.append(bytes);  // written once the handshake lets the server write
    pump();
  }
  // What the session has written since the last take (the clear text, under TLS); makes
  // room for its further writes.
  std::string take() {
    if (ssl_) {
      pump();
      return std::exchange(clear_, std::string());
    }
    std::string out = std::move(s_->toPeer);
    s_->toPeer.clear();
    s_->wakeWriters();
    return out;
  }

  // From now on the peer is the server side of TLS, with `pki`'s certificate: the bytes the
  // session writes next are its client hello.
  void startTls(const TestPki& pki) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    ssl_ = SSL_new(ctx_);
    fromSession_ = BIO_new(BIO_s_mem());
    toSessionBio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, fromSession_, toSessionBio_);
    SSL_set_accept_state(ssl_);
  }
  // Under TLS: hands the session's records to the server side, reads what they carry and
  // hands the server's records to the session. True when it moved anything.
  bool pump() {
    if (!ssl_) return false;
    bool moved = false;
    if (!s_->toPeer.empty()) {
      BIO_write(fromSession_, s_->toPeer.data(), static_cast<int>(s_->toPeer.size()));
      s_->toPeer.clear();
      s_->wakeWriters();
      moved = true;
    }
    char buffer[16384];
    while (!unsent_.empty()) {
      const int n = SSL_write(ssl_, unsent_.data(), static_cast<int>(unsent_.size()));
      if (n <= 0) break;
      unsent_.erase(0, static_cast<std::size_t>(n));
    }
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        clear_.append(buffer, static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) closeNotify_ = true;
      break;
    }
    ERR_clear_error();
    while (BIO_pending(toSessionBio_) > 0) {
      const int n = BIO_read(toSessionBio_, buffer, sizeof buffer);
      if (n <= 0) break;
      toSession(std::string_view(buffer, static_cast<std::size_t>(n)));
      moved = true;
    }
    return moved;
  }
  bool sawCloseNotify() const { return closeNotify_; }
  // The end of the peer's side: the session reads the end of input once it has read the rest.
  void close() {
    s_->peerClosed = true;
    s_->wakeReaders();
  }
  // After `operations` more reads (writes) of the session end, each further one fails with
  // the system error `code` (ECONNRESET, EPIPE, ...).
  void failReadsAfter(std::size_t operations, int code) {
    s_->reads = {operations, code};
    s_->wakeReaders();
  }
  void failWritesAfter(std::size_t operations, int code) {
    s_->writes = {operations, code};
    s_->wakeWriters();
  }
  // At most `bytes` written by the session wait for the peer; its writes stop there.
  void setCapacity(std::size_t bytes) { s_->capacity = bytes; }
  // The session's dial fails with `text` instead of connecting.
  void refuseConnect(std::string text) { s_->connectRefusal = std::move(text); }

  bool connected() const { return s_->connected; }
  bool closedBySession() const { return s_->sessionClosed; }

 private:
  friend class MemoryStream;

  struct State {
    std::string toSession;
    std::string toPeer;
    bool peerClosed = false;
    bool sessionClosed = false;
    bool connected = false;
    // A fail count: the operations left to succeed, and the error of those after them.
    struct FailCount {
      std::optional<std::size_t> left;
      int code = 0;
      bool failing() const { return left && *left == 0; }
      // Counts one operation; true when it fails.
      bool fails() {
        if (!left) return false;
        if (*left == 0) return true;
        --*left;
        return false;
      }
    };
    FailCount reads;
    FailCount writes;
    std::size_t capacity = std::string::npos;
    std::string connectRefusal;
    // The session end's waits: a timer that never expires by itself, cancelled to wake them.
    std::optional<asio::steady_timer> readBell;
    std::optional<asio::steady_timer> writeBell;

    bool readable() const {
      return !toSession.empty() || peerClosed || sessionClosed || reads.failing();
    }
    bool writable() const { return toPeer.size() < capacity || sessionClosed || writes.failing(); }
    void wakeReaders() {
      if (readBell) readBell->cancel();
    }
    void wakeWriters() {
      if (writeBell) writeBell->cancel();
    }
  };

  void toSession(std::string_view bytes) {
    s_->toSession.append(bytes);
    s_->wakeReaders();
  }

  std::shared_ptr<State> s_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* fromSession_ = nullptr;  // owned by ssl_
  BIO* toSessionBio_ = nullptr;
  std::string clear_;
  std::string unsent_;
  bool closeNotify_ = false;
};

// The session end.
class MemoryStream final : public session::Transport {
 public:
  MemoryStream(const asio::any_io_executor& executor, std::shared_ptr<MemoryPeer::State> s)
      : executor_(executor), s_(std::move(s)) {
    s_->readBell.emplace(executor, asio::steady_timer::time_point::max());
    s_->writeBell.emplace(executor, asio::steady_timer::time_point::max());
  }
  ~MemoryStream() override {
    s_->readBell.reset();
    s_->writeBell.reset();
  }

  asio::awaitable<Error> connect(std::string_view, std::chrono::milliseconds,
                                 std::string_view) override {
    if (!s_->connectRefusal.empty()) co_return Error(s_->connectRefusal);
    s_->connected = true;
    co_return Error{};
  }

  session::StreamIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                              std::string& error) override {
    if (s_->sessionClosed) return fail(EBADF, error);
    if (s_->writes.fails()) return fail(s_->writes.code, error);
    written = 0;
    for (std::string_view piece : pieces) {
      const std::size_t room = s_->capacity == std::string::npos
                                   ? piece.size()
                                   : s_->capacity - std::min(s_->capacity, s_->toPeer.size());
      const std::size_t n = std::min(room, piece.size());
      s_->toPeer.append(piece.substr(0, n));
      written += n;
      if (n < piece.size()) break;
    }
    return written > 0 ? session::StreamIo::Done : session::StreamIo::WantWrite;
  }
  using ByteStream::writeSome;

  int failureCode() const override { return code_; }
  std::string label(std::string_view op) const override { return std::string(op) + " memory"; }

  void asyncWait(session::Readiness what, session::ReadyHandler handler) override {
    if (ready(what)) {
      asio::post(executor_, [h = std::move(handler)]() mutable { h({}); });
      return;
    }
    bell(what).async_wait([s = s_, h = std::move(handler)](asio::error_code) mutable {
      h(s->sessionClosed ? asio::error::operation_aborted : asio::error_code{});
    });
  }

  asio::awaitable<asio::error_code> wait(session::Readiness what,
                                         std::chrono::milliseconds limit) override {
    auto s = s_;  // the stream may go while this waits
    if (ready(what)) co_return asio::error_code{};
    if (limit.count() > 0) {
      auto woken = co_await session::opWithTimeLimit(
          bell(what).async_wait(asio::experimental::deferred), limit);
      if (!woken) co_return asio::error::timed_out;
    } else {
      co_await bell(what).async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return s->sessionClosed ? asio::error::operation_aborted : asio::error_code{};
  }

  std::string close() override {
    s_->sessionClosed = true;
    s_->wakeReaders();
    s_->wakeWriters();
    return {};
  }

 protected:
  session::StreamIo readNew(char* buffer, std::size_t size, std::size_t& got,
                            std::string& error) override {
    if (s_->sessionClosed) return fail(EBADF, error);
    if (s_->toSession.empty() && !s_->peerClosed && !s_->reads.failing())
      return session::StreamIo::WantRead;
    if (s_->reads.fails()) return fail(s_->reads.code, error);
    if (s_->toSession.empty()) return session::StreamIo::Closed;
    got = std::min(size, s_->toSession.size());
    std::memcpy(buffer, s_->toSession.data(), got);
    s_->toSession.erase(0, got);
    return session::StreamIo::Done;
  }

 private:
  bool ready(session::Readiness what) const {
    return what == session::Readiness::Read ? s_->readable() : s_->writable();
  }
  asio::steady_timer& bell(session::Readiness what) {
    return what == session::Readiness::Read ? *s_->readBell : *s_->writeBell;
  }
  session::StreamIo fail(int code, std::string& error) {
    code_ = code;
    error = systemReason(code);
    return session::StreamIo::Failed;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<MemoryPeer::State> s_;
  int code_ = 0;
};

inline std::unique_ptr<session::Transport> MemoryPeer::make(const asio::any_io_executor& executor) {
  return std::make_unique<MemoryStream>(executor, s_);
}

}  // namespace fleet::test
