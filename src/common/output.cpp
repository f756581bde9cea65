// The output sinks: queues in front of standard output and standard error, each drained by
// a writer thread of its own, that pause producers when full.
#include "common/output.h"

#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace fleet::out {

asio::awaitable<void> Sink::room() {
  co_return;
}

Error writeDescriptor(int fd, std::string_view data, int& code) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      const std::string name = fd == 1   ? "/dev/stdout"
                               : fd == 2 ? "/dev/stderr"
                                         : "descriptor " + std::to_string(fd);
      return Error("write " + name + ": " + systemReason(code));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::atomic<void (*)(int)> brokenPipeHandler{nullptr};

// How long the writer lets a queue that has just become non-empty fill before it writes,
// and the size at which it writes at once.
constexpr std::chrono::microseconds kGatherWait{500};
constexpr std::size_t kGatherBytes = 256u << 10;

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
  explicit FdSink(int fd, bool standard = false) : fd_(fd), standard_(standard) {}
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

 protected:
  Error append(std::span<const std::string_view> pieces) override {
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
    updateFull();
    if (wake) ready_.notify_one();
    return {};
  }

 private:
  void drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;
      // A moment's wait lets the entries of a burst gather into one write, and spares the
      // producers a wake-up of this thread for each entry: while it waits here the queue
      // is not empty, so appends do not signal it.
      if (!stopping_ && pending_.size() < kGatherBytes) {
        lock.unlock();
        std::this_thread::sleep_for(kGatherWait);
        lock.lock();
      }
      batch.swap(pending_);
      inFlight_ = batch.size();
      lock.unlock();
      int code = 0;
      Error err = writeDescriptor(fd_, batch, code);
      const std::size_t done = batch.size();
      batch.clear();
      if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();
      lock.lock();
      inFlight_ = 0;
      if (err) {
        failed_ = true;
        failure_ = err;
        pending_.clear();
      } else {
        written_ += done;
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
    }
  }

  // With the lock held.
  void updateFull() {
    full_.store(pending_.size() + inFlight_ >= kHighWater && !failed_, std::memory_order_relaxed);
  }

  const int fd_;
  const bool standard_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::string pending_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::size_t inFlight_ = 0;
  std::uint64_t appended_ = 0;  // bytes ever queued
  std::uint64_t written_ = 0;   // bytes ever handed to the descriptor
  std::thread writer_;
  bool started_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  bool sealed_ = false;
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

}  // namespace fleet::out
