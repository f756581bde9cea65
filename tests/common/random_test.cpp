// The process-wide pseudo-random source: draws below the bound, covering it.
#include "common/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace fleet {
namespace {

TEST(RandomSource, DrawsStayBelowBoundAndCoverIt) {
  random::seedFromClock();
  std::vector<int> seen(10);
  for (int i = 0; i < 2000; ++i) {
    auto v = random::below(10);
    ASSERT_LT(v, 10u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 100);
  EXPECT_EQ(random::below(1), 0u);
}

}  // namespace
}  // namespace fleet
