// The process runner that the settings tests start the program with.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/test_env.h"

namespace fleet::test {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so its quoting is read by the shell alone. The
// program's path is not part of args, as runProcess and Process take it separately.
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.args = {"-c", std::move(script)};
  return options;
}

// The child inherits this process's variables except where env names them: nullopt removes one and
// a string sets one. `${X-unset}` gives `unset` only when the variable is absent, so one that was
// merely emptied would not pass as removed.
TEST(ProcessRunner, EnvironmentWorkingDirectoryAndExitStatus) {
  ::setenv("FLEET_RUNNER_INHERITED", "yes", 1);
  ::setenv("FLEET_RUNNER_REMOVED", "present", 1);
  const std::string dir = workDir();
  ProcessOptions options = shell(
      "echo \"$FLEET_RUNNER_INHERITED|${FLEET_RUNNER_REMOVED-unset}|$FLEET_RUNNER_ADDED\"; "
      "pwd; echo to-err >&2; exit 3");
  options.env["FLEET_RUNNER_REMOVED"] = std::nullopt;
  options.env["FLEET_RUNNER_ADDED"] = "a b=c";
  options.workDir = dir;

  const ProcessResult r = runProcess("/bin/sh", options);
  ::unsetenv("FLEET_RUNNER_INHERITED");
  ::unsetenv("FLEET_RUNNER_REMOVED");
  ASSERT_EQ(r.startError, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  // canonical resolves symbolic links in the folder's path, so that it can be compared with what
  // pwd prints in the child.
  EXPECT_EQ(r.out, "yes|unset|a b=c\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(r.err, "to-err\n");

  // HOME is missing here even if this process has it, since a clean environment inherits nothing.
  ProcessOptions clean = shell("echo \"${HOME-none}\"");
  clean.cleanEnvironment = true;
  EXPECT_EQ(runProcess("/bin/sh", clean).out, "none\n");

  EXPECT_NE(runProcess("/nonexistent/program").startError, "");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets far more than a pipe holds, written alternately.
  const ProcessResult r =
      runProcess("/bin/sh", shell("i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; "
                                  "head -c 65536 /dev/zero >&2; i=$((i+1)); done"));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  // 40 rounds of 65536 bytes make 2621440 bytes on each stream. A runner that read one pipe to its
  // end before the other would leave the child blocked on the full one, and neither side could go
  // on.
  EXPECT_EQ(r.out.size(), 40u * 65536);
  EXPECT_EQ(r.err.size(), 40u * 65536);
}

TEST(ProcessRunner, TimeLimitTerminatesThenKills) {
  // exec puts sleep in the shell's place, so the signal reaches the sleeping process itself and no
  // child is left holding the output pipe open.
  ProcessOptions polite = shell("echo started; exec sleep 60");
  polite.timeLimit = 200ms;
  const ProcessResult terminated = runProcess("/bin/sh", polite);
  EXPECT_TRUE(terminated.timedOut);
  EXPECT_FALSE(terminated.exited);
  EXPECT_EQ(terminated.signal, SIGTERM);
  EXPECT_EQ(terminated.out, "started\n");

  // The trap makes the shell ignore SIGTERM, so it ends only by the SIGKILL that follows once
  // killGrace has passed.
  ProcessOptions stubborn = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  stubborn.timeLimit = 200ms;
  stubborn.killGrace = 200ms;
  const ProcessResult killed = runProcess("/bin/sh", stubborn);
  EXPECT_TRUE(killed.timedOut);
  EXPECT_EQ(killed.signal, SIGKILL);
}

TEST(ProcessRunner, WaitForTextInLongRunningProgram) {
  Process p("/bin/sh", shell("echo one >&2; sleep 0.2; echo two >&2; exec sleep 60"));
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_TRUE(p.waitFor(Stream::Err, "two\n", 10s));
  // The program is asleep here, so this wait can end only by its 100 ms limit.
  EXPECT_FALSE(p.waitFor(Stream::Out, "never", 100ms));
  p.signal(SIGTERM);
  const ProcessResult r = p.wait(5s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGTERM);
  // The result holds the stream from its start, including the text that waitFor has already
  // matched.
  EXPECT_EQ(r.err, "one\ntwo\n");

  // A program that ends without the text ends the wait.
  Process quiet("/bin/sh", shell("echo done"));
  EXPECT_FALSE(quiet.waitFor(Stream::Out, "never", 10s));
  EXPECT_EQ(quiet.out(), "done\n");
}

}  // namespace
}  // namespace fleet::test
