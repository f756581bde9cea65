// The end of the whole program from outside: SIGTERM and SIGINT write out what both output
// queues hold and end the process by that signal; a reader that never reads cannot hold it;
// a standard stream whose reader has gone ends it with SIGPIPE's status.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fleet_run.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"
#include "support/traffic_log.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::Prosody;
using test::Stream;

constexpr int kUnits = 50;

// A named pipe in a folder of its own, whose read end the test holds and reads only when
// it chooses to.
class Fifo {
 public:
  explicit Fifo(const fs::path& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
  }
  ~Fifo() {
    closeReader();
    fs::remove(path_);
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Reads until every writer has closed its end, at most `limit`.
  std::string readToEnd(std::chrono::milliseconds limit) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  // Reads at least one byte (waiting at most `limit`), then closes the read end.
  std::string readSomeAndClose(std::chrono::milliseconds limit, std::string_view until = "") {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline &&
           (got.empty() || got.find(until) == std::string::npos)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, until.empty() ? 1 : sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    closeReader();
    return got;
  }

  void closeReader() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

struct Unit {
  std::string user;
  std::string password;
  std::string jid() const { return user + "@" + test::kTlsHost; }
};

// The program for `units` on the server at `port`, with one of its standard streams (1 or 2)
// sent into a named pipe that the test reads.
class ProgramRun {
 public:
  ProgramRun(const std::vector<Unit>& units, int port, const std::string& caFile,
             const std::string& caDir, int redirected = 1)
      : fifo_(fs::path(test::workDir()) / ("stopping-" + Prosody::uniqueName("stream"))),
        run_(accountsOf(units, port),
             {{"COMMAND_REPLY_DELAY", "2"}, {"SSL_CERT_FILE", caFile}, {"SSL_CERT_DIR", caDir}},
             // exec: the shell becomes the program, so that signals reach it and its status is
             // its own.
             {.wrapper = {"/bin/sh", "-c", "exec \"$0\" " + std::to_string(redirected) + ">\"$1\""},
              .wrapperArgs = {fifo_.path().string()}}) {}

  Process& process() { return run_.process(); }
  Fifo& fifo() { return fifo_; }

 private:
  static std::vector<test::Account> accountsOf(const std::vector<Unit>& units, int port) {
    std::vector<test::Account> accounts;
    for (const auto& u : units) accounts.push_back({u.user, u.password, test::kTlsHost, port});
    return accounts;
  }

  Fifo fifo_;           // made before the program starts, which opens it
  test::FleetRun run_;  // ended before the pipe is removed
};

// The units that the server's debug log shows to have sent the presence of a round, from
// byte `offset` of the log on.
std::set<std::string> presencesReceived(const std::string& logFile, std::size_t offset) {
  std::ifstream in(logFile);
  in.seekg(static_cast<std::streamoff>(offset));
  std::set<std::string> units;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Received[c2s]: <presence") == std::string::npos) continue;
    if (line.find("type='chat'") == std::string::npos) continue;
    const auto from = line.find("from='");
    if (from == std::string::npos) continue;
    const auto end = line.find('\'', from + 6);
    units.insert(line.substr(from + 6, end - from - 6));
  }
  return units;
}

// The SEND blocks of a traffic log: every block whole (the parser reports any other byte)
// and each one a complete write.
std::vector<std::string> sentBlocks(const std::string& out) {
  std::vector<std::string> sent;
  for (const auto& b : test::parseLog(out)) {
    if (!b.send) continue;
    EXPECT_TRUE(b.complete) << "a SEND block of a failed write";
    sent.push_back(b.data);
  }
  return sent;
}

std::string roundPresencePrefix(const std::string& jid) {
  return "<presence type=\"chat\" from=\"" + jid + "\"><status>";
}

// The signal comes the moment the server has every unit's presence of the first round,
// while standard output is a pipe that nobody reads: both queues are written out once the
// pipe is read, every presence the server received has its whole block on standard output
// and its line on standard error, and the process ends by that very signal.
TEST(Stopping, ASignalWritesOutBothQueuesAndEndsTheProcessByThatSignal) {
  setenv("PROSODY_LOG_LEVEL", "debug", 1);  // the server logs each stanza it receives
  test::PrivateProsody server("stopping-prosody", Prosody::port() + 91);
  unsetenv("PROSODY_LOG_LEVEL");
  ASSERT_TRUE(server.started());
  std::vector<Unit> units;
  for (int i = 1; i <= kUnits; ++i) {
    units.push_back({"unit" + std::to_string(i), "pw-stopping-" + std::to_string(i)});
    ASSERT_TRUE(server.createAccount(test::kTlsHost, units.back().user, units.back().password));
  }
  const std::string logFile = server.dir() + "/prosody.log";

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::size_t offset = fs::file_size(logFile);
    ProgramRun run(units, server.port(), server.caFile(), server.caDir());
    // The first round covers the units established within the start-up pause: on a loaded
    // machine that can be fewer than all. The signal comes once the server has the round's
    // presence of every unit, or once the round is over (no new presence for 2 s). When no
    // unit was established in time for the first round, the second, a minute later, is it.
    std::set<std::string> received;
    int quiet = 0;
    for (int i = 0; i < 900 && received.size() < units.size(); ++i) {
      run.process().waitFor(Stream::Err, "never-appears", 100ms);
      const auto now = presencesReceived(logFile, offset);
      quiet = now.size() == received.size() ? quiet + 1 : 0;
      received = now;
      if (!received.empty() && quiet >= 20) break;
    }
    ASSERT_FALSE(received.empty()) << run.process().err();
    run.process().signal(sig);
    const std::string out = run.fifo().readToEnd(30s);
    auto result = run.process().wait(30s);
    EXPECT_FALSE(result.exited) << "exit status " << result.exitCode;
    EXPECT_EQ(result.signal, sig);

    const auto sent = sentBlocks(out);
    std::size_t initial = 0;
    for (const auto& data : sent) initial += data == "<presence/>";
    EXPECT_GE(initial, received.size()) << "initial presences";
    for (const auto& u : units) {
      if (!received.count(u.jid())) continue;  // not yet established at the first round
      std::size_t blocks = 0;
      for (const auto& data : sent)
        blocks += data.starts_with(roundPresencePrefix(u.jid())) && data.ends_with("</presence>");
      EXPECT_EQ(blocks, 1u) << u.jid();
      EXPECT_NE(result.err.find("<" + u.jid() + "> sent online status\n"), std::string::npos)
          << u.jid();
    }
  }
}

