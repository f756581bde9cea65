// The timer that paces the connect ramp and spread presence rounds.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "services/pacing.h"

namespace fleet::services {
namespace {

using namespace std::chrono_literals;

// One start as it happened: the position passed to the callback and the time read inside it.
struct Call {
  std::size_t k;
  PaceClock::time_point at;
};

// Runs one paced sequence to its end on its own io_context. run() returns once no work is left, so
// the references both lambdas hold stay valid for every callback.
std::vector<Call> runPaced(PaceClock::time_point origin,
                           const std::vector<PaceClock::duration>& offsets) {
  asio::io_context io;
  std::vector<Call> calls;
  startPaced(
      io.get_executor(), origin, offsets.size(), [&](std::size_t k) { return offsets[k]; },
      [&](std::size_t k) {
        calls.push_back({k, PaceClock::now()});
      });
  io.run();
  return calls;
}

// The repeated 40 ms and 90 ms offsets check that starts due together keep index order. Only an
// early start fails: index 3 may not come before origin + 90 ms, but may come late on a busy
// machine.
TEST(Pacing, EachStartComesInOrderAndNotBeforeItsTime) {
  const std::vector<PaceClock::duration> offsets = {0ms, 40ms, 40ms, 90ms, 90ms, 150ms};
  const auto origin = PaceClock::now();
  const auto calls = runPaced(origin, offsets);
  ASSERT_EQ(calls.size(), offsets.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].k, i);
    EXPECT_GE(calls[i].at, origin + offsets[i]) << i;
  }
}

// The last start was already due 30 minutes ago. Were offsets counted from the call and not from
// the origin, the second would wait 10 minutes and break the 10 s limit.
TEST(Pacing, StartsWhoseTimeHasPassedAreMadeAtOnce) {
  // An origin an hour back: every start is overdue, and none may wait for its offset.
  const std::vector<PaceClock::duration> offsets = {0min, 10min, 20min, 30min};
  const auto before = PaceClock::now();
  const auto calls = runPaced(before - 1h, offsets);
  ASSERT_EQ(calls.size(), offsets.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].k, i);
  EXPECT_LT(PaceClock::now() - before, 10s);
  EXPECT_TRUE(runPaced(before, {}).empty());
}

// A spread puts position k at k/count of the window, so 3 of 4 over 1000 ms gives 750 ms.
TEST(Pacing, OffsetsOfASpreadAndOfARate) {
  struct Spread {
    std::size_t k, count;
    PaceClock::duration window, expected;
  } spreads[] = {
      {0, 4, 1000ms, 0ms}, {1, 4, 1000ms, 250ms}, {3, 4, 1000ms, 750ms},
      {0, 1, 30s, 0ms},    {2, 3, 0ms, 0ms},
  };
  for (const auto& s : spreads)
    EXPECT_EQ(spreadOffset(s.k, s.count, s.window), s.expected) << s.k << " of " << s.count;
  // A million units over a window whose product with the position leaves 64 bits.
  const PaceClock::duration longWindow = std::chrono::hours(24 * 365 * 200);
  const auto last = spreadOffset(999999, 1000000, longWindow);
  EXPECT_LT(last, longWindow);
  // The true gap to the window's end is a millionth of the window; the tolerance is ten times
  // that.
  EXPECT_GT(last, longWindow - longWindow / 100000);

  // A rate puts position k at k/rate seconds: 199 at 50 per second is 3.98 s.
  EXPECT_EQ(rateOffset(0, 50), 0ms);
  EXPECT_EQ(rateOffset(199, 50), 3980ms);
  EXPECT_EQ(rateOffset(3, 0.5), 6s);
  EXPECT_EQ(rateOffset(1000000, 0.001), std::chrono::seconds(1000000000));
}

}  // namespace
}  // namespace fleet::services
