// The lines of the statistics file and the file they go to.
#include "services/stats_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "common/io.h"
#include "common/log.h"
#include "config/models.h"
#include "services/statistics.h"

namespace fleet::services {
namespace {

// The samples of one interval: their count, percentiles and largest (null without
// samples), and the buckets that grew as [lower bound, upper bound, count] ("+Inf" the
// last upper bound), enough to add the intervals of several shards and take percentiles
// of the sum.
nlohmann::json intervalJson(const stats::Histogram& h) {
  nlohmann::json out = {{"count", h.count}};
  addPercentiles(out, h);
  out["max_seconds"] = h.count ? nlohmann::json(h.maxSeconds) : nlohmann::json(nullptr);
  nlohmann::json buckets = nlohmann::json::array();
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    if (h.buckets[i] == 0) continue;
    const double lower = i == 0 ? 0.0 : stats::bucketUpperSeconds(i - 1);
    const double upper = stats::bucketUpperSeconds(i);
    buckets.push_back(
        {lower, std::isinf(upper) ? nlohmann::json("+Inf") : nlohmann::json(upper), h.buckets[i]});
  }
  out["buckets"] = std::move(buckets);
  return out;
}

// The commands of the interval: their counts so far, each outcome as a rate, and the
// interval's samples of each of their times.
nlohmann::json commandsLine(const stats::Snapshot& now, const stats::Snapshot& before,
                            double seconds, const stats::Snapshot& commanders) {
  nlohmann::json counts = nlohmann::json::object();
  nlohmann::json rates = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kCommandOutcomes; ++i) {
    const std::string name(stats::name(static_cast<stats::CommandOutcome>(i)));
    counts[name] = now.commands[i];
    rates[name] = perSecond(now.commands[i], before.commands[i], seconds);
  }
  counts["in_flight"] = commandsInFlight(now);
  counts["commanders_established_now"] = commanders.establishedNow();
  nlohmann::json histograms = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kCommandTimes; ++i)
    histograms[std::string(stats::name(static_cast<stats::CommandTime>(i)))] =
        intervalJson(now.commandTimes[i].since(before.commandTimes[i]));
  return {{"counts", std::move(counts)},
          {"rates", std::move(rates)},
          {"histograms", std::move(histograms)}};
}

}  // namespace

nlohmann::json statsFileLine(const stats::Snapshot& now, const stats::Snapshot& before,
                             double seconds, const config::Config& config,
                             const stats::Snapshot* commanders) {
  nlohmann::json counts = countsJson(now, config);
  nlohmann::json failed = nlohmann::json::object();
  nlohmann::json ended = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    if (!shownReason(reason, now, config)) continue;
    (stats::isEnding(reason) ? ended : failed)[std::string(stats::name(reason))] = now.byReason[i];
  }
  // Every count that only grows, as a rate over the interval: the logins, the failures and
  // endings, and each event.
  nlohmann::json rates = {
      {"logins", perSecond(now.establishedTotal, before.establishedTotal, seconds)},
      {"failures", perSecond(now.failedTotal(), before.failedTotal(), seconds)},
      {"endings", perSecond(now.endedTotal(), before.endedTotal(), seconds)}};
  for (std::size_t i = 0; i < stats::kEvents; ++i)
    rates[std::string(stats::name(static_cast<stats::Event>(i)))] =
        perSecond(now.events[i], before.events[i], seconds);
  nlohmann::json histograms = nlohmann::json::object();
  std::vector<const stats::Histogram*> earlier;
  forEachHistogram(before,
                   [&](std::string_view, const stats::Histogram& h) { earlier.push_back(&h); });
  std::size_t k = 0;
  forEachHistogram(now, [&](std::string_view name, const stats::Histogram& h) {
    histograms[std::string(name)] = intervalJson(h.since(*earlier[k++]));
  });
  const bool reconnection = config.Extensions.reconnecting();
  if (reconnection)
    rates["reconnects"] = perSecond(now.reconnectsTotal(), before.reconnectsTotal(), seconds);
  nlohmann::json line = {{"format", "fleetload-stats"},        {"version", 1},
                         {"interval_seconds", seconds},        {"shard", shardJson(config)},
                         {"counts", std::move(counts)},        {"failed", std::move(failed)},
                         {"ended", std::move(ended)},          {"rates", std::move(rates)},
                         {"histograms", std::move(histograms)}};
  if (reconnection) line["reconnects"] = reconnectsJson(now);
  if (commanders) line["commands"] = commandsLine(now, before, seconds, *commanders);
  return line;
}

namespace {

// The commanders' sessions, when there are commanders.
std::optional<stats::Snapshot> commandersNow(const config::Config& config) {
  if (config.Extensions.CommanderCredentials.empty()) return std::nullopt;
  return stats::snapshot(stats::Group::Commanders);
}

}  // namespace

StatsFile::~StatsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error StatsFile::open(const std::string& path, const config::Config& config) {
  std::lock_guard lock(mutex_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error(systemReason(errno));
  path_ = path;
  config_ = config;
  fd_ = fd;
  startedAt_ = lastAt_ = stats::Clock::now();
  before_ = stats::snapshot();
  const auto commanders = commandersNow(config_);
  nlohmann::json line =
      statsFileLine(before_, before_, 0, config_, commanders ? &*commanders : nullptr);
  line["start"] = true;
  line["settings"] = settingsJson(config_);
  writeLine(std::move(line));
  return Error{};
}

void StatsFile::write(bool last) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || closed_) return;
  const auto at = stats::Clock::now();
  const stats::Snapshot now = stats::snapshot();
  const auto commanders = commandersNow(config_);
  nlohmann::json line =
      statsFileLine(now, before_, std::chrono::duration<double>(at - lastAt_).count(), config_,
                    commanders ? &*commanders : nullptr);
  if (last) line["end"] = true;
  before_ = now;
  lastAt_ = at;
  closed_ = last;
  writeLine(std::move(line));
}

void StatsFile::writeLine(nlohmann::json line) {
  // The time first, so that a reader sees at once when each line was written. Bytes of a
  // failure text that are not UTF-8 are replaced rather than failing the line.
  const nlohmann::json when = isoTime(std::chrono::system_clock::now());
  const nlohmann::json elapsed = std::chrono::duration<double>(lastAt_ - startedAt_).count();
  const std::string rest = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string text = "{\"time\":" + when.dump() + ",\"elapsed_seconds\":" + elapsed.dump() +
                           "," + rest.substr(1) + "\n";
  // One write per line, to a file opened for appending: a reader (or a process killed
  // between two lines) sees whole lines, with at most the last one cut short.
  if (const int err = io::writeAll(fd_, text); err != 0) {
    if (!saidFailure_) log::linef("Unable to write statistics to {}: {}", path_, systemReason(err));
    saidFailure_ = true;
  }
}

}  // namespace fleet::services
