// The keepalive wheel: a service of each I/O context holding that context's keepalive
// entries in a list sorted by due time, and the one timer that fires them.

#include "session/keepalive.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace fleet::session {

class KeepaliveWheel final : public asio::execution_context::service {
 public:
  using Clock = KeepaliveEntry::Clock;
  using key_type = KeepaliveWheel;
  static asio::execution_context::id id;

  explicit KeepaliveWheel(asio::execution_context& context) : service(context) {}

  // Both return what the caller must release once no lock is held: a hold replaced or not
  // kept.
  std::shared_ptr<void> link(const asio::any_io_executor& executor, KeepaliveEntry& entry,
                             Clock::time_point due, std::shared_ptr<void> hold);
  std::shared_ptr<void> unlink(KeepaliveEntry& entry);

 private:
  void shutdown() override;
  void remove(KeepaliveEntry& entry);
  void arm();
  void fire(std::uint64_t generation);

  std::mutex mutex_;
  KeepaliveEntry* head_ = nullptr;
  KeepaliveEntry* tail_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  // Each wait of the timer carries the generation it was made in; a wait that has been
  // replaced by an earlier one finds a newer generation and does nothing.
  std::uint64_t generation_ = 0;
  bool shutDown_ = false;
};

asio::execution_context::id KeepaliveWheel::id;

namespace {

// The end of the bucket that holds `t`: `t` itself when it falls on a bucket boundary.
KeepaliveEntry::Clock::time_point bucketEnd(KeepaliveEntry::Clock::time_point t) {
  using Duration = KeepaliveEntry::Clock::duration;
  const auto width = std::chrono::duration_cast<Duration>(kKeepaliveBucket).count();
  const auto since = t.time_since_epoch().count();
  const auto buckets = since / width + (since % width > 0 ? 1 : 0);
  return KeepaliveEntry::Clock::time_point(Duration(buckets * width));
}

}  // namespace

std::shared_ptr<void> KeepaliveWheel::link(const asio::any_io_executor& executor,
                                           KeepaliveEntry& entry, Clock::time_point due,
                                           std::shared_ptr<void> hold) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return hold;  // the context is going away: nothing fires any more
  if (entry.linked_) remove(entry);
  entry.due_ = due;
  // From the tail: a new entry is due one interval from now, later than nearly all others.
  KeepaliveEntry* after = tail_;
  while (after && after->due_ > due) after = after->prev_;
  entry.prev_ = after;
  entry.next_ = after ? after->next_ : head_;
  (entry.next_ ? entry.next_->prev_ : tail_) = &entry;
  (after ? after->next_ : head_) = &entry;
  entry.linked_ = true;
  std::swap(entry.hold_, hold);
  if (!timer_) timer_.emplace(executor);
  arm();
  return hold;
}

std::shared_ptr<void> KeepaliveWheel::unlink(KeepaliveEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.linked_) return nullptr;
  remove(entry);
  return std::move(entry.hold_);
}

void KeepaliveWheel::remove(KeepaliveEntry& entry) {
  (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
  (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.linked_ = false;
}

// Waits for the bucket of the first entry, unless the timer already waits for it or for an
// earlier one. Called with the lock held.
void KeepaliveWheel::arm() {
  if (!head_) return;
  const auto at = bucketEnd(head_->due_);
  if (at >= armedFor_) return;
  armedFor_ = at;
  const std::uint64_t generation = ++generation_;
  timer_->expires_at(at);  // a wait for a later bucket ends and finds itself replaced
  timer_->async_wait([this, generation](asio::error_code) { fire(generation); });
}

void KeepaliveWheel::fire(std::uint64_t generation) {
  // The entries due now, with the holds that keep their owners alive until they have run.
  thread_local std::vector<std::pair<KeepaliveEntry*, std::shared_ptr<void>>> due;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || shutDown_) return;
    armedFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (head_ && head_->due_ <= now) {
      KeepaliveEntry& entry = *head_;
      remove(entry);
      due.emplace_back(&entry, std::move(entry.hold_));
    }
    arm();
  }
  for (auto& [entry, hold] : due) entry->keepaliveDue();
  due.clear();
}

void KeepaliveWheel::shutdown() {
  std::vector<std::shared_ptr<void>> holds;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    while (head_) {
      KeepaliveEntry& entry = *head_;
      remove(entry);
      holds.push_back(std::move(entry.hold_));
    }
    timer_.reset();
  }
  // Released without the lock: an owner that goes away now may cancel its entry.
  holds.clear();
}

void KeepaliveEntry::schedule(const asio::any_io_executor& executor, Clock::time_point due,
                              std::shared_ptr<void> hold) {
  auto& wheel = asio::use_service<KeepaliveWheel>(asio::query(executor, asio::execution::context));
  if (wheel_ && wheel_ != &wheel) cancel();
  wheel_ = &wheel;
  // Whatever the wheel gives back is released here, outside its lock.
  std::shared_ptr<void> released = wheel.link(executor, *this, due, std::move(hold));
}

void KeepaliveEntry::cancel() {
  if (!wheel_) return;
  std::shared_ptr<void> released = wheel_->unlink(*this);
}

KeepaliveEntry::~KeepaliveEntry() {
  // A linked entry's hold normally keeps its owner, and so the entry, alive.
  if (linked_) cancel();
}

}  // namespace fleet::session
