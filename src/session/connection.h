// The stream connection of one session, in layers: the TCP transport (dialled with a
// time-out), the byte stream over it (clear text, or after STARTTLS the TLS engine on the
// same non-blocking socket), the traffic-log tap over whichever stream is current, and the
// write exclusion that keeps whole writes apart. Every operation must be called from the
// one thread that runs the connection's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/output.h"
#include "session/channel.h"
#include "session/memory.h"
#include "session/xml_reader.h"

namespace fleet::session {

class TlsContext;
struct ClientCertificate;
class TlsEngine;
enum class TlsIo;

// The most bytes one read takes from the connection (and one RECV block holds).
inline constexpr std::size_t kReadSize = 32768;

class Connection : public memory::Pooled {
 public:
  Connection(const asio::any_io_executor& executor, out::Sink* trafficLog);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves `address` (host:port, [v6]:port) and connects, all within `timeout`. A
  // non-empty `source` (an IP address) is bound first, with the port left to the connect.
  asio::awaitable<Error> connect(std::string_view address, std::chrono::milliseconds timeout,
                                 std::string_view source = {});

  // The TLS client handshake over the open TCP connection. `serverName` is sent as SNI
  // (unless it is an IP literal) and the certificate must be valid for it; afterwards the
  // certificate is checked once more against `domain`. Each wait for the server is bounded
  // by `idleLimit` (zero: unbounded). `early` are bytes of the connection already read
  // behind the server's proceed: the start of its side of the handshake. On failure the
  // connection stays clear-text TCP.
  asio::awaitable<Error> startTls(TlsContext& context, const std::string& serverName,
                                  const std::string& domain, std::chrono::milliseconds idleLimit,
                                  std::string_view early = {},
                                  const ClientCertificate* certificate = nullptr);
  bool tls() const { return tls_ != nullptr; }

  // One whole write through the traffic log. Once the connection has taken the bytes, their
  // block goes to the log as one entry; a failed write leaves a block of its header alone.
  // `logged`, when given, stands in the block in place of the bytes. A failure to log the
  // block fails the write.
  asio::awaitable<Error> write(std::string_view bytes,
                               std::optional<std::string_view> logged = std::nullopt);
  // One whole write straight to the connection, bypassing the traffic log.
  asio::awaitable<Error> writeUnlogged(std::string_view bytes);

  // The same write begun at once, without a coroutine, when no other write is under way:
  // Done when the connection took all of `bytes`; Failed with `err` set; Busy when another
  // write holds the connection (nothing was written); Pending when only part was taken:
  // the write then holds the connection, and finishWrite(bytes), with `bytes` as left here
  // (TLS must be given the very same buffer again), completes it.
  enum class Immediate { Done, Failed, Busy, Pending };
  Immediate tryWriteUnlogged(std::string_view& bytes, Error& err);
  asio::awaitable<Error> finishWrite(std::string_view bytes);

  // One read from the connection into `reader`, without waiting: true when it read bytes
  // (one RECV block of 1 to kReadSize bytes, one entry of the log), or the input ended or failed
  // (queued in the reader); false when there is nothing yet: wait for `wanted()` on `socket()` and
  // retry. The read buffer is held only during the call.
  bool readOnce(XmlStreamReader& reader);
  asio::socket_base::wait_type wanted() const { return wanted_; }

  // readOnce until it reads, waiting in between. With a non-zero `idleLimit` a wait that
  // sees no data for that long fails with a negotiation time-out.
  asio::awaitable<void> readInto(XmlStreamReader& reader, std::chrono::milliseconds idleLimit);

  using Socket = asio::ip::tcp::socket;
  Socket& socket() { return socket_; }

  // Close-notify (TLS), then the TCP close. Closing a closed connection only fails.
  Error close();
  bool closed() const { return closed_; }

  // True once a wait bounded by an idle limit (in startTls or readInto) ran out: the
  // failure it caused is a time-out.
  bool timedOut() const { return timedOut_; }

  // Bounds the waits that have an idle limit, and the reads of readInto, by `deadline` as
  // well, `bound` after the start: once it has passed, they fail with
  // establishmentTimeoutText(bound), a time-out too. A wait that the deadline would cut
  // short by no more than an eighth of `bound` keeps its idle limit.
  void setDeadline(std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds bound) {
    deadline_ = deadline;
    bound_ = bound;
  }

 private:
  // The byte stream: the only place where bytes meet the socket.
  TlsIo streamRead(char* buffer, std::size_t size, std::size_t& got, std::string& error);
  TlsIo streamWrite(std::string_view bytes, std::size_t& written, std::string& error);

  asio::awaitable<Error> writeLocked(std::string_view bytes);
  // One attempt to write with the write lock held: takes what was written off `bytes`,
  // and sets `wait` to what to wait for before the next attempt.
  Error writeStep(std::string_view& bytes, asio::socket_base::wait_type& wait);
  // Waits for the socket's readiness; with a non-zero `limit` for at most that long
  // (then asio::error::timed_out).
  asio::awaitable<asio::error_code> waitFor(asio::socket_base::wait_type what,
                                            std::chrono::milliseconds limit);
  std::string label(std::string_view op) const;
  // The text of a wait that timed out with `idleLimit`: the idle bound's or the deadline's.
  std::string timeoutText(std::chrono::milliseconds idleLimit) const;
  bool pastDeadline() const;
  std::string closedText(std::string_view op) const;

  Socket socket_;
  asio::socket_base::wait_type wanted_ = asio::socket_base::wait_read;
  out::Sink* log_;
  std::unique_ptr<TlsEngine> tls_;
  // The write exclusion: one token in a channel that holds one. A writer takes it and puts
  // it back; writers that wait for it get it in the order they asked.
  Channel writeToken_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  bool closed_ = false;
  bool timedOut_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds bound_{0};
  bool deadlineHit_ = false;
};

// "negotiation timed out: no data from the server for N s"
std::string negotiationTimeoutText(std::chrono::milliseconds idleLimit);
// "negotiation timed out: not established within N s"
std::string establishmentTimeoutText(std::chrono::milliseconds bound);

}  // namespace fleet::session
