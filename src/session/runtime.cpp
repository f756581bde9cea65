// The session runtime: the receive task with its dispatch of inbound items, acknowledgement
// answers, stream errors and the server's stream end; the keepalive task; the drain task of
// a failed establishment; and sends.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "session/inbound.h"
#include "session/session_impl.h"
#include "stanzas/codec.h"

namespace fleet::session {
namespace {

constexpr std::string_view kStreamEnd = "</stream:stream>";
// The blocks of one batch beyond which it is written out before it takes more: small enough
// that a batch (this and one more block) fits into an empty pipe of the default 64 KiB, which
// the output writer then hands it to whole.
constexpr std::size_t kBatchBytes = 32u << 10;
// One buffer for every keepalive: a TLS write that must be retried is given the same one.
constexpr std::string_view kKeepalive = "\n";

// The bounds of a session's unfinished work, and the marks below which a held receive task
// goes on. Every dispatched item counts until its handler ends, a message waiting out its
// reply delay included: such a message holds little (its stanza, a timer and the handler's
// frame, about 1 KiB), so 2,048 of them stay small while a burst of 1,000 messages to one
// unit passes untouched. The byte bounds keep large elements (up to 1 MiB each) and
// replies to a server that does not read from adding up.
constexpr std::uint32_t kMaxPendingItems = 2048;
constexpr std::uint32_t kResumePendingItems = 1024;
constexpr std::size_t kMaxPendingItemBytes = 8u << 20;
constexpr std::size_t kResumePendingItemBytes = 4u << 20;
constexpr std::size_t kMaxWriteBacklog = 1u << 20;
constexpr std::size_t kResumeWriteBacklog = 256u << 10;

using asio::use_awaitable;
using asio::experimental::as_tuple;

}  // namespace

void SessionImpl::report(const Error& err) {
  if (onError_) onError_(err);
}

void SessionImpl::giveStopSignal() {
  stopped_ = true;
  cancel();
}

bool SessionImpl::overloaded() const {
  return pendingItems_ > kMaxPendingItems || pendingItemBytes_ > kMaxPendingItemBytes ||
         writeBacklog_ > kMaxWriteBacklog;
}

// A dispatched item or a write has finished: a held receive task goes on once the session's
// unfinished work is down to the low-water marks.
void SessionImpl::workDone() {
  if (!receiveHeld_) return;
  if (pendingItems_ > kResumePendingItems || pendingItemBytes_ > kResumePendingItemBytes ||
      writeBacklog_ > kResumeWriteBacklog)
    return;
  receiveHeld_ = false;
  resumeReceive(shared_from_this());
}

void SessionImpl::startRuntime() {
  auto self = shared_from_this();
  stopped_ = false;
  nextTick_ = Clock::now() + settings_.KeepaliveInterval;
  inbound_ = 0;
  armKeepalive(self);
  resumeReceive(std::move(self));
}

asio::awaitable<Error> SessionImpl::closingSequence() {
  closing_ = true;
  co_await conn_->write(kStreamEnd);
  co_await closeHandOver_.take(settings_.ConnectTimeout);
  co_return conn_->close();
}

asio::awaitable<void> SessionImpl::closeAtOnce() {
  if (closing_ || conn_->closed()) co_return;
  closing_ = true;
  co_await conn_->write(kStreamEnd);
  conn_->close();
}

void SessionImpl::closeSession(stats::Reason reason) {
  asio::dispatch(executor_, [self = shared_from_this(), reason]() mutable {
    if (!self->live_) return;
    auto* session = self.get();
    session->countEnd(reason, "the session's lifetime ran out");
    asio::co_spawn(session->executor_, session->closeByRequest(std::move(self)), asio::detached);
  });
}

// The keepalive stops; the receive task reads on until the server's closing tag, which it
// hands to the closing sequence here.
asio::awaitable<void> SessionImpl::closeByRequest(std::shared_ptr<SessionImpl> /*self*/) {
  stopped_ = true;
  cancel();
  co_await closingSequence();
}

// The receive task. It reads and hands on what has arrived, then parks on the socket's
// readiness with no frame of its own; the few steps that must wait (answering an
// acknowledgement request, ending the stream after a stream error, the close hand-over of
// the server's stream end) run as a coroutine that resumes the reading afterwards.
void SessionImpl::receiveSome(std::shared_ptr<SessionImpl> self) {
  for (;;) {
    // Too much unfinished work: hold, with no frame, until workDone lets the task go on.
    if (overloaded()) {
      receiveHeld_ = true;
      return;
    }
    if (!reader_->hasToken()) {
      // While the traffic log cannot keep up with its reader, reading pauses: the server's
      // bytes wait in the socket rather than in memory.
      if (settings_.TrafficLog && settings_.TrafficLog->full()) {
        asio::co_spawn(executor_, awaitLogRoom(std::move(self)), asio::detached);
        return;
      }
      if (!conn_->readOnce(*reader_)) return parkReceive(std::move(self));
      continue;
    }
    const Next next = takeItem(self);
    if (next == Next::Read) continue;
    if (next == Next::End) return giveStopSignal();
    asio::co_spawn(executor_, receiveStep(std::move(self), next), asio::detached);
    return;
  }
}

// Reading goes on from a handler of its own, never nested in the coroutine that asks for it.
void SessionImpl::resumeReceive(std::shared_ptr<SessionImpl> self) {
  asio::post(executor_, [self = std::move(self)]() mutable {
    auto* session = self.get();
    session->receiveSome(std::move(self));
  });
}

void SessionImpl::parkReceive(std::shared_ptr<SessionImpl> self) {
  // A failed or cancelled wait needs no handling of its own: the next read reports it.
  conn_->awaitReadable(ReadyHandler{[](std::shared_ptr<void>& target, const asio::error_code&) {
                                      auto held =
                                          std::static_pointer_cast<SessionImpl>(std::move(target));
                                      auto* session = held.get();
                                      session->receiveSome(std::move(held));
                                    },
                                    std::move(self)});
}

asio::awaitable<void> SessionImpl::awaitLogRoom(std::shared_ptr<SessionImpl> self) {
  co_await settings_.TrafficLog->room();
  resumeReceive(std::move(self));
}

asio::awaitable<void> SessionImpl::receiveStep(std::shared_ptr<SessionImpl> self, Next next) {
  if (next == Next::Answer) {
    const bool answered = co_await answerAck(inbound_);
    if (!answered) {
      conn_->close();
      giveStopSignal();
      co_return;
    }
  } else if (next == Next::StreamError) {
    if (settings_.CloseOnEnd) {
      // The server has ended the stream: answered at once, and nothing more is read.
      co_await closeAtOnce();
      giveStopSignal();
      co_return;
    }
    // Only this task passes the server's closing tag on, so this wait runs its course.
    co_await closingSequence();
  } else if (next == Next::StreamEnd) {
    co_await serverEnded();
    giveStopSignal();
    co_return;
  }
  resumeReceive(std::move(self));
}

SessionImpl::Next SessionImpl::takeItem(std::shared_ptr<SessionImpl>& self) {
  Inbound in = classifyInbound(reader_->take(), inbound_);
  Next next = Next::Read;
  switch (in.kind) {
    case Inbound::Kind::Skip:
      return Next::Read;
    case Inbound::Kind::ReadFailure: {
      // A connection that the tool closed itself has nothing left to report.
      if (settings_.CloseOnEnd && closing_ && conn_->closed()) return Next::End;
      const Error err(std::move(in.text));
      report(err);
      countEnd(stats::Reason::ReadFailure, err.text());
      setState(ConnectionState::Disconnected);
      // Nobody reads the stream any more: the connection goes too (closing one that is
      // already closed only fails).
      conn_->close();
      return Next::End;
    }
    case Inbound::Kind::StreamEnd:
      countEnd(stats::Reason::StreamEnd, "the server ended its stream");
      return Next::StreamEnd;
    case Inbound::Kind::StreamError: {
      setState(ConnectionState::StreamError);
      const Error streamError(std::move(in.text));
      report(streamError);
      countEnd(stats::Reason::StreamError, streamError.text());
      next = Next::StreamError;
      break;
    }
    case Inbound::Kind::AnswerAck:
      next = Next::Answer;
      break;
    case Inbound::Kind::Dispatch:
      break;
  }
  // The item goes to the router at once; what this task still has to do for it (answer an
  // acknowledgement request, end the stream after a stream error) follows.
  const std::size_t wireBytes = in.wireBytes;
  ++pendingItems_;
  pendingItemBytes_ += wireBytes;
  asio::co_spawn(executor_, router_.dispatch(self, std::move(in.item)),
                 [self, wireBytes](const std::exception_ptr&) {
                   --self->pendingItems_;
                   self->pendingItemBytes_ -= wireBytes;
                   self->workDone();
                 });
  return next;
}

asio::awaitable<bool> SessionImpl::answerAck(std::uint64_t h) {
  Error err = co_await conn_->write(stanzas::serialize(stanzas::SmAnswer{h}));
  if (err) {
    report(err);
    countEnd(stats::Reason::WriteFailure, err.text());
  }
  co_return !err;
}

asio::awaitable<void> SessionImpl::serverEnded() {
  // The server ended its stream: wait for a closing sequence to take the report. The wait
  // is bounded by the close wait: when no closing sequence comes for it in that time (the
  // keepalive still succeeds, or it has already ended), the client ends its side of the
  // stream itself and closes the connection. A unit that reconnects answers at once, unless
  // its own closing sequence waits for this very tag.
  if (settings_.CloseOnEnd && !closing_) {
    co_await closeAtOnce();
    co_return;
  }
  const bool taken = co_await closeHandOver_.give(settings_.ConnectTimeout);
  if (!taken) {
    co_await conn_->write(kStreamEnd);
    conn_->close();
  }
  co_return;
}

// The keepalive task: the first tick one interval after the start, then a fixed rate.
// Between ticks it is only an entry in the keepalive wheel of the session's context. A tick
// writes at once from the wheel's handler when the connection is free and takes the line
// feed whole, the common case; otherwise it runs keepaliveTick.
void SessionImpl::armKeepalive(std::shared_ptr<SessionImpl> self) {
  if (stopped_) return;
  schedule(executor_, nextTick_, std::move(self));
}

void SessionImpl::keepaliveDue() {
  asio::dispatch(executor_, [self = shared_from_this()]() mutable {
    if (self->stopped_) return;
    auto* session = self.get();
    auto attempt = session->conn_->tryWrite(kKeepalive);
    if (attempt.outcome() == Connection::PartialWrite::Outcome::Done)
      return session->keepaliveWritten(std::move(self));
    asio::co_spawn(session->executor_, session->keepaliveTick(std::move(self), std::move(attempt)),
                   asio::detached);
  });
}

asio::awaitable<void> SessionImpl::keepaliveTick(std::shared_ptr<SessionImpl> self,
                                                 Connection::PartialWrite attempt) {
  // Outside the traffic log.
  if (Error err = co_await attempt.finish(kKeepalive); err) {
    // The keepalive ends here, without a report.
    countEnd(stats::Reason::KeepaliveFailure, err.text());
    if (settings_.CloseOnEnd) {
      if (!conn_->closed()) conn_->close();
      co_return;
    }
    co_await closingSequence();
    co_return;
  }
  keepaliveWritten(std::move(self));
}

void SessionImpl::keepaliveWritten(std::shared_ptr<SessionImpl> self) {
  // Ticks missed while the write waited its turn are dropped.
  const auto now = Clock::now();
  do nextTick_ += settings_.KeepaliveInterval;
  while (nextTick_ <= now);
  armKeepalive(std::move(self));
}

asio::awaitable<void> SessionImpl::drainTask(std::shared_ptr<SessionImpl> /*self*/) {
  std::uint64_t dropped = 0;
  for (;;) {
    Inbound in = classifyInbound(co_await nextToken(), dropped);
    if (in.kind == Inbound::Kind::ReadFailure) {
      report(Error(std::move(in.text)));
      setState(ConnectionState::Disconnected);
      co_return;
    }
    if (in.kind == Inbound::Kind::StreamEnd) {
      // A closing sequence that has stopped waiting takes nothing; the drain task then
      // gives up after one close wait of its own.
      co_await closeHandOver_.give(settings_.ConnectTimeout);
      co_return;
    }
  }
}

asio::awaitable<Error> SessionImpl::writeHere(std::shared_ptr<SessionImpl> /*self*/,
                                              std::string bytes) {
  if (!conn_) co_return Error("write: not connected");
  writeBacklog_ += bytes.size();
  Error err = co_await conn_->write(bytes);
  writeBacklog_ -= bytes.size();
  workDone();
  co_return err;
}

asio::awaitable<Error> SessionImpl::send(const stanzas::OutboundStanza& stanza) {
  co_return co_await sendSerialized(stanzas::serialize(stanza));
}

asio::awaitable<Error> SessionImpl::sendSerialized(std::string bytes) {
  auto self = shared_from_this();
  auto current = co_await asio::this_coro::executor;
  // On the session's own context the write begins here; from elsewhere it goes there first.
  if (current == executor_) co_return co_await writeHere(std::move(self), std::move(bytes));
  co_return co_await asio::co_spawn(executor_, writeHere(self, std::move(bytes)),
                                    asio::use_awaitable);
}

// A write begun at once that the connection took only part of: the session, the bytes (which
// stay here, at their address, until the write ends) and the writer's handle.
struct SessionImpl::Unfinished final : PendingWrite::Rest {
  std::shared_ptr<SessionImpl> session;  // last to go: the handle refers to its connection
  std::string bytes;
  Connection::PartialWrite write;
  asio::awaitable<Error> finish() override { co_return co_await session->finishPending(*this); }
};

ClientSession::Immediate SessionImpl::writeNow(std::string& bytes, Error& err, WriteBatch& batch,
                                               PendingWrite& pending) {
  // Without a connection, or while the traffic log is full, the usual write says or waits.
  if (!conn_ || (settings_.TrafficLog && settings_.TrafficLog->full())) return Immediate::Busy;
  Connection::PartialWrite attempt = conn_->tryWrite(bytes);
  switch (attempt.outcome()) {
    case Connection::PartialWrite::Outcome::Done:
      batch.add(settings_.TrafficLog, bytes, true);
      return Immediate::Done;
    case Connection::PartialWrite::Outcome::Failed:
      err = attempt.error();
      batch.add(settings_.TrafficLog, bytes, false);
      return Immediate::Failed;
    case Connection::PartialWrite::Outcome::Pending: {
      auto rest = std::make_unique<Unfinished>();
      rest->session = shared_from_this();
      rest->bytes = std::move(bytes);
      rest->write = std::move(attempt);
      pending = PendingWrite(std::move(rest));
      return Immediate::Pending;
    }
    case Connection::PartialWrite::Outcome::Busy:
      break;
  }
  return Immediate::Busy;
}

asio::awaitable<Error> SessionImpl::finishPending(Unfinished& rest) {
  const std::size_t left = rest.bytes.size() - rest.write.written();
  writeBacklog_ += left;
  Error err = co_await rest.write.finish(rest.bytes);
  writeBacklog_ -= left;
  // As a whole write through the log: a failure to log the block fails the write.
  Error logFailure = conn_->tap().sent(rest.bytes, !err);
  if (!err) err = std::move(logFailure);
  workDone();
  co_return err;
}

asio::awaitable<Error> PendingWrite::finish() {
  if (!rest_) co_return Error{};
  std::unique_ptr<Rest> rest = std::move(rest_);
  co_return co_await rest->finish();
}

void WriteBatch::add(out::Sink* sink, std::string_view bytes, bool written) {
  if (!sink) return;
  if (sink != sink_ || blocks_.size() >= kBatchBytes) {
    flush();
    sink_ = sink;
  }
  const out::TrafficBlock block = out::trafficBlock(out::Traffic::Send, bytes, written);
  for (std::string_view piece : block.view()) blocks_.append(piece);
}

void WriteBatch::flush() {
  if (sink_ && !blocks_.empty()) sink_->write(blocks_);
  blocks_.clear();
}

}  // namespace fleet::session
