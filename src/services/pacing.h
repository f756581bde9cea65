// Starting a series of tasks at set times from one timer on the I/O pool: the connect ramp
// and spread presence rounds. One coroutine walks the series, so a paced series costs one
// timer however long it is.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace fleet::services {

using PaceClock = std::chrono::steady_clock;

// Calls start(k) for k = 0 .. count-1, in this order, each once `origin + offset(k)` has
// come, from one coroutine on `executor` that waits on a timer in between; a call whose time
// has already passed is made at once. `offset` must not decrease with k. Returns at once;
// the calls are made on `executor`, so each start should hand its work on, not do it.
void startPaced(asio::any_io_executor executor, PaceClock::time_point origin, std::size_t count,
                std::function<PaceClock::duration(std::size_t)> offset,
                std::function<void(std::size_t)> start);

// The offset of the k-th of `count` tasks spread evenly over `window`: k * window / count,
// so that the first starts at once and the last a share of the window before its end.
PaceClock::duration spreadOffset(std::size_t k, std::size_t count, PaceClock::duration window);

// The offset of the k-th task of a series started `perSecond` a second: k / perSecond s.
PaceClock::duration rateOffset(std::size_t k, double perSecond);

}  // namespace fleet::services
