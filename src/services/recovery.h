// Recovery episodes of a fleet that reconnects: moments when a share of the established
// units dropped together, and how long it took until they were established again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fleet::services {

// An episode: at least 1% of the units established when it began (and at least one)
// ended within kRecoveryWindow of its first ending. Sessions that closed themselves at the
// end of their lifetime are not drops.
inline constexpr std::chrono::seconds kRecoveryWindow{5};
// The episodes kept; later ones are counted but not followed.
inline constexpr std::size_t kMaxEpisodes = 1000;

class RecoveryTracker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Episode {
    Clock::time_point start;
    std::uint64_t dropped = 0;
    // Seconds from the start until each dropped unit was established again, in order.
    std::vector<double> back;
    // Seconds until the share `q` of the dropped units were back; none when not reached.
    std::optional<double> secondsTo(double q) const;
  };

  // A unit's session was established.
  void up(std::size_t unit, Clock::time_point at);
  // A unit's established session ended; `planned` when it closed at the end of its lifetime.
  void down(std::size_t unit, Clock::time_point at, bool planned);

  // The episodes so far, oldest first.
  std::vector<Episode> episodes() const;
  // Episodes beyond kMaxEpisodes, not followed.
  std::uint64_t untracked() const;

 private:
  struct Candidate {
    Episode episode;
    std::uint64_t threshold = 1;
  };
  static bool qualified(const Candidate& c) { return c.episode.dropped >= c.threshold; }
  // Closes the open candidate when its window is over at `at`, dropping it when too few
  // units dropped in it.
  void closeWindow(Clock::time_point at);

  mutable std::mutex mutex_;
  std::uint64_t established_ = 0;
  // Episodes and the open candidate, by number; a candidate that never became an episode
  // is removed, and the units that dropped in it are no longer followed.
  std::map<std::uint64_t, Candidate> candidates_;
  std::uint64_t next_ = 0;
  std::optional<std::uint64_t> open_;
  std::unordered_map<std::size_t, std::uint64_t> waiting_;  // dropped unit -> its candidate
  std::uint64_t untracked_ = 0;
};

// The fleet's tracker, fed by the units that reconnect and read by the summary.
RecoveryTracker& fleetRecoveries();

}  // namespace fleet::services
