// The counting core: exact sums across threads, sessions by state, the first examples per
// reason, and latency histograms with fixed bounds and their percentiles.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/stats.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

// The counters belong to the process, not to the fixture, so they are cleared on both sides of
// each test: before, against leftovers of other tests, and after, so that nothing leaks into later
// ones.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override { stats::reset(); }
  void TearDown() override { stats::reset(); }
};

TEST_F(Stats, CountsFromManyThreadsAddUpExactly) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        stats::count(stats::Event::PresencesSent);
        // All 8 threads begin 20000 replies each, 160000 in all; the 4 odd ones finish two per
        // round, also 160000. A single thread's own balance is therefore 20000 up or down, and
        // only the sum over all threads is zero.
        stats::replyPending();
        // Replies finish on other threads than the ones they began on.
        if (t % 2) {
          stats::replyDone();
          stats::replyDone();
        }
        // Each thread reports its own duration, 150 us for the first to 157 us for the last, so
        // the maximum must be found across threads.
        stats::stepTook(stats::Step::Sasl, std::chrono::microseconds(150 + t));
      }
    });
  // The snapshot is exact only once every writer has finished, so all threads are joined first.
  for (auto& th : threads) th.join();
  const auto snap = stats::snapshot();
  EXPECT_EQ(snap.event(stats::Event::PresencesSent), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(snap.event(stats::Event::AcksSent), 0u);
  EXPECT_EQ(snap.pendingReplies, 0);  // as many done as began, across shards
  const auto& sasl = snap.steps[static_cast<std::size_t>(stats::Step::Sasl)];
  EXPECT_EQ(sasl.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(sasl.buckets[2], sasl.count);  // 150..157 us: the bucket above 126 us
  EXPECT_NEAR(sasl.maxSeconds, 157e-6, 1e-12);
}

// Five sessions start connecting; two are established and one fails on authentication, which
// leaves 2. The Create failure takes nothing off that number. One of the two established sessions
// then ends, so establishedNow() is 1 while establishedTotal stays 2.
TEST_F(Stats, SessionsMoveFromConnectingToEstablishedFailedAndEnded) {
  stats::records(6);
  for (int i = 0; i < 5; ++i) stats::connecting();
  stats::established(20ms);
  stats::established(30ms);
  stats::failed(stats::Reason::Auth, "a@h", ": auth failure: not-authorized");
  stats::failed(stats::Reason::Create, "bad user@h", ": missing jid");  // never connecting
  stats::ended(stats::Reason::ReadFailure, "b@h", "NextStart EOF");
  auto snap = stats::snapshot();
  EXPECT_EQ(snap.records, 6u);
  EXPECT_EQ(snap.connecting, 2);
  EXPECT_EQ(snap.establishedTotal, 2u);
  EXPECT_EQ(snap.establishedNow(), 1u);
  EXPECT_EQ(snap.failedTotal(), 2u);
  EXPECT_EQ(snap.endedTotal(), 1u);
  EXPECT_EQ(snap.reason(stats::Reason::Auth), 1u);
  EXPECT_EQ(snap.reason(stats::Reason::Create), 1u);
  // Only the two established() calls supply a duration; failures and ends add no sample.
  EXPECT_EQ(snap.establishment.count, 2u);
}

TEST_F(Stats, OnlyTheFirstExamplesOfEachReasonAreKept) {
  for (int i = 0; i < 10; ++i)
    stats::failed(stats::Reason::TcpConnect, "u" + std::to_string(i) + "@h", "refused");
  stats::ended(stats::Reason::StreamError, "s@h", "stream error: conflict");
  auto snap = stats::snapshot();
  // The count goes on past the limit on examples: all ten failures are counted, however few are
  // kept.
  EXPECT_EQ(snap.reason(stats::Reason::TcpConnect), 10u);
  const auto& kept = snap.examples[static_cast<std::size_t>(stats::Reason::TcpConnect)];
  ASSERT_EQ(kept.size(), stats::kExamplesPerReason);
  // The examples stay in order of arrival, so entry i must be the user of failure i.
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i].jid, "u" + std::to_string(i) + "@h");
  // The limit applies per reason: ten refused connections don't use up the room of another reason.
  const auto& streamError = snap.examples[static_cast<std::size_t>(stats::Reason::StreamError)];
  ASSERT_EQ(streamError.size(), 1u);
  EXPECT_EQ(streamError[0].text, "stream error: conflict");
}

