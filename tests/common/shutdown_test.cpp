// The terminating paths inside one process: the hooks run after what was queued before the
// end and before the final drain, a second signal ends the process at once, and a standard
// stream whose reader has gone ends it as SIGPIPE would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/output.h"
#include "common/shutdown.h"

namespace fleet {
namespace {

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// What every death test's process does first: the signals are blocked before any thread
// starts, as main does.
void installAsMainDoes() {
  signal(SIGPIPE, SIG_IGN);
  shutdown::install();
}

[[noreturn]] void signalAfterHooksAreRegistered(int sig) {
  installAsMainDoes();
  shutdown::addHook([] { out::standardError().write("first hook\n"); });
  shutdown::addHook([] { out::standardError().write("second hook\n"); });
  out::standardError().write("queued before the signal\n");
  kill(getpid(), sig);
  waitForTheEnd();
}

TEST(Shutdown, ASignalRunsTheHooksInOrderAfterTheQueuedOutputAndEndsByThatSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(signalAfterHooksAreRegistered(sig), ::testing::KilledBySignal(sig),
                "queued before the signal\nfirst hook\nsecond hook\n")
        << strsignal(sig);
  }
}

[[noreturn]] void signalAgainDuringTheEnd() {
  installAsMainDoes();
  shutdown::addHook([] {
    kill(getpid(), SIGINT);
    waitForTheEnd();  // a hook that never returns: only the second signal ends the process
  });
  kill(getpid(), SIGTERM);
  waitForTheEnd();
}

TEST(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalAgainDuringTheEnd(), ::testing::KilledBySignal(SIGINT), "");
}

// Standard output (or error) becomes a pipe whose reader has gone.
[[noreturn]] void writeToAClosedPipe(int fd) {
  installAsMainDoes();
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  close(fds[0]);
  dup2(fds[1], fd);
  out::Sink& other = fd == 1 ? out::standardError() : out::standardOutput();
  out::Sink& broken = fd == 1 ? out::standardOutput() : out::standardError();
  shutdown::addHook([] { out::standardError().write("hook ran\n"); });
  other.write("queued on the other stream\n");
  broken.write("lost\n");
  waitForTheEnd();
}

TEST(Shutdown, EpipeOnAStandardStreamRunsTheHooksAndEndsAsSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test sees standard error only: with standard output broken, both lines show
  // there; with standard error broken, the process still ends by SIGPIPE.
  EXPECT_EXIT(writeToAClosedPipe(1), ::testing::KilledBySignal(SIGPIPE),
              "queued on the other stream\nhook ran\n");
  EXPECT_EXIT(writeToAClosedPipe(2), ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace fleet
