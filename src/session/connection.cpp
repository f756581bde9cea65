// The stream connection: the stack of byte streams (transport, TLS engine, traffic-log tap),
// the writer with its write token, the reads into the session's XML reader, and the
// time-outs of the waits of an establishment.

#include "session/connection.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <utility>

#include "session/tls_engine.h"
#include "session/transport.h"

namespace fleet::session {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// The buffer of one read. A read never suspends while it holds it, so one buffer per I/O
// thread serves every session and an idle session holds none.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  return buffer.get();
}

// Whole seconds, or three significant digits of them.
std::string secondsText(std::chrono::milliseconds duration) {
  char seconds[32];
  const auto ms = duration.count();
  if (ms % 1000 == 0)
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(ms / 1000));
  else
    std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(ms) / 1000.0);
  return seconds;
}

}  // namespace

std::string negotiationTimeoutText(std::chrono::milliseconds idleLimit) {
  return "negotiation timed out: no data from the server for " + secondsText(idleLimit) + " s";
}

std::string establishmentTimeoutText(std::chrono::milliseconds bound) {
  return "negotiation timed out: not established within " + secondsText(bound) + " s";
}

// The traffic-log tap ----------------------------------------------------------------------

StreamIo TrafficTap::readSome(char* buffer, std::size_t size, std::size_t& got,
                              std::string& error) {
  const StreamIo io = lower_->readSome(buffer, size, got, error);
  if (io == StreamIo::Failed) {
    error = lower_->label("read") + ": " + error;
    return io;
  }
  if (io != StreamIo::Done || !log_) return io;
  if (Error copy = log_->write(out::trafficBlock(out::Traffic::Recv, {buffer, got}).view()); copy) {
    error = copy.text();
    return StreamIo::Failed;
  }
  return io;
}

Error TrafficTap::sent(std::string_view shown, bool whole) {
  if (!log_) return Error{};
  Error err = log_->write(out::trafficBlock(out::Traffic::Send, shown, whole).view());
  return whole ? err : Error{};
}

// The connection ---------------------------------------------------------------------------

Connection::Connection(const asio::any_io_executor& executor, out::Sink* trafficLog,
                       std::unique_ptr<Transport> transport)
    : tcp_(executor),
      slotted_(std::move(transport)),
      tap_(slotted_ ? static_cast<ByteStream&>(*slotted_) : tcp_, trafficLog),
      writeToken_(executor, 1) {
  writeToken_.try_send(asio::error_code{}, true);
}

Connection::~Connection() = default;

ByteStream& Connection::current() {
  if (tls_) return *tls_;
  return transport();
}

std::string Connection::timeoutText(std::chrono::milliseconds idleLimit) const {
  return deadlineHit_ ? establishmentTimeoutText(bound_) : negotiationTimeoutText(idleLimit);
}

bool Connection::pastDeadline() const {
  return std::chrono::steady_clock::now() >= deadline_;
}

std::string Connection::closedText(std::string_view op) const {
  return transport().label(op) + ": use of closed network connection";
}

asio::awaitable<Error> Connection::connect(std::string_view address,
                                           std::chrono::milliseconds timeout,
                                           std::string_view source) {
  co_return co_await transport().connect(address, timeout, source);
}

asio::awaitable<asio::error_code> Connection::waitFor(Readiness what,
                                                      std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return co_await transport().wait(what, limit);
  // The deadline, when it comes first, cuts the wait short; when it comes only a little
  // before the idle limit (by an eighth of the deadline's bound at most), the idle limit
  // stands, so that a server silent from the start is told of as silent.
  bool byDeadline = false;
  if (deadline_ != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left + bound_ / 8 < limit) {
      limit = std::max(left, std::chrono::milliseconds(0));
      byDeadline = true;
    }
  }
  if (limit.count() > 0) {
    const asio::error_code ec = co_await transport().wait(what, limit);
    if (ec != asio::error::timed_out) co_return ec;
  }
  timedOut_ = true;
  deadlineHit_ = byDeadline;
  co_return asio::error::timed_out;
}

