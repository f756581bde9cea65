// Output sinks. Standard output and standard error are shared by every session and task:
// each write is appended whole to the stream's queue and a writer thread of its own hands
// it to the file descriptor, so no I/O thread ever blocks on a slow terminal or pipe.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::out {

class Sink {
 public:
  virtual ~Sink() = default;
  // Appends `bytes` whole; concurrent writes never interleave within each other.
  virtual Error write(std::string_view bytes) = 0;

  // Completes when the sink has room for more output: at once unless its queue has grown
  // past its high-water mark, else once the queue has drained to its low-water mark.
  // Producers that can wait call it before producing more, so that a reader that stops
  // reading pauses them instead of growing the process without bound.
  virtual asio::awaitable<void> room();
  // True while room() would wait.
  virtual bool full() const { return false; }
};

// Queue bounds of the standard-stream sinks, in bytes.
inline constexpr std::size_t kHighWater = 64u << 20;
inline constexpr std::size_t kLowWater = 16u << 20;

// The process-wide sinks for file descriptors 1 and 2.
Sink& standardOutput();
Sink& standardError();

// A queued sink in front of any descriptor (the standard streams use one each). Its
// destructor writes out what is queued.
std::unique_ptr<Sink> descriptorSink(int fd);

// Bytes queued on standard output and not yet handed to the descriptor.
std::size_t standardOutputBacklog();

// Writes out everything queued on both streams; used before the process exits.
void flushAll();

// A sink that keeps everything written to it; for tests and tools.
class MemorySink final : public Sink {
 public:
  Error write(std::string_view bytes) override;
  std::string contents() const;
  std::size_t writes() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string data_;
  std::size_t writes_ = 0;
};

}  // namespace fleet::out
