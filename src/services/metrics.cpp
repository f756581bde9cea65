// The Prometheus endpoint: metric families built from a statistics snapshot at each scrape.
#include "services/metrics.h"

#include <netdb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <limits>
#include <memory>

#include "common/net.h"
#include "common/stats.h"
#include "config/models.h"
#include "services/statistics.h"

namespace fleet::services {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The family starts with no metrics; callers push their own before handing it on. Its type applies
// to the whole family, so each metric pushed must have the matching member filled in, as `counter`
// and `gauge` below do.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Fills the counter member alone. Without labels the metric is the one unlabelled series of its
// family; with them, several can share a family, one for each label value.
ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

ClientMetric gauge(double value) {
  ClientMetric m;
  m.gauge.value = value;
  return m;
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = family(std::move(name), std::move(help), type);
  // Any type but Counter is filled in as a gauge, so this helper suits counters and gauges; a
  // histogram needs `histogram` below.
  f.metric.push_back(type == MetricType::Counter ? counter(value) : gauge(value));
  return f;
}

// Turns the snapshot's histogram, which counts each observation in one bucket, into the cumulative
// form that Prometheus expects, as a single unlabelled metric.
MetricFamily histogram(std::string name, std::string help, const stats::Histogram& h) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric m;
  m.histogram.sample_count = h.count;
  m.histogram.sample_sum = h.sumSeconds;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Each exported bucket counts all observations up to its upper bound, so the sum runs on:
    // stored counts 2, 3, 1 go out as 2, 5, 6. Buckets must therefore be walked from the lowest
    // bound upwards.
    cumulative += h.buckets[i];
    m.histogram.bucket.push_back({cumulative, stats::bucketUpperSeconds(i)});
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The library calls Collect for every scrape, on a server thread. Nothing is cached between calls,
// and the one member is const, so overlapping scrapes need no lock here.
class FleetCollectable final : public prometheus::Collectable {
 public:
  // Keeps its own copy of the settings, so the caller's object need not outlive startMetrics.
  explicit FleetCollectable(config::Config config) : config_(std::move(config)) {}
  std::vector<MetricFamily> Collect() const override { return collectMetrics(config_); }

 private:
  const config::Config config_;
};

// Both live until the process ends: the server's threads may serve a scrape at any time.
prometheus::Exposer* exposer = nullptr;
// The library registers a collectable by weak pointer, so this shared pointer is what keeps it
// alive. If it were reset, scrapes would go on but without the fleet's families.
std::shared_ptr<FleetCollectable> collectable;

// The library's server only says that it could not start; a trial bind says why.
Error tryBind(const std::string& address) {
  const auto hostPort = net::splitHostPort(address);
  if (!hostPort) return Error("not host:port");
  // Load takes only IP literals; a name would need a lookup.
  const auto ip = net::parseIpAddress(hostPort->host);
  // No lookup is made: a host that is not an IP literal, even "localhost", is reported with the
  // resolver's own text for an unknown name.
  if (!ip)
    return Error("lookup " + hostPort->host + ": " + lowerInitial(::gai_strerror(EAI_NONAME)));
  if (Error err = net::trialBind(*ip, hostPort->port))
    return Error("listen " + address + ": " + err.text());
  return Error{};
}

// The commands and the commanders' sessions, when there are commanders.
void addCommandMetrics(std::vector<MetricFamily>& out, const stats::Snapshot& snap) {
  // The commanders are counted in a group of their own, read here for their established sessions.
  // The command counts and times below come from the caller's `snap` instead.
  const stats::Snapshot commanders = stats::snapshot(stats::Group::Commanders);
  const auto dbl = [](auto v) { return static_cast<double>(v); };
  MetricFamily outcomes = family("fleetload_commands_total",
                                 "Commands sent by the commanders and what became of them, by "
                                 "outcome",
                                 MetricType::Counter);
  // The index is cast to the outcome, so the enumerators must run from 0 without gaps. Outcomes
  // with a count of zero are exported too, which gives every series a starting point from the
  // first scrape.
  for (std::size_t i = 0; i < stats::kCommandOutcomes; ++i)
    outcomes.metric.push_back(
        counter(dbl(snap.commands[i]),
                {{"outcome", std::string(stats::name(static_cast<stats::CommandOutcome>(i)))}}));
  out.push_back(std::move(outcomes));
  out.push_back(histogram("fleetload_command_delivery_seconds",
                          "Time from a commander's write of a command to its unit's receipt",
                          snap.commandTime(stats::CommandTime::Delivery)));
  out.push_back(histogram("fleetload_command_ack_seconds",
                          "Time from a unit's write of its answer to the commander's receipt",
                          snap.commandTime(stats::CommandTime::Ack)));
  out.push_back(histogram("fleetload_command_round_trip_seconds",
                          "Time from a commander's write of a command to its receipt of the "
                          "answer, less the unit's reply delay",
                          snap.commandTime(stats::CommandTime::RoundTrip)));
  out.push_back(single("fleetload_commanders_established",
                       "Commander sessions established and "
                       "not ended",
                       MetricType::Gauge, dbl(commanders.establishedNow())));
}

}  // namespace

