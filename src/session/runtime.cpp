// GCC 12 misreads the sized operator delete of Asio's coroutine frames as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "session/session_impl.h"
#include "stanzas/codec.h"

namespace fleet::session {
namespace {

constexpr std::string_view kStreamEnd = "</stream:stream>";

}  // namespace

void SessionImpl::report(const Error& err) {
  if (onError_) onError_(err);
}

void SessionImpl::giveStopSignal() {
  stopped_ = true;
  if (keepaliveTimer_) keepaliveTimer_->cancel();
}

void SessionImpl::startRuntime() {
  auto self = shared_from_this();
  stopped_ = false;
  asio::co_spawn(strand_, keepaliveTask(self), asio::detached);
  asio::co_spawn(strand_, receiveTask(self), asio::detached);
}

asio::awaitable<Error> SessionImpl::closingSequence() {
  co_await conn_->write(kStreamEnd);
  co_await closeHandOver_.take(strand_, settings_.ConnectTimeout);
  co_return conn_->close();
}

asio::awaitable<void> SessionImpl::onStreamError(const stanzas::XmlNode& error) {
  setState(ConnectionState::StreamError);
  // The condition: the last child other than the descriptive text.
  std::string condition;
  for (const auto& c : error.children)
    if (!(c.name == "text" && c.ns == stanzas::kStreamErrorNs)) condition = c.name;
  report(Error("stream error: " + condition));
  // Only this task passes the server's closing tag on, so this wait always runs its course.
  co_await closingSequence();
}

asio::awaitable<void> SessionImpl::receiveTask(std::shared_ptr<SessionImpl> self) {
  std::uint64_t inbound = 0;
  for (;;) {
    auto item = co_await readItem();
    if (!item) {
      report(item.error());
      setState(ConnectionState::Disconnected);
      giveStopSignal();
      co_return;
    }
    switch (item->kind) {
      case ItemKind::StreamEnd: {
        // The server ended its stream: wait for a closing sequence to take the report.
        // The wait is bounded by the close wait: when no closing sequence comes for it in
        // that time (the keepalive still succeeds, or it has already ended), the client
        // ends its side of the stream itself and closes the connection.
        const bool taken = co_await closeHandOver_.give(strand_, settings_.ConnectTimeout);
        if (!taken) {
          co_await conn_->write(kStreamEnd);
          conn_->close();
        }
        giveStopSignal();
        co_return;
      }
      case ItemKind::StreamManagement:
        if (item->name() == "r") {
          Error err = co_await writeOnStrand(self, stanzas::serialize(stanzas::SmAnswer{inbound}));
          if (err) {
            report(err);
            giveStopSignal();
            co_return;
          }
          break;
        }
        ++inbound;
        break;
      case ItemKind::StreamError:
        co_await onStreamError(std::get<stanzas::XmlNode>(item->value));
        break;
      default:
        ++inbound;
        break;
    }
    asio::co_spawn(strand_, router_.dispatch(self, std::move(item->value)), asio::detached);
  }
}

asio::awaitable<void> SessionImpl::keepaliveTask(std::shared_ptr<SessionImpl> /*self*/) {
  const auto interval = settings_.KeepaliveInterval;
  asio::steady_timer timer(strand_);
  keepaliveTimer_ = &timer;
  auto next = Clock::now() + interval;
  while (!stopped_) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (Clock::now() < next) continue;  // woken early: not a tick
    if (Error err = co_await conn_->writeUnlogged("\n"); err) {
      keepaliveTimer_ = nullptr;
      co_await closingSequence();
      co_return;
    }
    // A fixed-rate schedule: ticks missed while a write was held up are dropped.
    const auto now = Clock::now();
    do next += interval;
    while (next <= now);
  }
  keepaliveTimer_ = nullptr;
}

asio::awaitable<void> SessionImpl::drainTask(std::shared_ptr<SessionImpl> /*self*/) {
  for (;;) {
    auto item = co_await readItem();
    if (!item) {
      report(item.error());
      setState(ConnectionState::Disconnected);
      co_return;
    }
    if (item->kind == ItemKind::StreamEnd) {
      // A closing sequence that has stopped waiting takes nothing; the drain task then
      // gives up after one close wait of its own.
      co_await closeHandOver_.give(strand_, settings_.ConnectTimeout);
      co_return;
    }
  }
}

asio::awaitable<Error> SessionImpl::writeOnStrand(std::shared_ptr<SessionImpl> /*self*/,
                                                  std::string bytes) {
  if (!conn_) co_return Error("write: not connected");
  co_return co_await conn_->write(bytes);
}

asio::awaitable<Error> SessionImpl::send(const stanzas::OutboundStanza& stanza) {
  std::string bytes = stanzas::serialize(stanza);
  auto self = shared_from_this();
  auto current = co_await asio::this_coro::executor;
  if (const auto* s = current.target<Strand>(); s && *s == strand_)
    co_return co_await writeOnStrand(std::move(self), std::move(bytes));
  co_return co_await asio::co_spawn(strand_, writeOnStrand(self, std::move(bytes)),
                                    asio::use_awaitable);
}

}  // namespace fleet::session
