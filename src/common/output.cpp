// The output sinks: queues in front of standard output and standard error, each drained by
// a writer thread of its own, that pause producers when full.
#include "common/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/log.h"

namespace fleet::out {

asio::awaitable<void> Sink::room() {
  co_return;
}

Error writeDescriptor(int fd, std::string_view data, int& code) {
  if (const int err = io::writeAll(fd, data); err != 0) {
    code = err;
    const std::string name = fd == 1   ? "/dev/stdout"
                             : fd == 2 ? "/dev/stderr"
                                       : "descriptor " + std::to_string(fd);
    return Error("write " + name + ": " + systemReason(code));
  }
  return {};
}

bool discards(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
         minor(st.st_rdev) == 3;
}

namespace {

std::atomic<void (*)(int)> brokenPipeHandler{nullptr};

// How long the writer lets a queue that has just become non-empty fill before it writes,
// and the size at which it writes at once.
constexpr std::chrono::microseconds kGatherWait{500};
constexpr std::size_t kGatherBytes = 256u << 10;
// The most bytes of whole entries one write hands to the descriptor: the writer looks for
// a request to stop between two writes, so that what the descriptor got ends with an entry.
constexpr std::size_t kChunkBytes = 64u << 10;
// Room kept free in a pipe beyond the bytes it holds: its pages may be partly filled.
constexpr std::size_t kPipeSlack = 2 * 4096;
// The size of a pipe's pages.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
// A writer that waits for room in a pipe: the longest wait for the pipe to take anything
// (it then looks whether it is to stop), and the pause before it looks again when the pipe
// takes something but not yet enough.
constexpr std::chrono::milliseconds kRoomWait{100};
constexpr std::chrono::milliseconds kRoomPoll{2};

// A suspended producer, resumed on its own executor once there is room.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler&& h) : handler(std::move(h)) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

// A queue in front of one file descriptor, drained by a thread of its own. Appends never
// wait for the descriptor. Once a write to the descriptor has failed, every later append
// reports that failure. A standard stream's sink reports EPIPE to the broken-pipe handler.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, bool standard = false)
      : fd_(fd), standard_(standard), discards_(discards(fd)) {}
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  ~FdSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  asio::awaitable<void> room() override {
    if (!full()) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (pending_.size() + inFlight_ <= kLowWater || failed_) {
            lock.unlock();
            WaiterFor<decltype(handler)>(std::move(handler)).resume();
            return;
          }
          waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
  }

  bool discarding() const { return discards_; }

  // Read by every write and every read of every session: kept in an atomic flag, updated
  // under the lock, so that asking takes no lock.
  bool full() const override { return full_.load(std::memory_order_relaxed); }

  std::size_t backlog() {
    std::lock_guard lock(mutex_);
    return pending_.size() + inFlight_;
  }

  void flush() {
    std::unique_lock lock(mutex_);
    if (!started_) return;
    idle_.wait(lock, [this] { return (pending_.empty() && inFlight_ == 0) || failed_; });
  }

  // Waits until every byte appended before the call has been written, or the sink has
  // failed, at most until `deadline`.
  bool flushUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    return idle_.wait_until(lock, deadline, [&] { return written_ >= target || failed_; });
  }

