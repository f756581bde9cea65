// Waiting in tests for something that another thread brings about.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace fleet::test {

// Calls `predicate` every few milliseconds until it returns true (true) or `limit` has
// passed (false); it is called once more at the end of the limit.
template <class Predicate>
bool waitUntil(Predicate&& predicate, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kPoll{5};
  const auto until = Clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, until - now));
  }
}

}  // namespace fleet::test
