// Output sinks. Standard output and standard error are shared by every session and task:
// each write is appended whole to the stream's queue and a writer thread of its own hands
// it to the file descriptor, so no I/O thread ever blocks on a slow terminal or pipe.
#pragma once

#include <cstddef>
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
};

// The process-wide sinks for file descriptors 1 and 2.
Sink& standardOutput();
Sink& standardError();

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
