// The keepalive schedules of the sessions of one I/O context, driven by one timer of that
// context. A session holds no timer of its own: it links an entry of its own into the wheel
// of its context, with the time of its next tick. The wheel keeps its entries sorted by that
// time (every keepalive has the same interval, so a new entry nearly always goes last) and
// wakes at most once per tick bucket, a few milliseconds wide, for every entry due in it.
// The buckets are the same in every context, so that the I/O threads' wake-ups fall
// together. An entry fires at its own time or within one bucket after it, never before.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace fleet::session {

class KeepaliveWheel;

// One schedule in a wheel, kept inside its owner.
class KeepaliveEntry {
 public:
  using Clock = std::chrono::steady_clock;

  KeepaliveEntry() = default;
  KeepaliveEntry(const KeepaliveEntry&) = delete;
  KeepaliveEntry& operator=(const KeepaliveEntry&) = delete;

  // Links the entry into the wheel of `executor`'s context, due at `due`; `hold` keeps the
  // owner alive until the entry fires or is cancelled. An entry already linked moves.
  void schedule(const asio::any_io_executor& executor, Clock::time_point due,
                std::shared_ptr<void> hold);
  // Unlinks the entry, if linked; it does not fire afterwards.
  void cancel();

 protected:
  virtual ~KeepaliveEntry();
  // Runs on a thread of the wheel's context once the entry's time has come, the entry
  // being unlinked already. The owner's hold is released after it returns.
  virtual void keepaliveDue() = 0;

 private:
  friend class KeepaliveWheel;
  KeepaliveWheel* wheel_ = nullptr;  // the wheel of the latest schedule
  // The rest belongs to the wheel and is guarded by its lock.
  bool linked_ = false;
  KeepaliveEntry* prev_ = nullptr;
  KeepaliveEntry* next_ = nullptr;
  Clock::time_point due_{};
  std::shared_ptr<void> hold_;
};

// The width of a tick bucket.
inline constexpr std::chrono::milliseconds kKeepaliveBucket{4};

}  // namespace fleet::session
