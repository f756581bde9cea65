// The Prometheus endpoint: the fleet statistics (common/stats.h) as metric families built
// at each scrape, served over HTTP at /metrics by the Prometheus client library's server,
// whose threads are its own (never the I/O pool's).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace prometheus {
struct MetricFamily;
}

namespace fleet::services {

// Serves the metrics on `address` (host:port) until the process ends. Fails when the
// address cannot be listened on.
Error startMetrics(const std::string& address);

// The metric families of the current statistics.
std::vector<prometheus::MetricFamily> collectMetrics();

}  // namespace fleet::services
