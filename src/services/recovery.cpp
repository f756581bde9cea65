// The recovery episodes: drops grouped by the window of their first, returns timed from it.
#include "services/recovery.h"

#include <algorithm>
#include <cmath>

namespace fleet::services {

std::optional<double> RecoveryTracker::Episode::secondsTo(double q) const {
  // Rounded up to whole units: with 5 dropped, q = 0.5 needs ceil(2.5) = 3 returns, and the answer
  // is back[2].
  const auto needed = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(dropped)));
  if (needed == 0) return 0.0;
  if (back.size() < needed) return std::nullopt;
  return back[needed - 1];
}

void RecoveryTracker::closeWindow(Clock::time_point at) {
  if (!open_) return;
  const auto found = candidates_.find(*open_);
  // An end exactly kRecoveryWindow after the start still belongs to the window. Closing stops new
  // drops from joining; a candidate that qualified stays in the map, so `up` can go on adding
  // returns to it.
  if (at - found->second.episode.start <= kRecoveryWindow) return;
  if (!qualified(found->second)) candidates_.erase(found);
  open_.reset();
}

void RecoveryTracker::up(std::size_t unit, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  ++established_;
  const auto found = waiting_.find(unit);
  if (found == waiting_.end()) return;
  const auto candidate = candidates_.find(found->second);
  waiting_.erase(found);
  // The candidate was removed for too few drops, so this return is not timed.
  if (candidate == candidates_.end()) return;
  Episode& e = candidate->second.episode;
  e.back.push_back(std::chrono::duration<double>(at - e.start).count());
}

void RecoveryTracker::down(std::size_t unit, Clock::time_point at, bool planned) {
  std::lock_guard lock(mutex_);
  const std::uint64_t before = established_;
  if (established_ > 0) --established_;
  // A planned end lowers the established count but neither opens a window nor joins one.
  if (planned) return;
  closeWindow(at);
  if (!open_) {
    if (candidates_.size() >= kMaxEpisodes) {
      ++untracked_;
      return;
    }
    Candidate c;
    c.episode.start = at;
    // One percent rounded up, of the count before this drop: 250 established give 349 / 100 = 3.
    c.threshold = std::max<std::uint64_t>(1, (before + 99) / 100);
    open_ = next_++;
    candidates_.emplace(*open_, std::move(c));
  }
  ++candidates_[*open_].episode.dropped;
  waiting_[unit] = *open_;
}

std::vector<RecoveryTracker::Episode> RecoveryTracker::episodes() const {
  std::lock_guard lock(mutex_);
  std::vector<Episode> out;
  // Numbers rise with time, so map order is oldest first. A candidate whose window is still open
  // is included once it qualifies.
  for (const auto& [number, c] : candidates_)
    if (qualified(c)) out.push_back(c.episode);
  return out;
}

std::uint64_t RecoveryTracker::untracked() const {
  std::lock_guard lock(mutex_);
  return untracked_;
}

RecoveryTracker& fleetRecoveries() {
  static auto* tracker = new RecoveryTracker();  // units report until the very end
  return *tracker;
}

}  // namespace fleet::services
