// How a wait of a session is bounded: the operation raced against a timer. Whichever
// completes first wins and the other is cancelled; the race returns once both have ended.
// A coroutine (the dial) races with Asio's awaitable operators, `op || timer`, which runs
// each side as a coroutine of its own. A single asynchronous operation (a wait for the
// socket, a channel's send or receive) races in the parallel group that `||` is made of,
// without those coroutine frames: that is the cheap form for the waits of every login.
// Waits with no limit, above all the idle receive path, take no race at all.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "session/channel.h"

namespace fleet::session {

// The result of the coroutine `op`, or nothing when `limit` passed first (and `op` was
// cancelled).
template <class T>
asio::awaitable<std::optional<T>> withTimeLimit(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

// The error code that the operation `op` (made with asio::experimental::deferred, its
// completion's first value an error code) completed with, or nothing when `limit` passed
// first (and `op` was cancelled).
template <class Deferred>
asio::awaitable<std::optional<asio::error_code>> opWithTimeLimit(
    Deferred op, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = co_await asio::experimental::make_parallel_group(
                  std::move(op), timer.async_wait(asio::experimental::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(done)[0] != 0) co_return std::nullopt;
  co_return std::get<1>(done);
}

// An unbuffered hand-over point: a give completes only together with a take. Both sides
// wait at most their own time limit (zero: only a side already waiting is met); waiting
// takers are served in the order they came. All calls come from the one thread that runs
// the executor it was made with.
class HandOver {
 public:
  explicit HandOver(const asio::any_io_executor& executor) : channel_(executor, 0) {}

  // True when a taker took it within `limit`.
  asio::awaitable<bool> give(std::chrono::steady_clock::duration limit) {
    if (channel_.try_send(asio::error_code{}, true)) co_return true;
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto sent = co_await withTimeLimit(
        channel_.async_send(asio::error_code{}, true,
                            asio::experimental::as_tuple(asio::use_awaitable)),
        limit);
    co_return sent && !std::get<0>(*sent);
  }

  // True when a giver gave within `limit`.
  asio::awaitable<bool> take(std::chrono::steady_clock::duration limit) {
    if (channel_.try_receive([](asio::error_code, bool) {})) co_return true;
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto taken =
        co_await opWithTimeLimit(channel_.async_receive(asio::experimental::deferred), limit);
    co_return taken && !*taken;
  }

 private:
  Channel channel_;
};

}  // namespace fleet::session
