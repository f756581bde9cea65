// Load: the environment variables read once into AppConfig at start, with their range
// checks.
#include "config/config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string_view>

#include "common/io.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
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
  const auto hostPort = net::splitHostPort(text);
  if (!hostPort) return false;
  const auto address = net::parseIpAddress(hostPort->host);
  return address && address->family == AF_INET;
}

// Slower than one session in 1,000 s is no ramp; faster than a million a second is none.
constexpr double kMinConnectRate = 0.001;
constexpr double kMaxConnectRate = 1000000;

// Whether the file at `path` can be read and holds a PEM certificate; `problem` says why
// not.
bool holdsCertificate(const std::string& path, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = systemReason(errno);
    return false;
  }
  // The markers may straddle two reads: the tail of the last read is kept before the next.
  constexpr std::string_view kMarker = "-----BEGIN ";
  std::string window;
  char buffer[65536];
  bool found = false;
  for (;;) {
    const ssize_t n = io::retryInterrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      problem = systemReason(errno);
      break;
    }
    if (n == 0) break;
    window.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = window.find(kMarker); at != std::string::npos;
         at = window.find(kMarker, at + 1)) {
      const std::string_view rest = std::string_view(window).substr(at + kMarker.size());
      if (rest.starts_with("CERTIFICATE-----") || rest.starts_with("TRUSTED CERTIFICATE-----"))
        found = true;
    }
    if (found) break;
    window.erase(0, window.size() > 64 ? window.size() - 64 : 0);
  }
  ::close(fd);
  return found;
}

// Whether the folder at `path` can be read, and how many files (or links to them) it holds.
bool readFolder(const std::string& path, std::size_t& files, std::string& problem) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    problem = systemReason(errno);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++files;
  }
  ::closedir(dir);
  return true;
}

// The trust roots that SSL_CERT_FILE and SSL_CERT_DIR name, with either TLS library: a file
// or a folder that cannot be read would fail every unit's handshake, so it ends the program
// here. The folder may be a colon-separated list, as OpenSSL takes it; an empty folder is
// refused only when no file is named beside it.
void checkTrustRoots() {
  const std::string file = getEnv("SSL_CERT_FILE", "");
  const std::string dirs = getEnv("SSL_CERT_DIR", "");
  std::string problem;
  if (!file.empty() && !holdsCertificate(file, problem)) {
    if (!problem.empty())
      log::fatalf("variable `SSL_CERT_FILE` names a file that cannot be read: {}: {}", file,
                  problem);
    log::fatalf("variable `SSL_CERT_FILE` names a file that holds no PEM certificate: {}", file);
  }
  if (dirs.empty()) return;
  std::size_t files = 0;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && !readFolder(dir, files, problem))
      log::fatalf("variable `SSL_CERT_DIR` names a folder that cannot be read: {}: {}", dir,
                  problem);
    start = end + 1;
  }
  if (files == 0 && file.empty())
    log::fatalf("variable `SSL_CERT_DIR` names a folder that holds no file: {}", dirs);
}
// Commands: from one in 1,000 s to 100,000 a second, lost after a second to a day.
constexpr double kMinCommandRate = 0.001;
constexpr double kMaxCommandRate = 100000;
constexpr double kDefaultCommandRate = 1;
constexpr std::int64_t kDefaultCommandTimeout = 30;
constexpr std::int64_t kMaxCommandTimeout = 86400;

// A day: the longest backoff, session lifetime and run that make sense for a load test run
// (the run length a year).
constexpr double kMaxBackoff = 86400;
constexpr double kMaxLifetime = 86400;
constexpr double kMaxRunDuration = 365.0 * 86400;

struct Backoff {
  double min = 0;
  double max = 0;
};

// RECONNECT_BACKOFF: two numbers of seconds joined by a hyphen, 0 < MIN <= MAX.
Backoff readBackoff() {
  const std::string text = getEnv("RECONNECT_BACKOFF", "");
  if (text.empty()) return {};
  const auto dash = text.find('-');
  std::optional<double> min, max;
  if (dash != std::string::npos) {
    min = parseNumber(std::string_view(text).substr(0, dash));
    max = parseNumber(std::string_view(text).substr(dash + 1));
  }
  if (!min || !max || !(*min > 0) || !(*min <= *max) || *max > kMaxBackoff)
    log::fatalf(
        "variable `RECONNECT_BACKOFF` must be MIN-MAX, two numbers of seconds with 0 < MIN <= "
        "MAX <= {}, such as 1-60",
        kMaxBackoff);
  return {*min, *max};
}

