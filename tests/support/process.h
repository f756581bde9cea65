// Running programs from tests: a chosen environment and working directory, standard output
// and standard error captured apart, an optional time limit, and waiting for a text to
// appear in a long-running program's output before stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet::test {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // Variables set (a value) or removed (nullopt) on top of the inherited environment, or
  // on top of an empty one when `cleanEnvironment` is set.
  std::map<std::string, std::optional<std::string>> env;
  bool cleanEnvironment = false;
  std::string workDir;  // empty: the test's own
  // For `runProcess`: after this long the program gets SIGTERM, and SIGKILL `killGrace`
  // later if it is still running.
  std::optional<std::chrono::milliseconds> timeLimit;
  std::chrono::milliseconds killGrace{2000};
};

struct ProcessResult {
  std::string startError;  // set when the program could not be started
  bool exited = false;     // ended by exit(): `exitCode` is valid
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // the time limit ran out and the program was stopped
  std::string out;
  std::string err;
};

enum class Stream { Out, Err };

// A started program. Output is collected while the test waits on it; the destructor kills
// and reaps a program that is still running.
class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return result_.startError; }
  pid_t pid() const { return pid_; }

  // Collects output until `stream` contains `text` (true), or until the deadline or the
  // end of the program's output (false).
  bool waitFor(Stream stream, std::string_view text, std::chrono::milliseconds deadline);

  // Sends a signal to the program, if it is still running.
  void signal(int number);

  // Collects output until the program ends. With a limit, stops it when the limit runs
  // out (SIGTERM, then SIGKILL after the grace period) and marks the result timed out.
  ProcessResult wait(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                     std::chrono::milliseconds killGrace = std::chrono::milliseconds(2000));

  // What has been collected so far.
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what is available until `until`; returns when something was read, the program
  // ended, or the time is up.
  void pump(Clock::time_point until);
  void reap(int options);
  void drain();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

// Starts the program and waits for it to end (see Process::wait).
ProcessResult runProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace fleet::test
