// Reporters of the fleet statistics (common/stats.h): the statistics line of the program
// log, the summary at the end (a block in the program log and a JSON file), and the
// Prometheus endpoint. Each is off unless its setting asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/stats.h"
#include "config/models.h"

namespace fleet::services {

// The reporters below take the run's settings (`config`) as Load made them: which of them
// are set decides what the reports hold.

// Starts what the settings ask for: the metrics endpoint (a fatal line when its address
// cannot be served), the statistics line every STATS_INTERVAL seconds, and the summary at
// the end. Called once after Load, with the I/O pool running, before Init.
void StartObservers(const config::Config& config);

// The end of a run: the summary block in the program log when STATS_INTERVAL is set, the
// summary file when SUMMARY_FILE names one (a failure to write it is logged).
void WriteSummaries(const config::Config& config);

// What one statistics line needs to remember of the line before.
class StatsLine {
 public:
  explicit StatsLine(const config::Config& config)
      : reconnection_(config.Extensions.reconnecting()) {}

  // The lines for the interval since the last call: the statistics line, then one line per
  // reason seen for the first time naming its first units, then (once) a line saying so
  // when every unit has failed. With `commanders` (the commanders' sessions, when there
  // are any) the statistics line also tells of them and of the commands.
  std::vector<std::string> next(const stats::Snapshot& now, std::chrono::duration<double> elapsed,
                                const stats::Snapshot* commanders = nullptr);

 private:
  bool reconnection_;
  stats::Snapshot before_;
  std::array<bool, stats::kReasons> named_{};
  bool saidAllFailed_ = false;
};

// The summary block's lines for the program log; with `commanders`, also theirs and the
// commands'.
std::vector<std::string> summaryLines(const stats::Snapshot& snap, const config::Config& config,
                                      const stats::Snapshot* commanders = nullptr);

// The summary as JSON (the format of scripts/merge-summaries, described in the README); with
// `commanders`, it holds "commands".
nlohmann::json summaryJson(const stats::Snapshot& snap, const config::Config& config,
                           const stats::Snapshot* commanders = nullptr);

// The summary's "commands": the commands' counts and histograms (in milliseconds) and the
// commanders' sessions.
nlohmann::json commandsJson(const stats::Snapshot& snap, const stats::Snapshot& commanders);

// The commands sent and neither acknowledged nor lost yet.
std::uint64_t commandsInFlight(const stats::Snapshot& snap);

// Whether the summary file can be made at `path`: a new file can be created in its folder,
// and the path is not a folder. Creates and removes such a file.
Error checkSummaryFile(const std::string& path);

// Writes summaryJson of the current statistics to `path`, through a new file beside it,
// created exclusively under a unique name without following links, then renamed into place.
Error writeSummaryFile(const std::string& path, const config::Config& config);
// The same for statistics already read.
Error writeSummaryFile(const std::string& path, const config::Config& config,
                       const stats::Snapshot& snap, const stats::Snapshot* commanders = nullptr);

// With reconnection: the attempts scheduled, by the reason they follow (reasons seen only).
nlohmann::json reconnectsJson(const stats::Snapshot& snap);

class RecoveryTracker;
// The recovery episodes of the summary, their starts placed before `end` (now).
nlohmann::json recoveriesJson(const RecoveryTracker& tracker,
                              std::chrono::system_clock::time_point end);

// Whether a reason is reported at all: the lifetime ending only with SESSION_LIFETIME.
bool shownReason(stats::Reason reason, const stats::Snapshot& snap, const config::Config& config);

// "12.3 ms", "1.25 s".
std::string formatSeconds(double seconds);

// Pieces of the summary that the statistics file's lines share.
// The rate of a count over an interval: 0 for an interval of no length or a count that did
// not grow.
double perSecond(std::uint64_t now, std::uint64_t before, double seconds);
// A histogram's "p50", "p90" and "p99" into `out`, in seconds times `scale` (1e3:
// milliseconds); null without samples.
void addPercentiles(nlohmann::json& out, const stats::Histogram& h, double scale = 1);
// "2026-12-20T14:00:00.123Z".
std::string isoTime(std::chrono::system_clock::time_point when);
// The counts: records, sessions by state, pending replies and every event.
nlohmann::json countsJson(const stats::Snapshot& snap, const config::Config& config);
// Every histogram with its name: the establishment, then each of its steps.
void forEachHistogram(const stats::Snapshot& snap,
                      const std::function<void(std::string_view, const stats::Histogram&)>& visit);
// The run's settings, and which shard of the credentials file it ran (null: the whole).
nlohmann::json settingsJson(const config::Config& config);
nlohmann::json shardJson(const config::Config& config);

}  // namespace fleet::services
