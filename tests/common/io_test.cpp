// The retry on EINTR and the whole write.
#include "common/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace fleet::io {
namespace {

TEST(Io, RetriesOnlyInterruptedCalls) {
  int calls = 0;
  // Interrupted twice, then a result: the call is made three times.
  EXPECT_EQ(retryInterrupted([&] {
              ++calls;
              if (calls < 3) {
                errno = EINTR;
                return -1;
              }
              return 7;
            }),
            7);
  EXPECT_EQ(calls, 3);
  // Another failure is the caller's, with its errno.
  calls = 0;
  EXPECT_EQ(retryInterrupted([&] {
              ++calls;
              errno = EAGAIN;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Io, WritesTheWholeTextOrTellsWhyNot) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // 40,000 bytes fit in a pipe's default 64 KiB, so the write ends before the read.
  const std::string text(40000, 'x');
  EXPECT_EQ(writeAll(fds[1], text), 0);
  EXPECT_EQ(writeAll(fds[1], ""), 0);
  std::string got(text.size() + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fds[0], got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got.substr(0, have), text);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeAll(fds[1], "x"), EPIPE);  // the reader is gone
  ::close(fds[1]);
  EXPECT_EQ(writeAll(fds[1], "x"), EBADF);
}

}  // namespace
}  // namespace fleet::io