  void seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
  }

  // Lets the writer finish the write it is in, whole entries, and start no other; waits for
  // that at most until `deadline`. Returns the bytes appended and never written.
  std::uint64_t stopAtEntry(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    stop_ = true;
    stopRequested_.store(true, std::memory_order_relaxed);
    ready_.notify_all();
    idle_.wait_until(lock, deadline, [this] { return !writing_; });
    return appended_ - written_;
  }

 protected:
  Error append(std::span<const std::string_view> pieces) override {
    if (discards_) return {};
    std::unique_lock lock(mutex_);
    if (failed_) return failure_;
    if (sealed_) return {};
    if (!started_) {
      started_ = true;
      writer_ = std::thread([this] { drain(); });
    }
    const bool wake = pending_.empty();
    for (std::string_view piece : pieces) {
      pending_.append(piece);
      appended_ += piece.size();
    }
    pendingEnds_.push_back(pending_.size());
    updateFull();
    if (wake) ready_.notify_one();
    return {};
  }

 private:
  void drain() {
    std::string batch;
    std::vector<std::size_t> ends;  // where each entry of `batch` ends
    std::unique_lock lock(mutex_);
    pipeCapacity_ = pipeCapacity();
    for (;;) {
      ready_.wait(lock, [this] { return !pending_.empty() || stopping_ || stop_; });
      if (stop_ || pending_.empty()) return;
      // A moment's wait lets the entries of a burst gather into one write, and spares the
      // producers a wake-up of this thread for each entry: while it waits here the queue
      // is not empty, so appends do not signal it.
      if (!stopping_ && pending_.size() < kGatherBytes) {
        lock.unlock();
        std::this_thread::sleep_for(kGatherWait);
        lock.lock();
      }
      batch.swap(pending_);
      ends.swap(pendingEnds_);
      inFlight_ = batch.size();
      lock.unlock();
      int code = 0;
      Error err = writeEntries(batch, ends, code);
      batch.clear();
      if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();
      ends.clear();
      lock.lock();
      inFlight_ = 0;
      if (err) {
        failed_ = true;
        failure_ = err;
        pending_.clear();
        pendingEnds_.clear();
      }
      updateFull();
      idle_.notify_all();
      if (!waiters_.empty() && (pending_.size() <= kLowWater || failed_)) {
        auto resumed = std::move(waiters_);
        waiters_.clear();
        lock.unlock();
        for (auto& w : resumed) w->resume();
        lock.lock();
      }
      if (failed_) {
        lock.unlock();
        auto* handler = brokenPipeHandler.load();
        if (code == EPIPE && standard_ && handler) handler(fd_);
        return;
      }
      if (stop_) return;
    }
  }

  // Writes `batch` in runs of whole entries, each at most kChunkBytes (an entry larger than
  // that alone), until it is written, a write fails, or a stop is asked for between two
  // runs. Into a pipe, a run is handed over only when the pipe has room for all of it, so
  // that a reader who stops reading leaves the pipe holding whole entries (an entry larger
  // than the pipe itself goes in as the reader takes it).
  Error writeEntries(const std::string& batch, const std::vector<std::size_t>& ends, int& code) {
    std::size_t at = 0;
    std::size_t next = 0;  // the first entry not yet written
    while (at < batch.size()) {
      std::size_t limit = kChunkBytes;
      if (pipeCapacity_ > 0) {
        const std::size_t first = ends[next] - at;
        std::size_t room = 0;
        while ((room = pipeRoom()) < first && first <= pipeCapacity_) {
          if (stopRequested_.load(std::memory_order_relaxed)) return {};
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, static_cast<int>(kRoomWait.count())) <= 0) continue;
          // A reader that has gone: the write is to fail with EPIPE at once.
          if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
          if (pipeRoom() < first) std::this_thread::sleep_for(kRoomPoll);
        }
        limit = std::min(limit, std::max(room, first));
      }
      std::size_t end = ends[next++];
      while (next < ends.size() && ends[next] - at <= limit) end = ends[next++];
      {
        std::lock_guard lock(mutex_);
        if (stop_) return {};
        writing_ = true;
      }
      Error err = writeDescriptor(fd_, std::string_view(batch).substr(at, end - at), code);
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
        if (!err) written_ += end - at;
        if (!err && pipeCapacity_ > 0) heldWrites_.push_back({written_, pagesFor(end - at)});
        inFlight_ = batch.size() - end;
        updateFull();
      }
      idle_.notify_all();
      if (err) return err;
      at = end;
    }
    return {};
  }

  // The capacity of the pipe the descriptor is, or 0 when it is no pipe.
  std::size_t pipeCapacity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    const int size = ::fcntl(fd_, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }

  // What the pipe takes now without a wait: all of its capacity when it is empty, else what
  // is left with slack for its partly filled pages, and no more than its free pages. A
  // write takes new pages for all its bytes but the few that fit into the last page it
  // finds, so a pipe of many short writes holds far fewer bytes than its capacity: the
  // pages of the writes still in it are counted, each write's as if it had its own.
  std::size_t pipeRoom() {
    int held = 0;
    if (::ioctl(fd_, FIONREAD, &held) != 0 || held < 0) return 0;
    const std::uint64_t taken = written_ - std::min<std::uint64_t>(written_, held);
    while (!heldWrites_.empty() && heldWrites_.front().end <= taken) heldWrites_.pop_front();
    if (held == 0) return pipeCapacity_;
    std::size_t pages = 0;
    for (const HeldWrite& w : heldWrites_) pages += w.pages;
    const std::size_t pageRoom = pages < pipeCapacity_ / kPage ? pipeCapacity_ - pages * kPage : 0;
    const std::size_t used = static_cast<std::size_t>(held) + kPipeSlack;
    return std::min(used < pipeCapacity_ ? pipeCapacity_ - used : 0, pageRoom);
  }

  static std::size_t pagesFor(std::size_t bytes) { return (bytes + kPage - 1) / kPage; }

  // With the lock held.
  void updateFull() {
    full_.store(pending_.size() + inFlight_ >= kHighWater && !failed_, std::memory_order_relaxed);
  }

  const int fd_;
  const bool standard_;
  const bool discards_;  // the null device: no queue, no writer
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::string pending_;
  std::vector<std::size_t> pendingEnds_;  // where each entry of pending_ ends
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::size_t inFlight_ = 0;
  std::uint64_t appended_ = 0;  // bytes ever queued
  std::uint64_t written_ = 0;   // bytes ever handed to the descriptor
  std::thread writer_;
  bool started_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  bool sealed_ = false;
  bool stop_ = false;     // no write is to start any more
  bool writing_ = false;  // the writer is inside a write to the descriptor
  std::atomic<bool> stopRequested_{false};
  std::size_t pipeCapacity_ = 0;  // the writer's alone
  // The writes that may still be in the pipe, the writer's alone: where each ends in the
  // bytes ever written, and the pages it can take.
  struct HeldWrite {
    std::uint64_t end;
    std::size_t pages;
  };
  std::deque<HeldWrite> heldWrites_;
  std::atomic<bool> full_{false};
  Error failure_;
};

