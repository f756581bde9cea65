// Full-jitter backoff and exponential lifetimes, drawn from the process-wide random source.
#include "services/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/random.h"

namespace fleet::services {

double backoffWindow(double min, double max, unsigned k) {
  // Beyond 2^64 times MIN every window is MAX: no need to compute the power.
  if (k >= 64) return max;
  return std::min(max, std::ldexp(min, static_cast<int>(k)));
}

std::chrono::microseconds drawBackoff(double min, double max, unsigned k) {
  const auto micros = static_cast<std::uint64_t>(std::llround(backoffWindow(min, max, k) * 1e6));
  return std::chrono::microseconds(random::below(micros + 1));
}

std::chrono::microseconds drawLifetime(double mean) {
  // u uniform in (0, 1]: -ln(u) is exponential with mean 1.
  constexpr std::uint64_t kSteps = std::uint64_t(1) << 53;
  const double u = static_cast<double>(random::below(kSteps) + 1) / static_cast<double>(kSteps);
  return std::chrono::microseconds(std::llround(-std::log(u) * mean * 1e6));
}

}  // namespace fleet::services
