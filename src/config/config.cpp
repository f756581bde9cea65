// Load: the environment variables read once into the configuration at start, with their
// range checks.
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
#include "common/net.h"
#include "common/text.h"
#include "config/helpers.h"
#include "config/scale.h"

namespace fleet::config {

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
// or a folder that cannot be read would fail every unit's handshake, so it is refused here.
// The folder may be a colon-separated list, as OpenSSL takes it; an empty folder is refused
// only when no file is named beside it.
Error checkTrustRoots(const std::string& file, const std::string& dirs) {
  std::string problem;
  if (!file.empty() && !holdsCertificate(file, problem)) {
    if (!problem.empty())
      return refused("variable `SSL_CERT_FILE` names a file that cannot be read: {}: {}", file,
                     problem);
    return refused("variable `SSL_CERT_FILE` names a file that holds no PEM certificate: {}", file);
  }
  if (dirs.empty()) return {};
  std::size_t files = 0;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && !readFolder(dir, files, problem))
      return refused("variable `SSL_CERT_DIR` names a folder that cannot be read: {}: {}", dir,
                     problem);
    start = end + 1;
  }
  if (files == 0 && file.empty())
    return refused("variable `SSL_CERT_DIR` names a folder that holds no file: {}", dirs);
  return {};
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
constexpr std::int64_t kMaxIoThreads = 1024;

// RECONNECT_BACKOFF: two numbers of seconds joined by a hyphen, 0 < MIN <= MAX.
Error readBackoff(models::Extensions& e) {
  const std::string text = getEnv("RECONNECT_BACKOFF", "");
  if (text.empty()) return {};
  const auto dash = text.find('-');
  std::optional<double> min, max;
  if (dash != std::string::npos) {
    min = parseNumber(std::string_view(text).substr(0, dash));
    max = parseNumber(std::string_view(text).substr(dash + 1));
  }
  if (!min || !max || !(*min > 0) || !(*min <= *max) || *max > kMaxBackoff)
    return refused(
        "variable `RECONNECT_BACKOFF` must be MIN-MAX, two numbers of seconds with 0 < MIN <= "
        "MAX <= {}, such as 1-60",
        kMaxBackoff);
  e.ReconnectMin = *min;
  e.ReconnectMax = *max;
  return {};
}

// A positive number of seconds up to `max`, or 0 when unset.
Result<double> readSeconds(const std::string& name, double max, std::string_view what) {
  const auto value = getEnvNumber(name);
  if (!value) return value.error();
  if (!*value) return 0.0;
  if (!(**value > 0 && **value <= max))
    return refused("variable `{}` must be {}, a number of seconds above 0 and at most {}", name,
                   what, max);
  return **value;
}

// A whole number of `unit` from 1 to `max` when the variable is set, 0 when it is unset or
// empty.
Result<std::int64_t> readOptionalCount(const std::string& name, std::int64_t max,
                                       std::string_view unit) {
  const auto value = getEnvInt(name, 0);
  if (!value) return value.error();
  if (envValue(name) && (*value < 1 || *value > max))
    return refused("variable `{}` must be a whole number of {} from 1 to {}", name, unit, max);
  return *value;
}

// The four variables of every run: the server's port, the credentials file and the two
// delays. Both delays must be at least 1; the presence interval in milliseconds must also
// fit in 64 bits.
Error readGeneral(Config& c) {
  c.Service.Port = getEnv("OPENFIRE_PORT", "5222");
  c.Credentials.CredentialsFileLocation = getEnv("CREDENTIALS_FILE_LOCATION", "input.json");
  const auto presenceMinutes = getEnvInt("PRESENCE_STATUS_DELAY", 2);
  if (!presenceMinutes) return presenceMinutes.error();
  const auto replyDelay = getEnvInt("COMMAND_REPLY_DELAY", 10);
  if (!replyDelay) return replyDelay.error();
  if (*presenceMinutes < 1 || *presenceMinutes > INT64_MAX / 60000)
    return refused(
        "variable `PRESENCE_STATUS_DELAY` must be a whole number of minutes from 1 to {}",
        INT64_MAX / 60000);
  if (*replyDelay < 1 || *replyDelay > INT64_MAX / 1000000000 + 1)
    return refused("variable `COMMAND_REPLY_DELAY` must be a whole number of seconds from 1 to {}",
                   INT64_MAX / 1000000000 + 1);
  c.GeneralOptions.PresenceStatusDelay = *presenceMinutes * 60000;
  c.GeneralOptions.CommandReplyDelay = *replyDelay;
  return {};
}

