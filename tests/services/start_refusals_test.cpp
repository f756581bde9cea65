// The observers' settings that Load accepts but the start cannot serve: a statistics file,
// a metrics address or a summary file that cannot be used ends the program at once, with
// its fatal line alone, status 1 and nothing on standard output (no unit connected).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fleet_run.h"
#include "support/test_env.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::logMessages;

// A port that another program already listens on, for as long as the value lives.
class BusyPort {
 public:
  explicit BusyPort(int port) : port_(port), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  bool listening() const { return listening_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  int fd_;
  bool listening_ = false;
};

TEST(StartRefusals, AnObserverThatCannotBeServedEndsTheProgramAtStart) {
  const fs::path dir =
      fs::path(test::workDir()) / ("start-refusals-" + test::Prosody::uniqueName("d"));
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into any folder its mode forbids; an immutable one holds it off too.
  const bool locked =
      ::access((dir / "locked").c_str(), W_OK) != 0 ||
      std::system(("chattr +i '" + (dir / "locked").string() + "' 2>/dev/null").c_str()) == 0;
  const std::string lockedReason =
      ::geteuid() == 0 ? "operation not permitted" : "permission denied";
  const BusyPort busy(test::portBase() + 952);
  ASSERT_TRUE(busy.listening());
  const std::string summary = (dir / "locked" / "summary.json").string();
  struct Case {
    std::string variable, value;
    std::string fatal;
    bool skip = false;
  } cases[] = {
      // The statistics file, relative to the program's folder.
      {"STATS_FILE", "missing/stats.jsonl",
       "Unable to write statistics to missing/stats.jsonl: no such file or directory"},
      {"STATS_FILE", ".", "Unable to write statistics to .: is a directory"},
      {"METRICS_ADDRESS", busy.address(),
       "Unable to serve metrics on " + busy.address() + ": listen " + busy.address() +
           ": address already in use"},
      {"METRICS_ADDRESS", "192.0.2.1:9464",  // not an address of this host
       "Unable to serve metrics on 192.0.2.1:9464: listen 192.0.2.1:9464: cannot assign "
       "requested address"},
      {"SUMMARY_FILE", (dir / "missing" / "summary.json").string(),
       "Unable to write the summary: cannot write " + (dir / "missing" / "summary.json").string() +
           ": no such file or directory"},
      {"SUMMARY_FILE", (dir / "folder").string(),
       "Unable to write the summary: cannot write " + (dir / "folder").string() +
           ": is a directory"},
      {"SUMMARY_FILE", summary,
       "Unable to write the summary: cannot write " + summary + ": " + lockedReason, !locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    if (c.skip) continue;
    // A unit that would fail to connect, which never comes to it.
    test::FleetRun run({{"never", "pw-never", "127.0.0.1", 1}}, {{c.variable, c.value}});
    const auto result = run.process().wait(20s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(logMessages(result.err), std::vector<std::string>{c.fatal}) << result.err;
    EXPECT_EQ(result.out, "");
  }
  std::system(("chattr -i '" + (dir / "locked").string() + "' 2>/dev/null").c_str());
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fleet
