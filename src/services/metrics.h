// The Prometheus endpoint: the fleet statistics (common/stats.h) as metric families built
// at each scrape, served over HTTP at /metrics by the Prometheus client library's server,
// whose threads are its own (never the I/O pool's).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/models.h"

namespace prometheus {
struct MetricFamily;
}

namespace fleet::services {

// Serves the metrics on `address` (host:port) until the process ends, by the run's settings
// (`config`). Fails when the address cannot be listened on.
Error startMetrics(const std::string& address, const config::Config& config);

// The metric families of the current statistics; which families there are goes by `config`.
std::vector<prometheus::MetricFamily> collectMetrics(const config::Config& config);

}  // namespace fleet::services
