// Output sinks. Standard output and standard error are shared by every session and task:
// each write is appended whole to the stream's queue and a writer thread of its own hands
// it to the file descriptor, so no I/O thread ever blocks on a slow terminal or pipe.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::out {

class Sink {
 public:
  virtual ~Sink() = default;
  // Appends `bytes` whole; concurrent writes never interleave within each other.
  Error write(std::string_view bytes) {
    return append(std::span<const std::string_view>(&bytes, 1));
  }
  // Appends the pieces, in order, as one entry: no other write comes between them.
  Error write(std::initializer_list<std::string_view> pieces) {
    return append(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }
  Error write(std::span<const std::string_view> pieces) { return append(pieces); }

  // Completes when the sink has room for more output: at once unless its queue has grown
  // past its high-water mark, else once the queue has drained to its low-water mark.
  // Producers that can wait call it before producing more, so that a reader that stops
  // reading pauses them instead of growing the process without bound.
  virtual asio::awaitable<void> room();
  // True while room() would wait.
  virtual bool full() const { return false; }

 protected:
  // Appends one entry of one or more pieces: the path of every write.
  virtual Error append(std::span<const std::string_view> pieces) = 0;
};

// One block of a traffic log: "SEND:" (bytes written to a stream) or "RECV:" (bytes read
// from it) and a line feed, the bytes, two line feeds. The block of a write that failed is
// its first line alone.
enum class Traffic { Send, Recv };
struct TrafficBlock {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::span<const std::string_view> view() const { return {pieces.data(), count}; }
};
TrafficBlock trafficBlock(Traffic direction, std::string_view bytes, bool whole = true);

// Queue bounds of the standard-stream sinks, in bytes.
inline constexpr std::size_t kHighWater = 64u << 20;
inline constexpr std::size_t kLowWater = 16u << 20;

// Writes the whole of `data` to descriptor `fd` at once, in as many writes as it takes.
// On failure `code` is the errno and the text names the descriptor.
Error writeDescriptor(int fd, std::string_view data, int& code);

// True when descriptor `fd` is the null device (character device 1:3, /dev/null): what is
// written to it is thrown away, so nothing bound for it needs to be made. A sink in front of
// such a descriptor drops every write at once, reporting success.
bool discards(int fd);

// The process-wide sinks for file descriptors 1 and 2.
Sink& standardOutput();
Sink& standardError();

// True when standard output is the null device, as seen at the first call: the sessions
// then make no traffic log at all.
bool standardOutputDiscards();

// A queued sink in front of any descriptor (the standard streams use one each). Its
// destructor writes out what is queued.
std::unique_ptr<Sink> descriptorSink(int fd);

// Bytes queued on standard output and not yet handed to the descriptor.
std::size_t standardOutputBacklog();

// Writes out everything queued on both streams; used before the process exits.
void flushAll();

// Waits until both standard streams have handed to their descriptors every byte queued
// before the call (or a stream has failed), at most until `deadline`. False on time-out.
bool drainStandardStreams(std::chrono::steady_clock::time_point deadline);

// From now on both standard streams drop every new write (reporting success), so that a
// drain that follows ends at an entry boundary however busy the writers are.
void sealStandardStreams();

// Stops both writers at the end of an entry: each finishes the write it is in (whole
// entries), at most until `deadline`, and starts no other. When bytes were left unwritten,
// says how many on standard error, in a program-log line written straight to its
// descriptor: "Stopped at the BOUND bound: N bytes of standard output and M bytes of
// standard error left unwritten".
void stopStandardStreams(std::chrono::steady_clock::time_point deadline, std::string_view bound);

// Sets the function called, on the stream's writer thread, when writing standard output
// (fd 1) or standard error (fd 2) fails with EPIPE. It runs after the stream has failed
// (its later writes report the failure) and may end the process. Without one, EPIPE is
// handled as any other write error.
void onBrokenPipe(void (*handler)(int fd));

// A sink that keeps everything written to it; for tests and tools.
class MemorySink final : public Sink {
 public:
  std::string contents() const;
  std::size_t writes() const;  // entries written, a write of several pieces counting once
  void clear();

 protected:
  Error append(std::span<const std::string_view> pieces) override;

 private:
  mutable std::mutex mutex_;
  std::string data_;
  std::size_t writes_ = 0;
};

}  // namespace fleet::out