asio::awaitable<Error> Connection::startTls(TlsContext& context, const std::string& serverName,
                                            const std::string& domain,
                                            std::chrono::milliseconds idleLimit,
                                            std::string_view early,
                                            const ClientCertificate* certificate) {
  if (closed_) co_return Error(closedText("write"));
  // The early bytes are the handshake's alone: a failed one leaves none to be read.
  struct Forget {
    Transport& transport;
    bool done = false;
    ~Forget() {
      if (!done) transport.unread({});
    }
  } forget{transport()};
  transport().unread(early);
  auto made = context.client(transport(), serverName, certificate);
  if (!made) co_return made.error();
  std::unique_ptr<TlsEngine> engine = std::move(made.value());
  for (;;) {
    std::string text;
    const TlsIo io = engine->handshake(text);
    if (io == TlsIo::Done) break;
    if (io == TlsIo::WantRead || io == TlsIo::WantWrite) {
      auto ec =
          co_await waitFor(io == TlsIo::WantRead ? Readiness::Read : Readiness::Write, idleLimit);
      if (!ec) continue;
      if (closed_) co_return Error(closedText("read"));
      if (ec == asio::error::timed_out) co_return Error(timeoutText(idleLimit));
      co_return Error(transport().label("read") + ": " + systemReason(ec));
    }
    co_return Error(text);
  }
  if (std::string problem = engine->checkPeer(domain); !problem.empty()) co_return Error(problem);
  forget.done = true;
  tls_ = std::move(engine);
  tap_.over(*tls_);
  co_return Error{};
}

// The writer -------------------------------------------------------------------------------

Error Connection::writeStep(std::string_view& bytes, Readiness& wait) {
  wait = Readiness::Write;
  std::size_t written = 0;
  std::string text;
  switch (current().writeSome(bytes, written, text)) {
    case StreamIo::Done:
      bytes.remove_prefix(written);
      return Error{};
    case StreamIo::WantRead:
      wait = Readiness::Read;
      return Error{};
    case StreamIo::WantWrite:
      return Error{};
    default:
      return Error(current().label("write") + ": " + text);
  }
}

void Connection::giveToken() {
  writeToken_.try_send(asio::error_code{}, true);
}

Connection::PartialWrite Connection::tryWrite(std::string_view bytes) {
  PartialWrite attempt;
  attempt.conn_ = this;
  if (!writeToken_.try_receive([](asio::error_code, bool) {})) return attempt;  // Busy
  if (closed_) {
    giveToken();
    attempt.outcome_ = PartialWrite::Outcome::Failed;
    attempt.error_ = Error(closedText("write"));
    return attempt;
  }
  Readiness wait = Readiness::Write;
  std::string_view rest = bytes;
  attempt.error_ = writeStep(rest, wait);
  attempt.written_ = bytes.size() - rest.size();
  if (!attempt.error_ && !rest.empty()) {
    attempt.outcome_ = PartialWrite::Outcome::Pending;
    attempt.holds_ = true;
    return attempt;
  }
  giveToken();
  attempt.outcome_ = attempt.error_ ? PartialWrite::Outcome::Failed : PartialWrite::Outcome::Done;
  return attempt;
}

asio::awaitable<Error> Connection::writeRest(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_) co_return Error(closedText("write"));
    Readiness wait = Readiness::Write;
    const std::size_t before = bytes.size();
    if (Error err = writeStep(bytes, wait); err) co_return err;
    if (bytes.size() < before) continue;
    auto ec = co_await transport().wait(wait, std::chrono::milliseconds(0));
    if (closed_) co_return Error(closedText("write"));
    if (ec) co_return Error(transport().label("write") + ": " + systemReason(ec));
  }
  co_return Error{};
}

Connection::PartialWrite::PartialWrite(PartialWrite&& other) noexcept
    : conn_(other.conn_),
      outcome_(other.outcome_),
      holds_(std::exchange(other.holds_, false)),
      written_(other.written_),
      error_(std::move(other.error_)) {}