// A positive number of seconds up to `max`, or 0 when unset.
double readSeconds(const std::string& name, double max, std::string_view what) {
  const auto value = getEnvNumber(name);
  if (!value) return 0;
  if (!(*value > 0 && *value <= max))
    log::fatalf("variable `{}` must be {}, a number of seconds above 0 and at most {}", name, what,
                max);
  return *value;
}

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
    const std::string_view name = trim(list.substr(0, comma), " ");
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
  std::string statsFile = getEnv("STATS_FILE", "");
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
  checkTrustRoots();

  std::vector<std::string> mechanisms;
  if (const std::string list = getEnv("SASL_MECHANISMS", ""); !list.empty()) {
    auto parsed = parseSaslMechanisms(list);
    if (!parsed) log::fatalf("variable `SASL_MECHANISMS` {}", parsed.error().text());
    mechanisms = std::move(parsed.value());
  }
  // Commanders and their commands, off unless a commanders' file is given.
  std::string commanders = getEnv("COMMANDER_CREDENTIALS", "");
  const auto commandRate = getEnvNumber("COMMAND_RATE");
  const std::int64_t commandTimeout = getEnvInt("COMMAND_TIMEOUT", kDefaultCommandTimeout);
  const std::int64_t commandCount = getEnvInt("COMMAND_COUNT", 0);
  if (commanders.empty()) {
    for (const char* name : {"COMMAND_RATE", "COMMAND_TIMEOUT", "COMMAND_COUNT"})
      if (!getEnv(name, "").empty())
        log::fatalf("variable `{}` needs `COMMANDER_CREDENTIALS`, the commanders' accounts", name);
  }
  if (commandRate && !(*commandRate >= kMinCommandRate && *commandRate <= kMaxCommandRate))
    log::fatalf("variable `COMMAND_RATE` must be a number of commands per second from {} to {}",
                kMinCommandRate, kMaxCommandRate);
  if (commandTimeout < 1 || commandTimeout > kMaxCommandTimeout)
    log::fatalf("variable `COMMAND_TIMEOUT` must be a whole number of seconds from 1 to {}",
                kMaxCommandTimeout);
  if (commandCount < 0)
    log::fatalf("variable `COMMAND_COUNT` must be a whole number of commands from 0 (no end)");
  const Backoff backoff = readBackoff();
  const double lifetime =
      readSeconds("SESSION_LIFETIME", kMaxLifetime, "the mean lifetime of a session");
  if (lifetime > 0 && backoff.max == 0)
    log::fatalf(
        "variable `SESSION_LIFETIME` needs `RECONNECT_BACKOFF`: units whose sessions "
        "close must be told when to come back");
  const double runDuration = readSeconds("RUN_DURATION", kMaxRunDuration, "the length of the run");

  Config fresh;
  fresh.Service.Port = std::move(port);
  fresh.Credentials.CredentialsFileLocation = std::move(credentials);
  fresh.GeneralOptions.PresenceStatusDelay = presenceMinutes * 60000;
  fresh.GeneralOptions.CommandReplyDelay = replyDelay;
  fresh.Extensions.StatsInterval = statsInterval;
  fresh.Extensions.SummaryFile = std::move(summaryFile);
  fresh.Extensions.StatsFile = std::move(statsFile);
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
  if (!commanders.empty()) {
    fresh.Extensions.CommanderCredentials = std::move(commanders);
    fresh.Extensions.CommandRate = commandRate.value_or(kDefaultCommandRate);
    fresh.Extensions.CommandTimeout = commandTimeout;
    fresh.Extensions.CommandCount = commandCount;
  }
  fresh.Extensions.ReconnectMin = backoff.min;
  fresh.Extensions.ReconnectMax = backoff.max;
  fresh.Extensions.SessionLifetime = lifetime;
  fresh.Extensions.RunDuration = runDuration;
  AppConfig = std::move(fresh);
}

}  // namespace fleet::config
