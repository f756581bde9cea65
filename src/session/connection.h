// The stream connection of one session: the stack of byte streams (the transport, the TLS
// engine over it after STARTTLS, the traffic-log tap over whichever is current), the one
// writer that keeps whole writes apart, and the reads that feed the session's XML reader.
// Every operation must be called from the one thread that runs the connection's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/output.h"
#include "session/channel.h"
#include "session/memory.h"
#include "session/stream.h"
#include "session/transport.h"
#include "session/xml_reader.h"

namespace fleet::session {

class TlsContext;
struct ClientCertificate;
class TlsEngine;

// The most bytes one read takes from the connection (and one RECV block holds).
inline constexpr std::size_t kReadSize = 32768;

// The traffic-log tap: a byte stream over the current one that copies what each read
// returned into a RECV block of the sink. Writes pass through it untouched; the block of a
// whole write is framed by sent(), once the write has ended. Its read failures are the
// connection's texts: what failed where, or the failure to copy the bytes to the log.
class TrafficTap {
 public:
  TrafficTap(ByteStream& lower, out::Sink* log) : lower_(&lower), log_(log) {}
  // After STARTTLS the tap sits over the TLS engine.
  void over(ByteStream& lower) { lower_ = &lower; }
  out::Sink* log() const { return log_; }

  // As ByteStream's (the tap is one to its callers, without a virtual call of its own).
  StreamIo readSome(char* buffer, std::size_t size, std::size_t& got, std::string& error);
  StreamIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                     std::string& error) {
    return lower_->writeSome(pieces, written, error);
  }
  std::string label(std::string_view op) const { return lower_->label(op); }

  // The SEND block of one whole write, `shown` standing for its bytes: the whole block once
  // the connection took them all, its header alone when the write failed. A failure to log
  // the whole block is the write's failure.
  Error sent(std::string_view shown, bool whole);

 private:
  ByteStream* lower_;
  out::Sink* log_;
};