TEST_F(Stats, ReasonNamesAreUniqueAndFoundAgain) {
  // Walks the enumerators by number, which needs them to run from 0 to kReasons - 1 without gaps.
  // Two reasons sharing a name would fail here, as the name can lead back to only one of them.
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    const auto back = stats::reasonNamed(stats::name(reason));
    ASSERT_TRUE(back.has_value()) << stats::name(reason);
    EXPECT_EQ(*back, reason);
  }
  EXPECT_FALSE(stats::reasonNamed("nonsense").has_value());
}

TEST(StatsBuckets, BoundsRiseByTenPerDecadeFrom100MicrosecondsPast120Seconds) {
  const auto& bounds = stats::bucketBoundsMicros();
  EXPECT_EQ(bounds.front(), 100u);
  EXPECT_GE(bounds.back(), 120'000'000u);
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    ASSERT_GT(bounds[i], bounds[i - 1]);
    // The first ten bounds have nothing a decade below them. From there on the match is exact in
    // whole microseconds, for example 1000 at index 10 against 100 at index 0.
    if (i >= 10) {
      EXPECT_EQ(bounds[i], bounds[i - 10] * 10) << i;  // ten per decade
    }
  }
}

// The bounds are inclusive: 100 us stays in bucket 0, and the next nanosecond goes to bucket 1.
// The second bound, 126 us, grows tenfold six times to the last one, 126 s. Index kBuckets is one
// past the bounds and takes whatever is longer.
TEST_F(Stats, SamplesLandInTheBucketWhoseBoundIsTheFirstAtOrAboveThem) {
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t bucket;
  } cases[] = {
      {0ns, 0},
      {100us, 0},
      {100us + 1ns, 1},  // rounded up to whole microseconds: 101 us
      {1ms, 10},
      {1ms + 1us, 11},
      {126s, stats::kBuckets - 1},
      {126s + 1us, stats::kBuckets},  // beyond the last bound
  };
  for (const auto& c : cases) {
    // Each case starts from zero, so a count of 1 can only come from its own sample.
    stats::reset();
    stats::stepTook(stats::Step::Bind, c.took);
    const auto snap = stats::snapshot();
    const auto& h = snap.steps[static_cast<std::size_t>(stats::Step::Bind)];
    EXPECT_EQ(h.buckets[c.bucket], 1u) << c.took.count() << " ns";
    EXPECT_EQ(h.count, 1u);
  }
}

TEST(StatsHistogram, PercentilesInterpolateWithinTheirBucketAndStayAtOrBelowTheMaximum) {
  const auto& bounds = stats::bucketBoundsMicros();
  // Builds a histogram by hand, without the process's counters. The count is kept equal to the sum
  // of the buckets, and the maximum is set freely so that clamping can be tested.
  auto histogram = [&](std::vector<std::pair<std::size_t, std::uint64_t>> counts, double max) {
    stats::Histogram h;
    for (auto [bucket, n] : counts) {
      h.buckets[bucket] = n;
      h.count += n;
    }
    h.maxSeconds = max;
    return h;
  };
  const double b10 = bounds[10] / 1e6, b11 = bounds[11] / 1e6;  // 1 ms, 1.26 ms
  // Worked values: the median of 100 samples in bucket 11 lies halfway from 1 ms to 1.26 ms, at
  // 1.13 ms. With 50 samples each in buckets 10 and 20, p99 is rank 99, which is 49 of 50 into
  // bucket 20, hence 0.98. Ten samples in bucket 11 would put p99 near 1.257 ms, but the largest
  // sample, 1.1 ms, caps it.
  struct Case {
    const char* label;
    stats::Histogram h;
    double q;
    double expected;
  } cases[] = {
      {"no samples", histogram({}, 0), 0.5, 0},
      {"halfway through one bucket", histogram({{11, 100}}, 1.0), 0.5, b10 + (b11 - b10) * 0.5},
      {"the lower bucket holds the median", histogram({{10, 50}, {20, 50}}, 1.0), 0.5,
       bounds[10] / 1e6},
      {"the upper bucket holds p99", histogram({{10, 50}, {20, 50}}, 1.0), 0.99,
       bounds[19] / 1e6 + (bounds[20] - bounds[19]) / 1e6 * 0.98},
      {"clamped to the largest sample", histogram({{11, 10}}, 0.0011), 0.99, 0.0011},
      {"beyond the last bound: the largest sample", histogram({{stats::kBuckets, 3}}, 200.0), 0.5,
       200.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.h.percentile(c.q), c.expected, 1e-12) << c.label;
}

}  // namespace
}  // namespace fleet