std::vector<MetricFamily> collectMetrics(const config::Config& config) {
  // One snapshot feeds all the families below, and addCommandMetrics as well, instead of each
  // family reading the statistics at a moment of its own.
  const stats::Snapshot snap = stats::snapshot();
  std::vector<MetricFamily> out;
  const auto dbl = [](auto v) { return static_cast<double>(v); };
  out.push_back(single("fleetload_records", "Records in the credentials file", MetricType::Gauge,
                       dbl(snap.records)));
  out.push_back(single("fleetload_sessions_connecting", "Sessions being established",
                       MetricType::Gauge, dbl(snap.connecting)));
  out.push_back(single("fleetload_sessions_established", "Sessions established and not ended",
                       MetricType::Gauge, dbl(snap.establishedNow())));
  // Counts successes and does not fall when a session ends, unlike the gauge before it, whose name
  // differs just by the "_total" suffix.
  out.push_back(single("fleetload_sessions_established_total", "Establishments that succeeded",
                       MetricType::Counter, dbl(snap.establishedTotal)));
  MetricFamily failed = family("fleetload_sessions_failed_total",
                               "Records whose session could not be created or established, by "
                               "reason",
                               MetricType::Counter);
  MetricFamily ended = family("fleetload_sessions_ended_total",
                              "Established sessions that ended, by reason", MetricType::Counter);
  // One pass over the reasons fills both families: isEnding sends a reason to `ended`, and all
  // others go to `failed`. A reason thus appears in one of the two, never in both.
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    if (!shownReason(reason, snap, config)) continue;
    (stats::isEnding(reason) ? ended : failed)
        .metric.push_back(
            counter(dbl(snap.byReason[i]), {{"reason", std::string(stats::name(reason))}}));
  }
  // Moved out only after the loop, which still appends to both. They are exported even when no
  // reason was shown.
  out.push_back(std::move(failed));
  out.push_back(std::move(ended));
  // Without reconnection these two families are left out altogether, rather than exported as
  // zeros.
  if (config.Extensions.reconnecting()) {
    MetricFamily reconnects = family("fleetload_reconnects_total",
                                     "Reconnect attempts scheduled, by the reason of the ending "
                                     "or failure before them",
                                     MetricType::Counter);
    for (std::size_t i = 0; i < stats::kReasons; ++i) {
      const auto reason = static_cast<stats::Reason>(i);
      // The same filter with the same arguments as for the endings and failures, so that the
      // reasons listed here can be matched with theirs.
      if (!shownReason(reason, snap, config)) continue;
      reconnects.metric.push_back(
          counter(dbl(snap.reconnects[i]), {{"reason", std::string(stats::name(reason))}}));
    }
    out.push_back(std::move(reconnects));
    out.push_back(single("fleetload_sessions_reconnecting",
                         "Units between sessions, waiting for or making their next attempt",
                         MetricType::Gauge, dbl(snap.reconnecting)));
  }
  // Indexed by stats::Event, so the texts must follow the enumerators' order. An event added
  // without a text here would still compile and get an empty help string, while a surplus text
  // would not compile.
  static constexpr std::array<std::string_view, stats::kEvents> kHelp = {
      "Online presences sent",
      "Online presences whose send failed",
      "Message stanzas received",
      "Acknowledgements sent",
      "Acknowledgements whose send failed",
      "Error replies sent to IQ requests"};
  // The metric's name is built from the event's name in the statistics, so renaming an event there
  // renames the exported series, and dashboards that query it lose it.
  for (std::size_t i = 0; i < stats::kEvents; ++i)
    out.push_back(
        single("fleetload_" + std::string(stats::name(static_cast<stats::Event>(i))) + "_total",
               std::string(kHelp[i]), MetricType::Counter, dbl(snap.events[i])));
  MetricFamily logins = family("fleetload_logins_total",
                               "SASL exchanges that succeeded, by mechanism", MetricType::Counter);
  for (std::size_t i = 0; i < stats::kMechanisms; ++i)
    logins.metric.push_back(
        counter(dbl(snap.logins[i]),
                {{"mechanism", std::string(stats::name(static_cast<stats::Mechanism>(i)))}}));
  out.push_back(std::move(logins));
  out.push_back(single("fleetload_replies_pending", "Acknowledgements waiting for their delay",
                       MetricType::Gauge, dbl(snap.pendingReplies)));
  out.push_back(histogram("fleetload_establishment_seconds",
                          "Time from the start of a connect attempt to the established session",
                          snap.establishment));
  // In the order of stats::Step, under the same rule as the event texts above.
  static constexpr std::array<std::string_view, stats::kSteps> kStepHelp = {
      "Time of the TCP connect", "Time of the TLS handshake", "Time of the SASL exchange",
      "Time of resource binding"};
  for (std::size_t i = 0; i < stats::kSteps; ++i)
    out.push_back(
        histogram("fleetload_" + std::string(stats::name(static_cast<stats::Step>(i))) + "_seconds",
                  std::string(kStepHelp[i]), snap.steps[i]));
  // The command families depend on the settings, not on the counts: with commander credentials
  // they appear from the first scrape, even before a command is sent.
  if (!config.Extensions.CommanderCredentials.empty()) addCommandMetrics(out, snap);
  return out;
}

Error startMetrics(const std::string& address, const config::Config& config) {
  // One server per process: a second call is refused, whatever its address. `exposer` is read and
  // set without a lock, so calls must not overlap.
  if (exposer) return Error("already serving");
  if (Error err = tryBind(address); err) return err;
  // The trial bind does not reserve the address, so the server's own start can still fail. The
  // library reports that by throwing, which becomes an Error here.
  try {
    // The server's options are a flat list in which names and values alternate.
    auto* server = new prometheus::Exposer(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2"});
    collectable = std::make_shared<FleetCollectable>(config);
    server->RegisterCollectable(collectable);
    // Set last, so that a start that threw leaves it null and a later call is not turned away as
    // "already serving".
    exposer = server;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return Error{};
}

}  // namespace fleet::services