Connection::PartialWrite& Connection::PartialWrite::operator=(PartialWrite&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    outcome_ = other.outcome_;
    holds_ = std::exchange(other.holds_, false);
    written_ = other.written_;
    error_ = std::move(other.error_);
  }
  return *this;
}

Connection::PartialWrite::~PartialWrite() {
  release();
}

void Connection::PartialWrite::release() {
  if (!holds_) return;
  holds_ = false;
  // Cut part-way: the stream can take nothing more.
  if (outcome_ == Outcome::Pending && !conn_->closed_) conn_->close();
  conn_->giveToken();
}

asio::awaitable<Error> Connection::PartialWrite::finish(std::string_view bytes) {
  switch (outcome_) {
    case Outcome::Done:
      co_return Error{};
    case Outcome::Failed:
      co_return error_;
    case Outcome::Busy:
      // A wait for the token goes through the channel's queue.
      co_await conn_->writeToken_.async_receive(as_tuple(use_awaitable));
      holds_ = true;
      break;
    case Outcome::Pending:
      break;
  }
  // The token goes back, or to the next writer in line, however the write ends.
  Error err = co_await conn_->writeRest(bytes.substr(written_));
  holds_ = false;
  conn_->giveToken();
  outcome_ = err ? Outcome::Failed : Outcome::Done;
  written_ = err ? written_ : bytes.size();
  error_ = err;
  co_return err;
}

asio::awaitable<Error> Connection::write(std::string_view bytes,
                                         std::optional<std::string_view> logged) {
  // While the traffic log cannot keep up with its reader, writers wait for it.
  if (tap_.log() && tap_.log()->full()) co_await tap_.log()->room();
  PartialWrite attempt = tryWrite(bytes);
  Error err;
  if (attempt.outcome() != PartialWrite::Outcome::Done) err = co_await attempt.finish(bytes);
  // The whole block is one entry of the sink, so that no other block comes into it.
  Error logFailure = tap_.sent(logged ? *logged : bytes, !err);
  co_return err ? err : logFailure;
}

// Reading ----------------------------------------------------------------------------------

bool Connection::readOnce(XmlStreamReader& reader) {
  if (closed_) {
    reader.connectionFailed(closedText("read"));
    return true;
  }
  wanted_ = Readiness::Read;
  char* buffer = readBuffer();
  std::size_t got = 0;
  std::string text;
  switch (tap_.readSome(buffer, kReadSize, got, text)) {
    case StreamIo::Done:
      reader.feed(std::string_view(buffer, got));
      return true;
    case StreamIo::Closed:
      reader.endOfInput();
      return true;
    case StreamIo::WantWrite:
      wanted_ = Readiness::Write;
      return false;
    case StreamIo::WantRead:
      return false;
    case StreamIo::Failed:
      reader.connectionFailed(text);
      return true;
  }
  return true;
}

asio::awaitable<void> Connection::readInto(XmlStreamReader& reader,
                                           std::chrono::milliseconds idleLimit) {
  // A server that keeps sending, a byte at a time or a flood that never ends the step,
  // meets the deadline here.
  if (idleLimit.count() > 0 && pastDeadline()) {
    timedOut_ = deadlineHit_ = true;
    reader.connectionFailed(establishmentTimeoutText(bound_));
    co_return;
  }
  while (!readOnce(reader)) {
    auto ec = co_await waitFor(wanted_, idleLimit);
    if (closed_) continue;  // the next read reports it
    if (ec == asio::error::timed_out) {
      reader.connectionFailed(timeoutText(idleLimit));
      co_return;
    }
    if (ec) {
      reader.connectionFailed(transport().label("read") + ": " + systemReason(ec));
      co_return;
    }
  }
}

Error Connection::close() {
  if (closed_) return Error(closedText("close"));
  closed_ = true;
  if (tls_) {
    tls_->shutdown();  // sends close-notify; the peer's answer is not awaited
    tap_.over(transport());
    tls_.reset();
  }
  if (std::string reason = transport().close(); !reason.empty())
    return Error(transport().label("close") + ": " + reason);
  return Error{};
}

}  // namespace fleet::session
