// The whole program split into shards and spread over source addresses: which records a
// shard takes, what it logs, and which local address each record's connection comes from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fleet_run.h"
#include "support/process.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using test::logMessages;
using test::Process;
using test::Stream;

// Units "u<k>@127.0.0.1", unit k on ports[k].
std::vector<test::Account> unitsOn(const std::vector<int>& ports) {
  std::vector<test::Account> units;
  for (std::size_t k = 0; k < ports.size(); ++k)
    units.push_back({"u" + std::to_string(k), "pw", "127.0.0.1", ports[k]});
  return units;
}

// Runs the program until it has logged `lines` messages (or 10 s passed), then stops it.
std::vector<std::string> startUpLines(const std::vector<test::Account>& units,
                                      const test::Environment& env, std::size_t lines) {
  test::FleetRun run(units, env);
  Process& program = run.process();
  EXPECT_TRUE(program.started()) << program.startError();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logMessages(program.err()).size() < lines && std::chrono::steady_clock::now() < deadline)
    program.waitFor(Stream::Err, "\n\n", 50ms);
  // Init's record lines all come before its 2-second pause: wait into it for any extra.
  program.waitFor(Stream::Err, "\n\n", 300ms);
  run.stop(5s);
  return logMessages(program.err());
}

std::vector<std::string> recordLines(std::size_t k) {
  const std::string user = "u" + std::to_string(k);
  return {"Host 127.0.0.1:1", "Jid " + user + "@127.0.0.1", "Port 1", "Credential [redacted]"};
}

struct ShardGroup {
  std::size_t records;
  int count;
  // For each index, the positions of the records that shard takes.
  std::vector<std::vector<std::size_t>> taken;
};

TEST(Shards, EachShardTakesItsPositionsAndTheShardsTogetherTakeEveryRecordOnce) {
  const ShardGroup groups[] = {
      {7, 3, {{0, 3, 6}, {1, 4}, {2, 5}}},
      {10, 4, {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}},
      {2, 3, {{0}, {1}, {}}},
      {0, 2, {{}, {}}},
      {5, 1, {{0, 1, 2, 3, 4}}},
  };
  for (const auto& g : groups) {
    const auto units = unitsOn(std::vector<int>(g.records, 1));
    std::multiset<std::string> seen;
    for (int index = 0; index < g.count; ++index) {
      SCOPED_TRACE(std::to_string(g.records) + " records, shard " + std::to_string(index) + " of " +
                   std::to_string(g.count));
      const auto& positions = g.taken[static_cast<std::size_t>(index)];
      std::vector<std::string> expected = {
          "Shard " + std::to_string(index) + " of " + std::to_string(g.count) +
              " (indexes from 0): the credentials file holds " + std::to_string(g.records) +
              " records",
          "Client credentials length " + std::to_string(positions.size())};
      for (auto k : positions)
        for (auto& line : recordLines(k)) expected.push_back(line);
      const auto lines = startUpLines(
          units, {{"SHARD_COUNT", std::to_string(g.count)}, {"SHARD_INDEX", std::to_string(index)}},
          expected.size());
      EXPECT_EQ(lines, expected);
      for (const auto& line : lines)
        if (line.rfind("Jid ", 0) == 0) seen.insert(line);
    }
    // Over all indexes, every record exactly once.
    std::multiset<std::string> all;
    for (std::size_t k = 0; k < g.records; ++k) all.insert(recordLines(k)[1]);
    EXPECT_EQ(seen, all) << g.records << " records in " << g.count << " shards";
  }
}

TEST(Shards, EngineVariablesChooseTheShardAndUnsetLeavesTheLogAsItWas) {
  const auto units = unitsOn(std::vector<int>(5, 1));
  // Unset: exactly the record lines of every record, and nothing else.
  std::vector<std::string> unsharded = {"Client credentials length 5"};
  for (std::size_t k = 0; k < 5; ++k)
    for (auto& line : recordLines(k)) unsharded.push_back(line);
  EXPECT_EQ(startUpLines(units, {}, unsharded.size()), unsharded);

  const std::string shard1of2 =
      "Shard 1 of 2 (indexes from 0): the credentials file holds 5 records";
  std::vector<std::string> second = {shard1of2, "Client credentials length 2"};
  for (std::size_t k : {1, 3})
    for (auto& line : recordLines(k)) second.push_back(line);
  EXPECT_EQ(startUpLines(units, {{"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_ID", "1"}},
                         second.size()),
            second);
  EXPECT_EQ(
      startUpLines(units, {{"SHARD_COUNT", "2"}, {"JOB_COMPLETION_INDEX", "1"}}, second.size()),
      second);
}

