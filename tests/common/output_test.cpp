// The output sinks: concurrent writes to a memory sink stay whole; a descriptor sink's full
// queue pauses its producers until it drains, losing nothing, and a failed descriptor fails
// every later write, also when it fails while the writer waits for room in a full pipe; a
// pipe that is not read holds whole entries however its pages were filled; only the null
// device discards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/output.h"
#include "support/wait.h"

namespace fleet {
namespace {

TEST(MemorySink, ConcurrentWritesStayWhole) {
  out::MemorySink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&sink, t] {
      std::string block(100, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) sink.write(block);
    });
  for (auto& th : threads) th.join();
  std::string all = sink.contents();
  ASSERT_EQ(all.size(), 8u * 200 * 100);
  for (std::size_t i = 0; i < all.size(); i += 100)
    EXPECT_EQ(all.substr(i, 100), std::string(100, all[i])) << "write split at " << i;
}

// A reader that stops reading pauses producers that ask for room, and the queue keeps
// every byte: once the reader reads again, all of it arrives in order.
TEST(DescriptorSink, FullQueuePausesProducersUntilDrainedAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sink = out::descriptorSink(fds[1]);

  const std::string chunk(1 << 20, 'x');
  const std::size_t chunks = out::kHighWater / chunk.size() + 2;
  for (std::size_t i = 0; i < chunks; ++i) ASSERT_FALSE(sink->write(chunk));
  ASSERT_FALSE(sink->write("END"));

  asio::io_context io;
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sink->room();
        resumed = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(resumed) << "a producer got room while the queue was over its bound";

  std::size_t total = 0;
  std::string tail;
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      tail = (tail + buf.substr(0, static_cast<std::size_t>(n)));
      if (tail.size() > 3) tail.erase(0, tail.size() - 3);
      if (total == chunks * chunk.size() + 3) break;
    }
  });
  for (int i = 0; i < 100 && !resumed; ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(resumed);
  reader.join();
  EXPECT_EQ(total, chunks * chunk.size() + 3);
  EXPECT_EQ(tail, "END");
  sink.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Each write of a little over half a page takes a page of the pipe to itself, so that the
// pipe holds far fewer bytes than its capacity: the entries queued next go into the pipe
// that nobody reads only as far as they fit whole, and arrive, all of them, once it is read.
TEST(DescriptorSink, APipeNotReadHoldsWholeEntriesHoweverItsPagesAreFilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto capacity = static_cast<std::size_t>(::fcntl(fds[1], F_GETPIPE_SZ));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto sink = out::descriptorSink(fds[1]);
  auto held = [&] {
    int n = 0;
    return ::ioctl(fds[0], FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  };

  const std::string half(page / 2 + 1, 'h');
  const std::size_t halves = capacity / page / 2;
  for (std::size_t i = 1; i <= halves; ++i) {
    ASSERT_FALSE(sink->write(half));
    ASSERT_TRUE(
        test::waitUntil([&] { return held() == i * half.size(); }, std::chrono::seconds(10)));
  }
  const std::string entry(1000, 'e');
  const std::size_t entries = capacity / entry.size();
  for (std::size_t i = 0; i < entries; ++i) ASSERT_FALSE(sink->write(entry));
  // The writer has done what it can once the pipe has held the same bytes for a while.
  std::size_t now = held();
  for (int same = 0, i = 0; same < 10 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t next = held();
    same = next == now ? same + 1 : 0;
    now = next;
  }
  ASSERT_GE(now, halves * half.size());
  EXPECT_EQ((now - halves * half.size()) % entry.size(), 0u)
      << now << " bytes in the pipe end within an entry";
  EXPECT_LT(now, halves * half.size() + entries * entry.size()) << "the pipe took everything";

  std::size_t total = 0;
  std::string buf(1 << 16, '\0');
  const std::size_t all = halves * half.size() + entries * entry.size();
  while (total < all) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(total, all);
  sink.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Only the null device discards: another character device, a file, a pipe and a descriptor
// that is not open do not; a sink in front of a file gets every byte.
TEST(DescriptorSink, OnlyTheNullDeviceDiscards) {
  char path[] = "/tmp/fleet-output-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int null = ::open("/dev/null", O_WRONLY);
  const int zero = ::open("/dev/zero", O_WRONLY);
  const struct {
    const char* name;
    int fd;
    bool discards;
  } cases[] = {{"/dev/null", null, true},
               {"/dev/zero", zero, false},
               {"a file", file, false},
               {"a pipe", fds[1], false},
               {"not open", 1000, false}};
  for (const auto& c : cases) EXPECT_EQ(out::discards(c.fd), c.discards) << c.name;
  for (const int fd : {null, file}) {
    auto sink = out::descriptorSink(fd);
    EXPECT_FALSE(sink->write({"SEND:\n", "<presence/>", "\n\n"}));
  }
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 19);
  for (const int fd : {null, zero, file, fds[0], fds[1]}) ::close(fd);
  ::unlink(path);
}

TEST(DescriptorSink, FailedDescriptorFailsLaterWrites) {
  signal(SIGPIPE, SIG_IGN);  // writes fail with EPIPE instead
  // The reader gone before the first write, or once the pipe is full and the writer waits
  // for room in it.
  for (const bool fillFirst : {false, true}) {
    SCOPED_TRACE(fillFirst ? "reader gone from a full pipe" : "reader gone at once");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    auto sink = out::descriptorSink(fds[1]);
    if (fillFirst) {
      const std::string entry(1000, 'x');
      for (int i = 0; i < 2 * capacity / 1000; ++i) EXPECT_FALSE(sink->write(entry));
      int held = 0;
      EXPECT_TRUE(test::waitUntil(
          [&] { return ::ioctl(fds[0], FIONREAD, &held) == 0 && held > capacity / 2; },
          std::chrono::seconds(10)));
    }
    ::close(fds[0]);
    // Nothing has failed yet when the reader goes at once, so the write is queued; the
    // writer waiting for room in a full pipe may already have met the broken pipe.
    if (fillFirst)
      (void)sink->write("first");
    else
      EXPECT_FALSE(sink->write("first"));
    Error later;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          later = sink->write("again");
          return static_cast<bool>(later);
        },
        std::chrono::seconds(10)));
    EXPECT_NE(later.text().find("broken pipe"), std::string::npos) << later.text();
    sink.reset();
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace fleet
