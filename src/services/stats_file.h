// The statistics file (STATS_FILE): one JSON line per statistics interval, written as it
// goes, so that a run can be drawn over time while it runs and after it ended, however it
// ended. Each line stands on its own: the time, the counts, the interval's rates and the
// interval's percentiles of every histogram (with its buckets, so that the lines of several
// shards add up).
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "common/stats.h"
#include "config/models.h"

namespace fleet::services {

// The line for the interval from `before` to `now`, which took `seconds`. Every count of
// the snapshot is in it under the summary's names, every event as a rate too, and every
// histogram's samples of the interval. With `commanders` (the commanders' sessions, when
// there are any) it also holds "commands": the commands' counts, their rates and the
// interval's samples of their times. `config`: the run's settings.
nlohmann::json statsFileLine(const stats::Snapshot& now, const stats::Snapshot& before,
                             double seconds, const config::Config& config,
                             const stats::Snapshot* commanders = nullptr);

// The open file and what its next line needs of the one before. Thread-safe: the interval
// task and the end of the process both write.
class StatsFile {
 public:
  StatsFile() = default;
  StatsFile(const StatsFile&) = delete;
  StatsFile& operator=(const StatsFile&) = delete;
  ~StatsFile();

  // Creates (or empties) the file and writes the first line, of the counts at the start
  // and the run's settings, which later lines go by too. The error is the system's reason.
  Error open(const std::string& path, const config::Config& config);
  // The line of the interval since the last; `last` marks the line written at the end.
  // A failed write is logged once; the run goes on.
  void write(bool last = false);

 private:
  void writeLine(nlohmann::json line);

  std::mutex mutex_;
  std::string path_;
  config::Config config_;
  int fd_ = -1;
  bool closed_ = false;  // the end's line is written: nothing more
  bool saidFailure_ = false;
  stats::Snapshot before_;
  stats::Clock::time_point startedAt_{};
  stats::Clock::time_point lastAt_{};
};

}  // namespace fleet::services