// Statistics and metrics, all off unless set; and REQUIRE_TLS.
Error readObservers(models::Extensions& e) {
  const auto statsInterval = readOptionalCount("STATS_INTERVAL", kMaxStatsInterval, "seconds");
  if (!statsInterval) return statsInterval.error();
  e.StatsInterval = *statsInterval;
  e.SummaryFile = getEnv("SUMMARY_FILE", "");
  e.StatsFile = getEnv("STATS_FILE", "");
  e.MetricsAddress = getEnv("METRICS_ADDRESS", "");
  if (!e.MetricsAddress.empty() && !isIpv4HostPort(e.MetricsAddress))
    return refused(
        "variable `METRICS_ADDRESS` must be an IPv4 address and a port from 1 to 65535, such as "
        "127.0.0.1:9464");
  e.RequireTls = envValue("REQUIRE_TLS").has_value();
  return {};
}

// Shards of the credentials file and the addresses to connect from.
Error readScale(models::Extensions& e) {
  const auto shard = readShardSettings();
  if (!shard) return shard.error();
  e.ShardCount = shard->count;
  e.ShardIndex = shard->index;
  auto sources = readSourceAddresses();
  if (!sources) return sources.error();
  e.SourceAddresses = std::move(sources.value());
  return {};
}

// The load-shape settings, each off when unset.
Error readLoadShape(const models::GeneralOptions& general, models::Extensions& e) {
  const auto rate = getEnvNumber("CONNECT_RATE");
  if (!rate) return rate.error();
  if (*rate) {
    if (!(**rate >= kMinConnectRate && **rate <= kMaxConnectRate))
      return refused(
          "variable `CONNECT_RATE` must be a number of sessions per second from {} to {}",
          kMinConnectRate, kMaxConnectRate);
    e.ConnectRate = **rate;
  }
  const auto spread = getEnvNumber("PRESENCE_SPREAD");
  if (!spread) return spread.error();
  if (*spread) {
    const std::int64_t intervalSeconds = general.PresenceStatusDelay / 1000;
    if (!(**spread >= 0 && **spread < static_cast<double>(intervalSeconds)))
      return refused(
          "variable `PRESENCE_SPREAD` must be a number of seconds from 0 to below the {} seconds "
          "between presence rounds",
          intervalSeconds);
    e.PresenceSpread = static_cast<std::int64_t>(std::floor(**spread * 1000));
  }
  const std::string style = getEnv("PRESENCE_STYLE", "");
  if (style == "standard")
    e.Style = models::PresenceStyle::Standard;
  else if (!style.empty())
    return refused("variable `PRESENCE_STYLE` must be `standard` or unset");
  return {};
}

// The TLS library and the trust roots.
Error readTls(models::Extensions& e) {
  const std::string library = getEnv("TLS_LIBRARY", "");
  if (library == "gnutls")
    e.Tls = models::TlsLibrary::GnuTls;
  else if (library == "openssl")
    e.Tls = models::TlsLibrary::OpenSsl;
  else if (!library.empty())
    return refused("variable `TLS_LIBRARY` must be `openssl`, `gnutls` or unset");
  e.CertFile = getEnv("SSL_CERT_FILE", "");
  e.CertDir = getEnv("SSL_CERT_DIR", "");
  return checkTrustRoots(e.CertFile, e.CertDir);
}