// Loopback listeners on ports of the system's choosing that note the peer address of each
// connection they accept, and hold the connections open.
class Listeners {
 public:
  explicit Listeners(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sin;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
          ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        ADD_FAILURE() << "listener " << i;
      fds_.push_back(fd);
      ports_.push_back(ntohs(sin.sin_port));
      peers_.emplace_back();
    }
  }
  ~Listeners() {
    for (int fd : fds_) ::close(fd);
    for (int fd : accepted_) ::close(fd);
  }
  const std::vector<int>& ports() const { return ports_; }

  // Accepts until `total` connections came in or the deadline passed; then the peer
  // addresses seen by each listener.
  const std::vector<std::vector<std::string>>& acceptUntil(std::size_t total,
                                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    while (accepted_.size() < total && std::chrono::steady_clock::now() < deadline) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = ::accept4(fds_[i], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted_.push_back(c);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        peers_[i].push_back(text);
      }
    }
    return peers_;
  }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::vector<int> accepted_;
  std::vector<std::vector<std::string>> peers_;
};

struct SpreadCase {
  const char* name;
  test::Environment env;
  // For each record, the source address its connection comes from; empty: not connected.
  std::vector<std::string> from;
};

TEST(SourceAddresses, EachRecordConnectsFromTheAddressOfItsPositionInTheFile) {
  const SpreadCase cases[] = {
      {"Unsharded",
       {},
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.3", "127.0.0.4"}},
      // The second of two shards starts on the second address, not on the first shard's.
      {"SecondOfTwoShards",
       {{"SHARD_COUNT", "2"}, {"SHARD_INDEX", "1"}},
       {"", "127.0.0.3", "", "127.0.0.2", "", "127.0.0.4"}},
      {"ThirdOfFourShards",
       {{"SHARD_COUNT", "4"}, {"SHARD_INDEX", "2"}},
       {"", "", "127.0.0.4", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listeners listeners(c.from.size());
    auto env = c.env;
    env["SOURCE_ADDRESSES"] = "127.0.0.2-127.0.0.4";
    test::FleetRun run(unitsOn(listeners.ports()), env);
    Process& program = run.process();
    ASSERT_TRUE(program.started()) << program.startError();
    std::size_t expected = 0;
    for (const auto& f : c.from) expected += f.empty() ? 0 : 1;
    const auto& peers = listeners.acceptUntil(expected, 10s);
    // Whatever else would connect has had as long as those that did.
    listeners.acceptUntil(expected + 1, 300ms);
    run.stop(5s);
    for (std::size_t k = 0; k < c.from.size(); ++k) {
      std::vector<std::string> want;
      if (!c.from[k].empty()) want.push_back(c.from[k]);
      EXPECT_EQ(peers[k], want) << "record " << k << "\n" << program.err() << program.out();
    }
  }
}

TEST(SourceAddresses, AServerOfTheOtherFamilyFailsThatRecordWithTheReason) {
  // Record 0 goes to an IPv6 server from an IPv4 source, record 1 the other way round.
  Listeners listeners(1);
  test::FleetRun run({{"u0", "pw", "[::1]", 9}, {"u1", "pw", "127.0.0.1", listeners.ports()[0]}},
                     {{"SOURCE_ADDRESSES", "127.0.0.2,::1"}});
  Process& program = run.process();
  ASSERT_TRUE(program.started()) << program.startError();
  const std::string failure =
      "Failed to connect to server. Exiting... XMPP connection failed: : dial tcp [::1]:9: bind "
      "127.0.0.2: address family not supported by protocol";
  EXPECT_TRUE(program.waitFor(Stream::Out, failure, 10s)) << program.out();
  // An IPv4 server from an IPv6 source is refused the same way, before any connection.
  const std::string other = "dial tcp 127.0.0.1:" + std::to_string(listeners.ports()[0]) +
                            ": bind ::1: address family not supported by protocol";
  EXPECT_TRUE(program.waitFor(Stream::Out, other, 10s)) << program.out();
  const auto& peers = listeners.acceptUntil(1, 300ms);
  run.stop(5s);
  EXPECT_EQ(peers[0], std::vector<std::string>{});
}

}  // namespace
}  // namespace fleet
