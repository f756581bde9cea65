// The process-wide pseudo-random source: seeded once from the clock, each draw taken under a lock.
#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace fleet::random {
namespace {
std::mutex mutex;
std::mt19937_64 engine;  // NOLINT: guarded by mutex
}  // namespace

void seedFromClock() {
  std::lock_guard lock(mutex);
  engine.seed(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

std::uint64_t below(std::uint64_t bound) {
  std::uniform_int_distribution<std::uint64_t> dist(0, bound - 1);
  std::lock_guard lock(mutex);
  return dist(engine);
}

}  // namespace fleet::random
