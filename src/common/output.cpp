#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace fleet::out {
namespace {

// A queue in front of one file descriptor, drained by a thread of its own. Appends never
// wait for the descriptor. Once a write to the descriptor has failed, every later append
// reports that failure.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  Error write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    if (failed_) return failure_;
    if (!started_) {
      started_ = true;
      std::thread([this] { drain(); }).detach();
    }
    const bool wake = pending_.empty();
    pending_.append(bytes);
    if (wake) ready_.notify_one();
    return {};
  }

  std::size_t backlog() {
    std::lock_guard lock(mutex_);
    return pending_.size() + inFlight_;
  }

  void flush() {
    std::unique_lock lock(mutex_);
    if (!started_) return;
    idle_.wait(lock, [this] { return (pending_.empty() && inFlight_ == 0) || failed_; });
  }

 private:
  void drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !pending_.empty(); });
      batch.swap(pending_);
      inFlight_ = batch.size();
      lock.unlock();
      Error err = writeAll(batch);
      batch.clear();
      if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();
      lock.lock();
      inFlight_ = 0;
      if (err) {
        failed_ = true;
        failure_ = err;
        pending_.clear();
      }
      if (pending_.empty()) idle_.notify_all();
      if (failed_) return;
    }
  }

  Error writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write ") + (fd_ == 1 ? "/dev/stdout: " : "/dev/stderr: ") +
                     std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::string pending_;
  std::size_t inFlight_ = 0;
  bool started_ = false;
  bool failed_ = false;
  Error failure_;
};

FdSink& stdoutSink() {
  static FdSink* sink = new FdSink(1);  // never destroyed: the writer thread outlives main
  return *sink;
}
FdSink& stderrSink() {
  static FdSink* sink = new FdSink(2);
  return *sink;
}

}  // namespace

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

Error MemorySink::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  data_.append(bytes);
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