Error readMechanisms(models::Extensions& e) {
  const std::string list = getEnv("SASL_MECHANISMS", "");
  if (list.empty()) return {};
  auto parsed = parseSaslMechanisms(list);
  if (!parsed) return refused("variable `SASL_MECHANISMS` {}", parsed.error().text());
  e.SaslMechanisms = std::move(parsed.value());
  return {};
}

// Commanders and their commands, off unless a commanders' file is given.
Error readCommands(models::Extensions& e) {
  std::string commanders = getEnv("COMMANDER_CREDENTIALS", "");
  const auto commandRate = getEnvNumber("COMMAND_RATE");
  if (!commandRate) return commandRate.error();
  const auto commandTimeout = getEnvInt("COMMAND_TIMEOUT", kDefaultCommandTimeout);
  if (!commandTimeout) return commandTimeout.error();
  const auto commandCount = getEnvInt("COMMAND_COUNT", 0);
  if (!commandCount) return commandCount.error();
  if (commanders.empty()) {
    for (const char* name : {"COMMAND_RATE", "COMMAND_TIMEOUT", "COMMAND_COUNT"})
      if (envValue(name))
        return refused("variable `{}` needs `COMMANDER_CREDENTIALS`, the commanders' accounts",
                       name);
  }
  if (*commandRate && !(**commandRate >= kMinCommandRate && **commandRate <= kMaxCommandRate))
    return refused("variable `COMMAND_RATE` must be a number of commands per second from {} to {}",
                   kMinCommandRate, kMaxCommandRate);
  if (*commandTimeout < 1 || *commandTimeout > kMaxCommandTimeout)
    return refused("variable `COMMAND_TIMEOUT` must be a whole number of seconds from 1 to {}",
                   kMaxCommandTimeout);
  if (*commandCount < 0)
    return refused("variable `COMMAND_COUNT` must be a whole number of commands from 0 (no end)");
  if (commanders.empty()) return {};
  e.CommanderCredentials = std::move(commanders);
  e.CommandRate = commandRate->value_or(kDefaultCommandRate);
  e.CommandTimeout = *commandTimeout;
  e.CommandCount = *commandCount;
  return {};
}

// Reconnection, the sessions' lifetime, the run's length and the I/O pool's threads.
Error readRunShape(models::Extensions& e) {
  if (Error err = readBackoff(e)) return err;
  const auto lifetime =
      readSeconds("SESSION_LIFETIME", kMaxLifetime, "the mean lifetime of a session");
  if (!lifetime) return lifetime.error();
  if (*lifetime > 0 && e.ReconnectMax == 0)
    return refused(
        "variable `SESSION_LIFETIME` needs `RECONNECT_BACKOFF`: units whose sessions "
        "close must be told when to come back");
  e.SessionLifetime = *lifetime;
  const auto runDuration = readSeconds("RUN_DURATION", kMaxRunDuration, "the length of the run");
  if (!runDuration) return runDuration.error();
  e.RunDuration = *runDuration;
  const auto ioThreads = readOptionalCount("IO_THREADS", kMaxIoThreads, "threads");
  if (!ioThreads) return ioThreads.error();
  e.IoThreads = *ioThreads;
  return {};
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

Result<Config> Load() {
  Config c;
  models::Extensions& e = c.Extensions;
  if (Error err = readGeneral(c)) return err;
  if (Error err = readObservers(e)) return err;
  if (Error err = readScale(e)) return err;
  if (Error err = readLoadShape(c.GeneralOptions, e)) return err;
  if (Error err = readTls(e)) return err;
  if (Error err = readMechanisms(e)) return err;
  if (Error err = readCommands(e)) return err;
  if (Error err = readRunShape(e)) return err;
  return c;
}

}  // namespace fleet::config
