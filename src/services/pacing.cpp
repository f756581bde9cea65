// The pacing timer: one coroutine that starts a series of tasks at their offsets, and the
// offsets of a spread round and of a connect ramp.
#include "services/pacing.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fleet::services {

namespace {

asio::awaitable<void> pace(PaceClock::time_point origin, std::size_t count,
                           std::function<PaceClock::duration(std::size_t)> offset,
                           std::function<void(std::size_t)> start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t k = 0; k < count; ++k) {
    const auto due = origin + offset(k);
    if (due > PaceClock::now()) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    start(k);
  }
}

}  // namespace

void startPaced(asio::any_io_executor executor, PaceClock::time_point origin, std::size_t count,
                std::function<PaceClock::duration(std::size_t)> offset,
                std::function<void(std::size_t)> start) {
  if (count == 0) return;
  asio::co_spawn(executor, pace(origin, count, std::move(offset), std::move(start)),
                 asio::detached);
}

PaceClock::duration spreadOffset(std::size_t k, std::size_t count, PaceClock::duration window) {
  if (count == 0) return {};
  // In floating point: k times a long window need not fit in 64 bits.
  const double share = static_cast<double>(k) / static_cast<double>(count);
  return std::chrono::round<PaceClock::duration>(std::chrono::duration<double, PaceClock::period>(
      share * static_cast<double>(window.count())));
}

PaceClock::duration rateOffset(std::size_t k, double perSecond) {
  return std::chrono::round<PaceClock::duration>(
      std::chrono::duration<double>(static_cast<double>(k) / perSecond));
}

}  // namespace fleet::services
