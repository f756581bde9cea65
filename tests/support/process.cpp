// The process runner: starts a program with its environment, collects both output streams,
// waits for text and bounds the run in time.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Starts a child program with its output on two pipes, gathers both streams into one result and
// records how the child ended. The constructor spawns; waitFor() and wait() then loop over pump(),
// which polls the pipes and the child, appends what it reads and reaps the child once it has
// ended. After that drain() empties and closes the pipes. Output is read only inside those loops,
// so a child that fills a pipe stalls until the next call.
extern char** environ;

namespace fleet::test {

namespace {

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The child's environment as "NAME=value" entries.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.cleanEnvironment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace() keeps the first entry if the inherited block repeats a name; the loop over
      // options.env below overwrites or erases, so the options win.
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// A process descriptor becomes readable when the process ends, which lets pump() wait for output
// and exit in one poll(). On -1 pump() falls back to short polls.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Resetting to -1 makes a second call harmless and lets the members double as flags: wait() and
// waitFor() take -1 as a finished stream.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result_.startError = errnoText("pipe", errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
    return;
  }

  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into argStrings, so that vector must be complete before this loop and outlive the
  // spawn; envp depends on envStrings in the same way.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  // The child starts with no signals blocked and every disposition at its default, whatever
  // the test process has set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  // Whether or not the spawn worked, the parent gives up its write ends here. If it kept one, that
  // pipe would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    // posix_spawnp() returns the error number, so rc is used and not errno. pid_ stays -1, which
    // marks a failed start for the other methods.
    result_.startError = errnoText(("start " + program).c_str(), rc);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return;
  }
  pid_ = pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
  pidFd_ = openPidFd(pid_);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(pidFd_);
}

void Process::reap(int options) {
  // Once waitpid() has collected the child, the system may give its pid to another process, so
  // reaped_ bars later waits here and signals elsewhere.
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  reaped_ = true;
  closeFd(pidFd_);
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

// After the program has ended: takes what is left in the pipes without waiting for other
// holders of their write ends.
void Process::drain() {
  char buffer[65536];
  // The descriptors are non-blocking, so an empty pipe that a grandchild still holds open gives
  // EAGAIN and is closed like one at end of file. Both end up at -1, which lets wait() finish.
  for (int* fd : {&outFd_, &errFd_}) {
    std::string& sink = fd == &outFd_ ? result_.out : result_.err;
    while (*fd >= 0) {
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      closeFd(*fd);  // end of file, nothing more for now, or a read error
    }
  }
}

void Process::pump(Clock::time_point until) {
  if (pid_ <= 0) return;
  if (reaped_) {
    drain();
    return;
  }
  pollfd fds[3];
  nfds_t count = 0;
  for (int fd : {outFd_, errFd_, pidFd_})
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};

  // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and spin until the
  // deadline. The clamp to 0 is needed because poll() takes a negative timeout as no limit.
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  remaining = std::max<decltype(remaining)>(remaining, 0);
  // Without a process descriptor the end of the program is found by looking again soon.
  if (pidFd_ < 0) remaining = std::min<decltype(remaining)>(remaining, 10);
  const int ready = ::poll(fds, count, static_cast<int>(remaining));
  if (ready < 0 && errno != EINTR) return;

  char buffer[65536];
  for (nfds_t i = 0; i < count && ready > 0; ++i) {
    // Any event counts, not just POLLIN: when the last writer closes, poll() may report POLLHUP
    // alone, and read() then returns 0.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == pidFd_) {
      reap(0);
      continue;
    }
    int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
    std::string& sink = fds[i].fd == outFd_ ? result_.out : result_.err;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      sink.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      closeFd(fd);
  }
  if (pidFd_ < 0) reap(WNOHANG);
  if (reaped_) drain();
}

bool Process::waitFor(Stream stream, std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  const std::string& sink = stream == Stream::Out ? result_.out : result_.err;
  for (;;) {
    // The whole collected stream is searched, so text that came earlier or was split across two
    // reads is found. Searching before the deadline check lets output from the last pump() count.
    if (sink.find(text) != std::string::npos) return true;
    if (pid_ <= 0 || (reaped_ && outFd_ < 0 && errFd_ < 0)) return false;
    if (Clock::now() >= until) return false;
    pump(until);
  }
}

void Process::signal(int number) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

ProcessResult Process::wait(std::optional<std::chrono::milliseconds> limit,
                            std::chrono::milliseconds killGrace) {
  if (pid_ <= 0) return result_;
  enum { Running, Terminated, Killed } stage = Running;
  auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
  while (!reaped_ || outFd_ >= 0 || errFd_ >= 0) {
    // With a limit of 500 ms and a grace of 2000 ms, SIGTERM goes out at about 500 ms and SIGKILL
    // at about 2500 ms. timedOut stays set even when the child exits normally on SIGTERM, so it
    // can be true together with exited.
    if (!reaped_ && Clock::now() >= until) {
      if (stage == Running) {
        result_.timedOut = true;
        ::kill(pid_, SIGTERM);
        stage = Terminated;
        until = Clock::now() + killGrace;
      } else if (stage == Terminated) {
        ::kill(pid_, SIGKILL);
        stage = Killed;
        until = Clock::time_point::max();
      }
    }
    // Waiting without a deadline goes in one-second slices, since the milliseconds up to
    // time_point::max() would not fit poll()'s int timeout.
    pump(until == Clock::time_point::max() ? Clock::now() + std::chrono::seconds(1) : until);
  }
  return result_;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  Process process(program, options);
  if (!process.started()) return process.wait();
  return process.wait(options.timeLimit, options.killGrace);
}

}  // namespace fleet::test