// Standard output is a pipe that is never read: the drain cannot finish, and the process
// still ends by the signal once its bound has run out, with whole blocks in the pipe.
TEST(Stopping, AReaderThatNeverReadsDoesNotHoldTheProcess) {
  std::vector<Unit> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back({Prosody::uniqueName("stall"), "pw-" + Prosody::uniqueName("stall")});
    ASSERT_TRUE(Prosody::createAccount(test::kTlsHost, units.back().user, units.back().password));
  }
  ProgramRun run(units, Prosody::port(), Prosody::caFile(), Prosody::caDir());
  // The first round is under way once one unit has sent its presence; it covers the units
  // established by then, which on a loaded machine can be fewer than all.
  ASSERT_TRUE(run.process().waitFor(Stream::Err, "> sent online status", 30s))
      << run.process().err();
  run.process().waitFor(Stream::Err, "never-appears", 2s);
  run.process().signal(SIGTERM);
  // Far beyond the drain's bound, so that only a process that waits for its reader fails.
  auto result = run.process().wait(30s);
  EXPECT_FALSE(result.timedOut) << "still running long after the signal";
  EXPECT_EQ(result.signal, SIGTERM);
  // The pipe holds only the first part of the traffic log: the reader really was behind.
  const std::size_t capacity = static_cast<std::size_t>(::fcntl(run.fifo().fd(), F_GETPIPE_SZ));
  const std::string out = run.fifo().readToEnd(5s);
  EXPECT_LE(out.size(), capacity);
  std::size_t rounds = 0;
  for (const auto& u : units) rounds += out.find(roundPresencePrefix(u.jid())) != std::string::npos;
  EXPECT_LT(rounds, units.size()) << "the whole traffic log fitted into the pipe";
  // What the pipe holds are whole blocks, the last one included, and standard error tells
  // how much was left.
  const auto blocks = test::parseLog(out);
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(out.ends_with("\n\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  const std::regex left(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Stopped at the 5 s bound: )"
                        R"(([1-9]\d*) bytes of standard output and 0 bytes of standard error left )"
                        R"(unwritten\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(result.err, m, left))
      << result.err.substr(result.err.size() > 500 ? result.err.size() - 500 : 0);
}

// A standard stream whose reader has gone (`fleetload | head -c 1`): the next write there
// ends the process with SIGPIPE's status; what the other stream had queued is written out.
TEST(Stopping, AClosedOutputStreamEndsTheProcessAsSigpipe) {
  struct Case {
    int stream;
    // What the test reads of that stream before it closes its end.
    std::string_view readUntil;
  };
  // Standard error is read up to its last record line, so that its next write is the first
  // round's "sent online status", whose presence block is on standard output by then.
  for (const Case& c : {Case{1, ""}, Case{2, "Credential [redacted]\n"}}) {
    SCOPED_TRACE(c.stream == 1 ? "standard output" : "standard error");
    std::vector<Unit> units = {{Prosody::uniqueName("pipe"), "pw-" + Prosody::uniqueName("p")}};
    ASSERT_TRUE(Prosody::createAccount(test::kTlsHost, units[0].user, units[0].password));
    ProgramRun run(units, Prosody::port(), Prosody::caFile(), Prosody::caDir(), c.stream);
    const std::string got = run.fifo().readSomeAndClose(20s, c.readUntil);
    ASSERT_FALSE(got.empty());
    auto result = run.process().wait(30s);
    EXPECT_FALSE(result.timedOut) << "still running with its output gone";
    EXPECT_FALSE(result.exited) << "exit status " << result.exitCode;
    EXPECT_EQ(result.signal, SIGPIPE);
    if (c.stream == 2) {
      std::size_t round = 0;
      for (const auto& data : sentBlocks(result.out))
        round += data.starts_with(roundPresencePrefix(units[0].jid()));
      EXPECT_EQ(round, 1u) << result.out;
    }
  }
}

}  // namespace
}  // namespace fleet
