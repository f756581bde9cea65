// Load: the environment variables read once into AppConfig at start, with their range
// checks.
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "config/helpers.h"
#include "config/scale.h"

namespace fleet::config {

Config AppConfig;

namespace {

// A day: a longer interval would show nothing in any run worth watching.
constexpr std::int64_t kMaxStatsInterval = 86400;

// The metrics server (the Prometheus client library's) listens on IPv4 addresses only, and
// a host name would need a lookup at start.
bool isIpv4HostPort(const std::string& text) {
  auto hostPort = splitHostPort(text);
  in_addr ignored{};
  return hostPort && ::inet_pton(AF_INET, hostPort->host.c_str(), &ignored) == 1;
}

// Slower than one session in 1,000 s is no ramp; faster than a million a second is none.
constexpr double kMinConnectRate = 0.001;
constexpr double kMaxConnectRate = 1000000;

}  // namespace

Result<std::vector<std::string>> parseSaslMechanisms(std::string_view list) {
  static constexpr std::string_view kKnown[] = {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN",
                                                "EXTERNAL"};
  const Error bad(
      "must be a comma-separated list of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and EXTERNAL, each "
      "at most once");
  std::vector<std::string> out;
  while (true) {
    const auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown) ||
        std::find(out.begin(), out.end(), name) != out.end())
      return bad;
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

void Load() {
  std::string port = getEnv("OPENFIRE_PORT", "5222");
  std::string credentials = getEnv("CREDENTIALS_FILE_LOCATION", "input.json");
  std::int64_t presenceMinutes = getEnvInt("PRESENCE_STATUS_DELAY", 2);
  std::int64_t replyDelay = getEnvInt("COMMAND_REPLY_DELAY", 10);

  // Both intervals must be at least 1; the presence interval in milliseconds must also
  // fit in 64 bits.
  if (presenceMinutes < 1 || presenceMinutes > INT64_MAX / 60000)
    log::fatalf("variable `PRESENCE_STATUS_DELAY` must be a whole number of minutes from 1 to {}",
                INT64_MAX / 60000);
  if (replyDelay < 1 || replyDelay > INT64_MAX / 1000000000 + 1)
    log::fatalf("variable `COMMAND_REPLY_DELAY` must be a whole number of seconds from 1 to {}",
                INT64_MAX / 1000000000 + 1);

  // Statistics and metrics, all off unless set.
  std::int64_t statsInterval = getEnvInt("STATS_INTERVAL", 0);
  if (!getEnv("STATS_INTERVAL", "").empty() &&
      (statsInterval < 1 || statsInterval > kMaxStatsInterval))
    log::fatalf("variable `STATS_INTERVAL` must be a whole number of seconds from 1 to {}",
                kMaxStatsInterval);
  std::string summaryFile = getEnv("SUMMARY_FILE", "");
  std::string metricsAddress = getEnv("METRICS_ADDRESS", "");
  if (!metricsAddress.empty() && !isIpv4HostPort(metricsAddress))
    log::fatalf(
        "variable `METRICS_ADDRESS` must be an IPv4 address and a port from 1 to 65535, such as "
        "127.0.0.1:9464");
  const bool requireTls = !getEnv("REQUIRE_TLS", "").empty();

  const ShardSettings shard = readShardSettings();
  std::vector<std::string> sources = readSourceAddresses();

  // The load-shape settings, each off when unset.
  double connectRate = 0;
  std::int64_t presenceSpread = 0;
  auto presenceStyle = models::PresenceStyle::Legacy;
  if (auto rate = getEnvNumber("CONNECT_RATE")) {
    if (!(*rate >= kMinConnectRate && *rate <= kMaxConnectRate))
      log::fatalf("variable `CONNECT_RATE` must be a number of sessions per second from {} to {}",
                  kMinConnectRate, kMaxConnectRate);
    connectRate = *rate;
  }
  if (auto spread = getEnvNumber("PRESENCE_SPREAD")) {
    const double intervalSeconds = static_cast<double>(presenceMinutes) * 60;
    if (!(*spread >= 0 && *spread < intervalSeconds))
      log::fatalf(
          "variable `PRESENCE_SPREAD` must be a number of seconds from 0 to below the {} seconds "
          "between presence rounds",
          presenceMinutes * 60);
    presenceSpread = static_cast<std::int64_t>(std::floor(*spread * 1000));
  }
  const std::string style = getEnv("PRESENCE_STYLE", "");
  if (style == "standard")
    presenceStyle = models::PresenceStyle::Standard;
  else if (!style.empty())
    log::fatalf("variable `PRESENCE_STYLE` must be `standard` or unset");
  auto tlsLibrary = models::TlsLibrary::GnuTls;
  const std::string library = getEnv("TLS_LIBRARY", "");
  if (library == "gnutls")
    tlsLibrary = models::TlsLibrary::GnuTls;
  else if (library == "openssl")
    tlsLibrary = models::TlsLibrary::OpenSsl;
  else if (!library.empty())
    log::fatalf("variable `TLS_LIBRARY` must be `openssl`, `gnutls` or unset");

  std::vector<std::string> mechanisms;
  if (const std::string list = getEnv("SASL_MECHANISMS", ""); !list.empty()) {
    auto parsed = parseSaslMechanisms(list);
    if (!parsed) log::fatalf("variable `SASL_MECHANISMS` {}", parsed.error().text());
    mechanisms = std::move(parsed.value());
  }

  Config fresh;
  fresh.Service.Port = std::move(port);
  fresh.Credentials.CredentialsFileLocation = std::move(credentials);
  fresh.GeneralOptions.PresenceStatusDelay = presenceMinutes * 60000;
  fresh.GeneralOptions.CommandReplyDelay = replyDelay;
  fresh.Extensions.StatsInterval = statsInterval;
  fresh.Extensions.SummaryFile = std::move(summaryFile);
  fresh.Extensions.MetricsAddress = std::move(metricsAddress);
  fresh.Extensions.RequireTls = requireTls;
  fresh.Extensions.ShardCount = shard.count;
  fresh.Extensions.ShardIndex = shard.index;
  fresh.Extensions.SourceAddresses = std::move(sources);
  fresh.Extensions.ConnectRate = connectRate;
  fresh.Extensions.PresenceSpread = presenceSpread;
  fresh.Extensions.Style = presenceStyle;
  fresh.Extensions.Tls = tlsLibrary;
  fresh.Extensions.SaslMechanisms = std::move(mechanisms);
  AppConfig = std::move(fresh);
}

}  // namespace fleet::config