class Connection : public memory::Pooled {
 public:
  // `transport` null: a TCP transport.
  Connection(const asio::any_io_executor& executor, out::Sink* trafficLog,
             std::unique_ptr<Transport> transport = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials the transport: see Transport::connect.
  asio::awaitable<Error> connect(std::string_view address, std::chrono::milliseconds timeout,
                                 std::string_view source = {});

  // The TLS client handshake over the open transport. `serverName` is sent as SNI (unless
  // it is an IP literal) and the certificate must be valid for it; afterwards the
  // certificate is checked once more against `domain`. Each wait for the server is bounded
  // by `idleLimit` (zero: unbounded). `early` are bytes of the connection already read
  // behind the server's proceed: the start of its side of the handshake, read again first.
  // On failure the connection stays clear text.
  asio::awaitable<Error> startTls(TlsContext& context, const std::string& serverName,
                                  const std::string& domain, std::chrono::milliseconds idleLimit,
                                  std::string_view early = {},
                                  const ClientCertificate* certificate = nullptr);
  bool tls() const { return tls_ != nullptr; }

  // The writer. Every write goes through tryWrite: it begins at once, without a coroutine,
  // when no other write holds the connection, and returns a handle of what it began. The
  // handle owns the connection while the write is under way: finish() completes it, and a
  // handle dropped unfinished gives the connection back (closing it, when the write was cut
  // part-way: nothing may follow half a stanza).
  class PartialWrite {
   public:
    enum class Outcome {
      Done,     // the connection took all of the bytes
      Failed,   // error() says why
      Busy,     // another write holds the connection; nothing was written
      Pending,  // only part was taken: the handle holds the connection
    };
    PartialWrite() = default;
    PartialWrite(PartialWrite&& other) noexcept;
    PartialWrite& operator=(PartialWrite&& other) noexcept;
    ~PartialWrite();

    Outcome outcome() const { return outcome_; }
    const Error& error() const { return error_; }
    std::size_t written() const { return written_; }

    // Ends the write: a Busy one waits for its turn and writes all, a Pending one writes
    // the rest. `bytes` are those given to tryWrite (moved elsewhere, perhaps). The handle
    // must not outlive the connection.
    asio::awaitable<Error> finish(std::string_view bytes);

   private:
    friend class Connection;
    void release();

    Connection* conn_ = nullptr;
    Outcome outcome_ = Outcome::Busy;
    bool holds_ = false;  // the write token is this handle's
    std::size_t written_ = 0;
    Error error_;
  };
  PartialWrite tryWrite(std::string_view bytes);

  // One whole write through the traffic log: tryWrite, finish, and then the block (see
  // TrafficTap::sent). `logged`, when given, stands in the block in place of the bytes.
  // While the traffic log cannot keep up with its reader, the write waits for it first.
  asio::awaitable<Error> write(std::string_view bytes,
                               std::optional<std::string_view> logged = std::nullopt);

  TrafficTap& tap() { return tap_; }
  Transport& transport() { return slotted_ ? *slotted_ : static_cast<Transport&>(tcp_); }
  const Transport& transport() const {
    return slotted_ ? *slotted_ : static_cast<const Transport&>(tcp_);
  }

  // One read from the connection into `reader`, without waiting: true when it read bytes
  // (one RECV block of 1 to kReadSize bytes, one entry of the log), or the input ended or
  // failed (queued in the reader); false when there is nothing yet: awaitReadable, then
  // retry. The read buffer is held only during the call.
  bool readOnce(XmlStreamReader& reader);
  // Calls `handler` once the transport is ready for what the last read wanted.
  void awaitReadable(ReadyHandler handler) { transport().asyncWait(wanted_, std::move(handler)); }

  // readOnce until it reads, waiting in between. With a non-zero `idleLimit` a wait that
  // sees no data for that long fails with a negotiation time-out.
  asio::awaitable<void> readInto(XmlStreamReader& reader, std::chrono::milliseconds idleLimit);

  void setUserTimeout(std::chrono::milliseconds limit) { transport().setUserTimeout(limit); }

  // Close-notify (TLS), then the transport's close. Closing a closed connection only fails.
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
  // The stream the writer writes on and the tap reads from: the TLS engine or the transport.
  ByteStream& current();
  // One attempt to write with the write token held: takes what was written off `bytes`,
  // and sets `wait` to what to wait for before the next attempt.
  Error writeStep(std::string_view& bytes, Readiness& wait);
  // The rest of a write whose handle holds the token.
  asio::awaitable<Error> writeRest(std::string_view bytes);
  void giveToken();
  // Waits for the transport's readiness; with a non-zero `limit` for at most that long,
  // cut short by the deadline (then asio::error::timed_out).
  asio::awaitable<asio::error_code> waitFor(Readiness what, std::chrono::milliseconds limit);
  // The text of a wait that timed out with `idleLimit`: the idle bound's or the deadline's.
  std::string timeoutText(std::chrono::milliseconds idleLimit) const;
  bool pastDeadline() const;
  std::string closedText(std::string_view op) const;

  // The transport: the TCP one, or one slotted in at construction.
  TcpTransport tcp_;
  std::unique_ptr<Transport> slotted_;
  std::unique_ptr<TlsEngine> tls_;
  TrafficTap tap_;
  // The write exclusion: one token in a channel that holds one. A writer takes it and puts
  // it back; writers that wait for it get it in the order they asked.
  Channel writeToken_;
  // No deadline: the clock's end.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds bound_{0};
  Readiness wanted_ = Readiness::Read;
  bool closed_ = false;
  bool timedOut_ = false;
  bool deadlineHit_ = false;
};

// "negotiation timed out: no data from the server for N s"
std::string negotiationTimeoutText(std::chrono::milliseconds idleLimit);
// "negotiation timed out: not established within N s"
std::string establishmentTimeoutText(std::chrono::milliseconds bound);

}  // namespace fleet::session
