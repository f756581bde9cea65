// The delays of units that come back: the full-jitter backoff between attempts and the
// lifetime of a session that closes itself.
#pragma once

#include <chrono>

namespace fleet::services {

// The window of the k-th consecutive failed attempt (k from 0): min(max, min x 2^k) seconds.
double backoffWindow(double min, double max, unsigned k);

// A delay drawn uniformly from [0, backoffWindow(min, max, k)], to the microsecond.
std::chrono::microseconds drawBackoff(double min, double max, unsigned k);

// A lifetime drawn from the exponential distribution with a mean of `mean` seconds.
std::chrono::microseconds drawLifetime(double mean);

}  // namespace fleet::services