FdSink& stdoutSink() {
  static FdSink* sink = new FdSink(1, true);  // never destroyed: sessions write until the end
  return *sink;
}
FdSink& stderrSink() {
  static FdSink* sink = new FdSink(2, true);
  return *sink;
}

}  // namespace

std::unique_ptr<Sink> descriptorSink(int fd) {
  return std::make_unique<FdSink>(fd);
}

Sink& standardOutput() {
  return stdoutSink();
}
Sink& standardError() {
  return stderrSink();
}
bool standardOutputDiscards() {
  return stdoutSink().discarding();
}

std::size_t standardOutputBacklog() {
  return stdoutSink().backlog();
}

void flushAll() {
  stdoutSink().flush();
  stderrSink().flush();
}

bool drainStandardStreams(std::chrono::steady_clock::time_point deadline) {
  // Both writers work at once; each wait ends by the same deadline.
  const bool out = stdoutSink().flushUntil(deadline);
  const bool err = stderrSink().flushUntil(deadline);
  return out && err;
}

void sealStandardStreams() {
  stdoutSink().seal();
  stderrSink().seal();
}

void stopStandardStreams(std::chrono::steady_clock::time_point deadline, std::string_view bound) {
  const std::uint64_t out = stdoutSink().stopAtEntry(deadline);
  const std::uint64_t err = stderrSink().stopAtEntry(deadline);
  if (out == 0 && err == 0) return;
  // Standard error's writer has stopped: this line goes straight to the descriptor, if it
  // takes it now.
  const std::string line = log::formatLine(
      fmt::format("Stopped at the {} bound: {} bytes of standard output and {} bytes of "
                  "standard error left unwritten",
                  bound, out, err),
      std::time(nullptr));
  pollfd p{2, POLLOUT, 0};
  if (::poll(&p, 1, 100) > 0 && (p.revents & POLLOUT)) {
    int code = 0;
    (void)writeDescriptor(2, line, code);
  }
}

void onBrokenPipe(void (*handler)(int fd)) {
  brokenPipeHandler.store(handler);
}

Error MemorySink::append(std::span<const std::string_view> pieces) {
  std::lock_guard lock(mutex_);
  for (std::string_view piece : pieces) data_.append(piece);
  ++writes_;
  return {};
}

std::string MemorySink::contents() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::size_t MemorySink::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  data_.clear();
  writes_ = 0;
}

TrafficBlock trafficBlock(Traffic direction, std::string_view bytes, bool whole) {
  TrafficBlock block;
  block.pieces[0] = direction == Traffic::Send ? "SEND:\n" : "RECV:\n";
  block.count = 1;
  if (whole) {
    block.pieces[1] = bytes;
    block.pieces[2] = "\n\n";
    block.count = 3;
  }
  return block;
}

}  // namespace fleet::out
