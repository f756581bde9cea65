// The start-up lines about the system's limits: which limit a fleet would exceed, the
// numbers and the remedy each line gives, and the program telling of them among its record
// lines while every unit is still tried.
#include "services/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/fleet_run.h"
#include "support/process.h"
#include "support/traffic_log.h"

namespace fleet::services::limits {
namespace {

using namespace std::chrono_literals;

// The allowance leaves 64 descriptors for other uses: 20000 - 64 = 19936 here, and 100 - 64 = 36
// in the program run further down.
const std::string kOpenFiles =
    "Open-file limit 20000 allows about 19936 sessions in this process; 28233 accounts given, "
    "the connections beyond the limit will fail; raise it (ulimit -n, the hard limit in "
    "/etc/security/limits.conf or systemd's LimitNOFILE=) or split the fleet into shards "
    "(SHARD_COUNT)";
// Both ends of the range count, so 60999 - 32768 + 1 = 28232, and 28233 accounts are the smallest
// number that exceeds it.
const std::string kPorts =
    "Ephemeral port range 32768-60999 gives 28232 connections from one source address to one "
    "server address and port; 28233 accounts connect to xmpp.example:5222 from 10.0.0.7, the "
    "connections beyond the range will fail; widen it (sysctl -w "
    "net.ipv4.ip_local_port_range=\"1024 65535\") or spread the units over more source "
    "addresses (SOURCE_ADDRESSES)";
// The suggested size leaves about a tenth of headroom over what is needed: 28233 + 2000 = 30233,
// whose whole tenths, 3023, times 11 give 33253.
const std::string kConntrack =
    "Connection-tracking table holds 30000 connections and 2000 are tracked now; 28233 accounts "
    "given, the connections beyond it will fail; raise it (sysctl -w "
    "net.netfilter.nf_conntrack_max=33253)";

TEST(Limits, OneLinePerLimitExceededAndNoneAtOrBelowIt) {
  // The values are positional: open-file limit, first and last ephemeral port, size of the
  // tracking table (nullopt where there is none) and connections tracked now.
  const Facts box{20000, 32768, 60999, 262144, 0};
  // This count is separate from a case's total of sessions. The port check goes by the busiest
  // source and destination pair, while the file and table checks go by the total.
  const Destination busiest{"10.0.0.7", "xmpp.example:5222", 28233};
  struct Case {
    const char* what;
    Facts facts;
    std::size_t sessions;
    Destination busiest;
    std::vector<std::string> lines;
  };
  // Most limits are tested in pairs, exactly full and one over, so an off-by-one in either
  // direction fails. For the table, 28000 + 2000 fills 30000 without a line and 28001 brings one.
  // Limits not under test are set high or absent to keep them silent. Facts of zero mean unknown
  // and must give no line, even for 5000000 sessions.
  const std::vector<Case> cases = {
      {"every limit holds", box, 19936, {"", "127.0.0.1:5222", 19936}, {}},
      {"one file too many",
       box,
       19937,
       {"", "127.0.0.1:5222", 19937},
       {"Open-file limit 20000 allows about 19936 sessions in this process; 19937 accounts "
        "given, the connections beyond the limit will fail; raise it (ulimit -n, the hard limit "
        "in /etc/security/limits.conf or systemd's LimitNOFILE=) or split the fleet into shards "
        "(SHARD_COUNT)"}},
      {"the range exactly full",
       {1000000, 32768, 60999, 262144, 0},
       28232,
       {"10.0.0.7", "xmpp.example:5222", 28232},
       {}},
      {"one port too many", {1000000, 32768, 60999, std::nullopt, 0}, 100000, busiest, {kPorts}},
      {"the system picks the source",
       {1000000, 40000, 40003, std::nullopt, 0},
       5,
       {"", "127.0.0.1:1", 5},
       {"Ephemeral port range 40000-40003 gives 4 connections from one source address to one "
        "server address and port; 5 accounts connect to 127.0.0.1:1 from the system's source "
        "address, the connections beyond the range will fail; widen it (sysctl -w "
        "net.ipv4.ip_local_port_range=\"1024 65535\") or spread the units over more source "
        "addresses (SOURCE_ADDRESSES)"}},
      {"the table full with what it tracks already",
       {1000000, 1024, 65535, 30000, 2000},
       28000,
       {"", "h:1", 1},
       {}},
      {"the table one short",
       {1000000, 1024, 65535, 30000, 2000},
       28001,
       {"", "h:1", 1},
       {"Connection-tracking table holds 30000 connections and 2000 are tracked now; 28001 "
        "accounts given, the connections beyond it will fail; raise it (sysctl -w "
        "net.netfilter.nf_conntrack_max=33000)"}},
      {"no table, nothing known", {0, 0, 0, std::nullopt, 0}, 5000000, {"", "h:1", 5000000}, {}},
      {"all three, in this order",
       {20000, 32768, 60999, 30000, 2000},
       28233,
       busiest,
       {kOpenFiles, kPorts, kConntrack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole vectors are compared, so an extra line, a missing one or a changed order fails as well
    // as a changed text.
    EXPECT_EQ(warnings(c.facts, c.sessions, c.busiest), c.lines);
  }
}

TEST(Limits, TheRangesWidthCountsBothEnds) {
  EXPECT_EQ(portsPerDestination({0, 32768, 60999, std::nullopt, 0}), 28232u);
  EXPECT_EQ(portsPerDestination({0, 40000, 40000, std::nullopt, 0}), 1u);
  // An unknown range must give 0; the plain width formula would make 0 - 0 + 1 = 1 of it.
  EXPECT_EQ(portsPerDestination({}), 0u);
}

// The program under a wrapper (prlimit, unshare) with `units` records for a closed port.
class LimitedRun : public test::FleetRun {
 public:
  LimitedRun(const std::vector<std::string>& wrapper, std::size_t units,
             const test::Environment& env = {})
      : test::FleetRun(closedPortUnits(units), env, {.wrapper = wrapper}) {}

  // The log's messages once every record was logged and Init's pause is over.
  std::vector<std::string> messages(std::size_t units) {
    // The first wait allows for a slow start; the loop then polls until the count is reached.
    // Running out of rounds is not an error here, so callers must check the number of records
    // themselves.
    process().waitFor(test::Stream::Err, "Credential", 20s);
    for (int i = 0; i < 200 && test::countOf(process().err(), "Credential [redacted]") < units; ++i)
      process().waitFor(test::Stream::Err, "never-appears", 50ms);
    // The text is never printed, so this wait serves as a pause in which later lines can still
    // arrive.
    process().waitFor(test::Stream::Err, "never-appears", 2500ms);
    // The program is stopped before its output is parsed, so the messages come from a finished
    // run.
    stop();
    return test::logMessages(process().err());
  }

 private:
  // Static because the constructor calls it to build the base class's argument, before this
  // object's own part exists.
  static std::vector<test::Account> closedPortUnits(std::size_t units) {
    std::vector<test::Account> accounts;
    // Names differ but address and port are the same, so all units count towards one destination
    // and its port range.
    for (std::size_t i = 0; i < units; ++i)
      accounts.push_back({"unit" + std::to_string(i), "pw", "127.0.0.1", 1});
    return accounts;
  }
};

std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start of the line, so the prefix
  // quoted inside another message is not counted.
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(Limits, TheProgramTellsOfALowOpenFileLimitAfterTheRecordCountAndTriesEveryUnit) {
  // Soft and hard limit are set alike, so raising the soft one to the hard one gains nothing. 40
  // units are four more than the 36 that fit.
  LimitedRun run({"/usr/bin/prlimit", "--nofile=100:100", "--"}, 40);
  const auto lines = run.messages(40);
  // Stops the test before the indexing below when the log is too short, and shows the raw error
  // output instead.
  ASSERT_GE(lines.size(), 2u) << run.process().err();
  EXPECT_EQ(lines[0], "Client credentials length 40");
  EXPECT_EQ(lines[1],
            "Open-file limit 100 allows about 36 sessions in this process; 40 accounts given, the "
            "connections beyond the limit will fail; raise it (ulimit -n, the hard limit in "
            "/etc/security/limits.conf or systemd's LimitNOFILE=) or split the fleet into shards "
            "(SHARD_COUNT)");
  EXPECT_EQ(countPrefix(lines, "Open-file limit"), 1u);
  // All 40 records appear although only 36 sessions fit: the warning must not cut the fleet short.
  EXPECT_EQ(countPrefix(lines, "Credential [redacted]"), 40u);
  EXPECT_EQ(countPrefix(lines, "Ephemeral port range"), 0u);
}

// In a network namespace of the test's own (unnamed: it ends with the program), whose
// ephemeral range is four ports wide.
std::vector<std::string> inNarrowRange() {
  // The new namespace has its own port range, so the host's setting stays untouched. The shell
  // takes the argument after the script, the program's path, as $0. The && keeps the program from
  // starting with an unchanged range, and exec puts it in the shell's place, so stopping the
  // process reaches the program itself.
  return {"/usr/bin/unshare",
          "--net",
          "--",
          "/bin/sh",
          "-c",
          "echo '40000 40003' > /proc/sys/net/ipv4/ip_local_port_range && exec \"$0\""};
}

TEST(Limits, TheProgramTellsOfARangeTooNarrowForOneSourceAndNotOfOneSpreadOverSources) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  {
    LimitedRun run(inNarrowRange(), 6);
    const auto lines = run.messages(6);
    // Being root is not always enough, as in a restricted container. The test is skipped only if
    // unshare complained and the program logged nothing, so a failure of the program itself still
    // counts.
    if (lines.empty() && run.process().err().find("unshare") != std::string::npos)
      GTEST_SKIP() << run.process().err();
    ASSERT_GE(lines.size(), 2u) << run.process().err();
    EXPECT_EQ(lines[0], "Client credentials length 6");
    EXPECT_EQ(lines[1],
              "Ephemeral port range 40000-40003 gives 4 connections from one source address to "
              "one server address and port; 6 accounts connect to 127.0.0.1:1 from the system's "
              "source address, the connections beyond the range will fail; widen it (sysctl -w "
              "net.ipv4.ip_local_port_range=\"1024 65535\") or spread the units over more source "
              "addresses (SOURCE_ADDRESSES)");
    EXPECT_EQ(countPrefix(lines, "Credential [redacted]"), 6u);
  }
  {
    // Three sources: two records each, within the four ports.
    LimitedRun run(inNarrowRange(), 6, {{"SOURCE_ADDRESSES", "127.0.0.1-127.0.0.3"}});
    const auto lines = run.messages(6);
    ASSERT_GE(lines.size(), 2u) << run.process().err();
    EXPECT_EQ(lines[0], "Client credentials length 6");
    // The host line directly after the record count shows that no warning came between them.
    EXPECT_EQ(lines[1], "Host 127.0.0.1:1");
    EXPECT_EQ(countPrefix(lines, "Ephemeral port range"), 0u);
  }
}

}  // namespace
}  // namespace fleet::services::limits
