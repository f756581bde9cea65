// The process-wide pseudo-random source: seeded from the clock at start, uniform, and safe
// to draw from many tasks at once.
#pragma once

#include <cstdint>

namespace fleet::random {

void seedFromClock();

// A whole number drawn uniformly from [0, bound); bound must be at least 1.
std::uint64_t below(std::uint64_t bound);

}  // namespace fleet::random
