// The byte streams a session's connection is stacked from, bottom to top: a transport (the
// TCP socket, or in tests an in-memory stream) that dials and waits for readiness; over it
// the clear stream or a TLS engine, which reaches the bytes only through the layer below;
// the traffic-log tap over whichever is current. Every layer is non-blocking: a call does
// what it can now and says what it needs next. Only the transport waits.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::session {

enum class StreamIo {
  Done,       // the call did its work (or part of a write: see `written`)
  WantRead,   // wait until the transport is readable, then call again
  WantWrite,  // wait until the transport is writable, then call again
  Closed,     // the peer ended its side (close-notify, or the end of the TCP input)
  Failed,     // `error` holds the failure's reason (the connection adds what failed where)
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `size` bytes into `buffer`; on Done `got` is 1 or more.
  virtual StreamIo readSome(char* buffer, std::size_t size, std::size_t& got,
                            std::string& error) = 0;

  // Writes from `pieces`, in order; on Done `written` says how many bytes were taken in all
  // (1 or more). After WantRead / WantWrite the caller gives the very same remaining bytes
  // again (a TLS engine holds on to the record it has begun).
  virtual StreamIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                             std::string& error) = 0;
  StreamIo writeSome(std::string_view bytes, std::size_t& written, std::string& error) {
    return writeSome(std::span<const std::string_view>(&bytes, 1), written, error);
  }

  // The system error (errno) behind the latest Failed, when there was one; else 0.
  virtual int failureCode() const { return 0; }

  // The words that start a failure's text for `op` ("read", "write", "close"): the
  // transport's, e.g. "read tcp 127.0.0.1:40000->127.0.0.1:5222".
  virtual std::string label(std::string_view op) const = 0;
};

// What a transport waits for.
enum class Readiness : std::uint8_t { Read, Write };

// The completion of a readiness wait that holds no coroutine: `run` is called with `target`
// (which the wait keeps alive until then) and the wait's outcome.
struct ReadyHandler {
  void (*run)(std::shared_ptr<void>& target, const asio::error_code& ec) = nullptr;
  std::shared_ptr<void> target;
  void operator()(const asio::error_code& ec) { run(target, ec); }
};

// The lowest layer: dials, reads and writes without waiting, and waits for readiness.
// Bytes given back with unread() are read again before anything new: that is how the bytes
// that came behind the server's proceed reach the TLS handshake, whichever engine runs it.
class Transport : public ByteStream {
 public:
  // Resolves `address` (host:port, [v6]:port) and connects, all within `timeout`. A
  // non-empty `source` (an IP address) is bound first, with the port left to the connect.
  virtual asio::awaitable<Error> connect(std::string_view address,
                                         std::chrono::milliseconds timeout,
                                         std::string_view source) = 0;

  StreamIo readSome(char* buffer, std::size_t size, std::size_t& got, std::string& error) final;
  void unread(std::string_view bytes) {
    replay_ = bytes.empty() ? nullptr : std::make_unique<Replay>(std::string(bytes));
  }

  // Calls `handler` once the transport is ready for `what`, or the wait failed (a close
  // cancels it). Nothing else is held while it waits.
  virtual void asyncWait(Readiness what, ReadyHandler handler) = 0;
  // The same from a coroutine. With a non-zero `limit` the wait ends after that long with
  // asio::error::timed_out.
  virtual asio::awaitable<asio::error_code> wait(Readiness what,
                                                 std::chrono::milliseconds limit) = 0;

  // Ends the connection at once; the text of a failure, or empty.
  virtual std::string close() = 0;

  // Bounds how long written bytes may stay unacknowledged (TCP_USER_TIMEOUT), where the
  // transport has such a bound.
  virtual void setUserTimeout(std::chrono::milliseconds limit) { (void)limit; }

 protected:
  virtual StreamIo readNew(char* buffer, std::size_t size, std::size_t& got,
                           std::string& error) = 0;

 private:
  // Held only from a STARTTLS until the handshake has read them.
  struct Replay {
    std::string bytes;
    std::size_t at = 0;
  };
  std::unique_ptr<Replay> replay_;
};

// Makes the transport of each new connection; null where a session dials TCP.
class TransportMaker {
 public:
  virtual ~TransportMaker() = default;
  virtual std::unique_ptr<Transport> make(const asio::any_io_executor& executor) = 0;
};

}  // namespace fleet::session
