// Commands end to end: the ledger's counting and matching on a clock the test sets, and the
// whole program with commanders against a real server and a scripted one that loses
// messages.
#include <gtest/gtest.h>

#include <prometheus/text_serializer.h>
#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "config/models.h"
#include "services/commands.h"
#include "services/metrics.h"
#include "services/statistics.h"
#include "support/ejabberd.h"
#include "support/fake_server.h"
#include "support/fleet_run.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"
#include "support/traffic_log.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using services::CommandLedger;
using O = stats::CommandOutcome;
using test::Account;
using test::Process;
using test::Prosody;
using test::Stream;
using Clock = CommandLedger::Clock;

const std::string kCommander = "boss@example.net";
const std::string kCommanderFull = "boss@example.net/c1";
const std::string kUnit = "unit1@example.net";
const std::string kUnitFull = "unit1@example.net/u1";

// What the ledger has counted since the test reset the statistics, by outcome name.
std::map<std::string, std::uint64_t> outcomes() {
  const auto snap = stats::snapshot();
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < stats::kCommandOutcomes; ++i)
    if (snap.commands[i]) out[std::string(stats::name(static_cast<O>(i)))] = snap.commands[i];
  return out;
}

// One command's way through the ledger, each step at a time the test gives (ms from t0).
struct LedgerFixture {
  Clock::time_point t0 = Clock::now();
  CommandLedger ledger{std::chrono::seconds(1)};
  LedgerFixture() {
    stats::reset();
    ledger.addCommander(kCommander);
  }
  Clock::time_point at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
  std::string send(int ms, const std::string& unit = kUnit) {
    return ledger.issue(0, kCommanderFull, unit, at(ms));
  }
  CommandLedger::Receipt receive(int ms, const std::string& body, const std::string& to = kUnit) {
    return ledger.received(to, kCommanderFull, body, at(ms));
  }
  void answer(CommandLedger::Receipt& r, int ms, int delayMs = 0) {
    ledger.answering(r, std::chrono::milliseconds(delayMs), at(ms));
  }
  void ack(int ms) {
    ledger.commanderReceived(kCommanderFull, kUnitFull, kCommanderFull, "", services::kAckBody,
                             at(ms));
  }
};

TEST(CommandLedger, TimesEachStretchOfACommandOnce) {
  LedgerFixture f;
  const std::string body = f.send(0);
  EXPECT_EQ(body, "command 0-1");
  auto r = f.receive(3, body);
  ASSERT_TRUE(r.tracked);
  f.answer(r, 503, 500);  // the unit drew a delay of half a second
  f.ack(507);
  f.ledger.expire(f.at(5000));
  EXPECT_EQ(outcomes(),
            (std::map<std::string, std::uint64_t>{{"sent", 1}, {"delivered", 1}, {"acked", 1}}));
  EXPECT_EQ(f.ledger.inFlight(), 0u);
  const auto snap = stats::snapshot();
  const auto& delivery = snap.commandTime(stats::CommandTime::Delivery);
  const auto& ack = snap.commandTime(stats::CommandTime::Ack);
  const auto& roundTrip = snap.commandTime(stats::CommandTime::RoundTrip);
  ASSERT_EQ(delivery.count, 1u);
  EXPECT_NEAR(delivery.sumSeconds, 0.003, 1e-9);
  EXPECT_NEAR(ack.sumSeconds, 0.004, 1e-9);
  EXPECT_NEAR(roundTrip.sumSeconds, 0.007, 1e-9);  // 507 ms less the 500 ms delay
}

// The counts of the stories that go wrong, each at the times the test sets; the time-out is
// one second.
TEST(CommandLedger, CountsLossesDuplicatesLateAndUnmatchedOnceEach) {
  struct Case {
    const char* name;
    std::function<void(LedgerFixture&)> story;
    std::map<std::string, std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"never delivered",
       [](LedgerFixture& f) {
         f.send(0);
         f.ledger.expire(f.at(999));
         f.ledger.expire(f.at(1000));
         f.ledger.expire(f.at(3000));
       },
       {{"sent", 1}, {"lost_delivery", 1}}},
      {"delivered late: late, not delivered; its answer counts nothing",
       [](LedgerFixture& f) {
         const auto body = f.send(0);
         f.ledger.expire(f.at(1001));
         auto r = f.receive(1500, body);
         f.answer(r, 1500);
         f.ack(1502);
         f.ledger.expire(f.at(4000));
       },
       {{"sent", 1}, {"lost_delivery", 1}, {"late", 1}}},
      {"delivered twice: one duplicate, whose answer counts nothing",
       [](LedgerFixture& f) {
         const auto body = f.send(0);
         auto first = f.receive(2, body);
         auto second = f.receive(3, body);
         f.answer(first, 4);
         f.answer(second, 5);
         f.ack(6);
         f.ack(7);
         f.ledger.expire(f.at(4000));
       },
       {{"sent", 1}, {"delivered", 1}, {"duplicates", 1}, {"acked", 1}}},
      {"answer later than the time-out: lost, then late",
       [](LedgerFixture& f) {
         auto r = f.receive(1, f.send(0));
         f.answer(r, 2);
         f.ledger.expire(f.at(1002));
         f.ack(1500);
       },
       {{"sent", 1}, {"delivered", 1}, {"lost_ack", 1}, {"late", 1}}},
      {"an answer dropped: the next one is still matched to its own command",
       [](LedgerFixture& f) {
         auto r1 = f.receive(1, f.send(0));
         f.answer(r1, 2);
         f.ledger.expire(f.at(1002));  // the first answer never comes
         auto r2 = f.receive(1101, f.send(1100));
         f.answer(r2, 1102);
         f.ack(1104);
       },
       {{"sent", 2}, {"delivered", 2}, {"lost_ack", 1}, {"acked", 1}}},
      {"the answer's write failed: lost at once",
       [](LedgerFixture& f) {
         auto r = f.receive(1, f.send(0));
         f.answer(r, 2);
         f.ledger.answerFailed(r);
         f.ledger.expire(f.at(5000));
       },
       {{"sent", 1}, {"delivered", 1}, {"lost_ack", 1}}},
      {"unknown numbers, another unit's command, stray answers and bounces: unmatched",
       [](LedgerFixture& f) {
         const auto body = f.send(0, "unit2@example.net");
         f.receive(1, "command 0-999");
         f.receive(1, "hello");
         f.receive(2, body);  // delivered to unit1, addressed to unit2
         f.ack(3);            // nothing was answered
         f.ledger.commanderReceived(kCommanderFull, "example.net", kCommanderFull, "error", body,
                                    f.at(4));
       },
       {{"sent", 1}, {"unmatched", 5}}},
      {"messages from others than commanders are not commands",
       [](LedgerFixture& f) {
         auto r = f.ledger.received(kUnit, "peer@example.net/x", "command 0-1", f.at(1));
         EXPECT_FALSE(r.tracked);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerFixture f;
    c.story(f);
    EXPECT_EQ(outcomes(), c.expected);
  }
}

// The command figures reach the metrics, the statistics line and the summary when there
// are commanders, and none of them without.
TEST(CommandLedger, TheFiguresReachEveryReporterOnlyWithCommanders) {
  LedgerFixture f;
  auto r = f.receive(2, f.send(0));
  f.answer(r, 3);
  f.ack(5);
  f.send(10);
  f.ledger.expire(f.at(1500));  // the second never arrives
  stats::records(1, stats::Group::Commanders);
  stats::connecting(stats::Group::Commanders);
  stats::established(std::chrono::milliseconds(3), stats::Group::Commanders);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "with commanders" : "without");
    config::Config config;
    if (on) config.Extensions.CommanderCredentials = "commanders.json";
    const auto snap = stats::snapshot();
    const auto commanders = stats::snapshot(stats::Group::Commanders);
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, services::collectMetrics(config));
    const std::string exposition = text.str();
    services::StatsLine line(config);
    const std::string statsLine =
        line.next(snap, std::chrono::seconds(1), on ? &commanders : nullptr).front();
    const nlohmann::json summary = services::summaryJson(snap, config, on ? &commanders : nullptr);
    if (!on) {
      EXPECT_EQ(exposition.find("fleetload_command"), std::string::npos);
      EXPECT_EQ(statsLine.find("commands"), std::string::npos);
      EXPECT_FALSE(summary.contains("commands"));
      continue;
    }
    for (const char* expected :
         {"fleetload_commands_total{outcome=\"sent\"} 2\n",
          "fleetload_commands_total{outcome=\"acked\"} 1\n",
          "fleetload_commands_total{outcome=\"lost_delivery\"} 1\n",
          "fleetload_command_delivery_seconds_count 1\n", "fleetload_command_ack_seconds_count 1\n",
          "fleetload_commanders_established 1\n"})
      EXPECT_NE(exposition.find(expected), std::string::npos) << expected << exposition;
    EXPECT_NE(statsLine.find(", commanders 1 of 1, commands sent 2 delivered 1 acked 1 lost 1, "
                             "delivery p50 "),
              std::string::npos)
        << statsLine;
    const auto& commands = summary["commands"];
    EXPECT_EQ(commands["sent"], 2u);
    EXPECT_EQ(commands["lost_delivery"], 1u);
    EXPECT_EQ(commands["in_flight"], 0u);
    EXPECT_EQ(commands["commanders"]["established_now"], 1u);
    EXPECT_EQ(commands["delivery_ms"]["count"], 1u);
    EXPECT_NEAR(commands["delivery_ms"]["sum_ms"].get<double>(), 2.0, 1e-6);
    EXPECT_EQ(commands["delivery_ms"]["buckets"][0]["le"], 0.1);  // the fixed bounds, in ms
  }
}

// The program with units and commanders, its statistics each second in stats.jsonl and its
// summary in summary.json.
class CommandRun : public test::FleetRun {
 public:
  CommandRun(const std::vector<Account>& units, const std::vector<Account>& commanders,
             test::Environment env)
      : test::FleetRun(units, withFiles(std::move(env)), {.commanders = commanders}) {}

  // Stops the program and reads its summary's "commands".
  nlohmann::json stopAndReadCommands() {
    stop();
    nlohmann::json read = summary();
    EXPECT_FALSE(read.is_discarded());
    return read.is_discarded() ? nlohmann::json() : read["commands"];
  }

 private:
  static test::Environment withFiles(test::Environment env) {
    env.insert(
        {{"STATS_INTERVAL", "1"}, {"SUMMARY_FILE", "summary.json"}, {"STATS_FILE", "stats.jsonl"}});
    return env;
  }
};

// The lowest bucket holds samples up to 0.1 ms, which no trip through a server takes: an
// empty one shows that every time was positive.
void expectPositiveAndBelowASecond(const nlohmann::json& h, std::uint64_t count) {
  EXPECT_EQ(h["count"], count);
  EXPECT_EQ(h["buckets"][0]["count"], 0u) << h.dump();
  EXPECT_GT(h["sum_ms"].get<double>(), 0.0);
  EXPECT_LT(h["max_ms"].get<double>(), 1000.0);
}

// 20 units and one commander, 10 commands a second for 10 s: every command delivered and
// acknowledged, each unit its share, as the traffic log and the units' log lines show.
void expectEveryCommandDeliveredAndAcked(
    const std::vector<Account>& units, const Account& commander,
    std::map<std::string, std::optional<std::string>> env = {}) {
  env.insert({{"COMMAND_RATE", "10"}, {"COMMAND_COUNT", "100"}, {"COMMAND_TIMEOUT", "5"}});
  CommandRun run(units, {commander}, env);
  ASSERT_TRUE(
      run.process().waitFor(Stream::Err, "commands sent 100 delivered 100 acked 100 lost 0", 60s))
      << run.process().err();
  const nlohmann::json commands = run.stopAndReadCommands();
  for (const char* zero :
       {"lost_delivery", "lost_ack", "duplicates", "unmatched", "late", "in_flight"})
    EXPECT_EQ(commands[zero], 0u) << zero;
  EXPECT_EQ(commands["sent"], 100u);
  EXPECT_EQ(commands["delivered"], 100u);
  EXPECT_EQ(commands["acked"], 100u);
  EXPECT_EQ(commands["commanders"]["established"], 1u);
  expectPositiveAndBelowASecond(commands["delivery_ms"], 100);
  expectPositiveAndBelowASecond(commands["ack_ms"], 100);
  expectPositiveAndBelowASecond(commands["round_trip_ms"], 100);
  // The statistics file's lines hold the commands too: their intervals' deliveries add up
  // to all of them, and the last line has the final counts.
  const auto lines = run.jsonLines("stats.jsonl");
  ASSERT_GE(lines.size(), 2u);
  std::uint64_t deliveries = 0;
  for (const auto& line : lines)
    deliveries += line["commands"]["histograms"]["delivery"]["count"].get<std::uint64_t>();
  EXPECT_EQ(deliveries, 100u);
  EXPECT_EQ(lines.back()["commands"]["counts"]["acked"], 100u);
  EXPECT_EQ(lines.back()["commands"]["counts"]["commanders_established_now"], 1u);

  // Each command went out once to its unit's bare JID and reached that unit once; the units
  // were taken in turn, so each got five.
  const std::string& out = run.process().out();
  const std::string& err = run.process().err();
  std::map<std::string, int> perUnit;
  const std::regex sent(R"re(<message to="([^"]+)"><body>command 0-(\d+)</body></message>)re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sent); it != std::sregex_iterator();
       ++it) {
    const std::string unit = (*it)[1];
    const std::string body = "command 0-" + (*it)[2].str();
    ++perUnit[unit];
    // Its SEND block, and the RECV block of the unit that got it.
    EXPECT_EQ(test::countOf(out, "<body>" + body + "</body>"), 2u) << body << " to " << unit;
    EXPECT_EQ(test::countOf(err, "<" + unit + "> received following message: " + body + "\n"), 1u)
        << body;
  }
  ASSERT_EQ(perUnit.size(), units.size()) << out.substr(0, 4000);
  for (const auto& u : units) EXPECT_EQ(perUnit[u.jid()], 5) << u.jid();
}

// With shards, a shard takes its share of a commanders' file that has an account per shard,
// and all of a file with fewer; the program log names the commanders each shard took.
TEST(Commands, EachShardTakesItsShareOfTheCommandersOrAllOfAFewOnes) {
  struct Case {
    int shards;
    int commanders;
    std::vector<std::vector<std::string>> taken;  // per shard, the commanders' user names
  };
  const std::vector<Case> cases = {
      {2, 2, {{"boss0"}, {"boss1"}}},
      {2, 5, {{"boss0", "boss2", "boss4"}, {"boss1", "boss3"}}},
      {3, 2, {{"boss0", "boss1"}, {"boss0", "boss1"}, {"boss0", "boss1"}}},
  };
  // Nobody listens at port 1: each commander fails at once, and the start-up lines are what
  // is looked at.
  std::vector<std::unique_ptr<CommandRun>> runs;
  for (const auto& c : cases) {
    std::vector<Account> commanders;
    for (int i = 0; i < c.commanders; ++i)
      commanders.push_back({"boss" + std::to_string(i), "pw", "127.0.0.1", 1});
    for (int index = 0; index < c.shards; ++index)
      runs.push_back(std::make_unique<CommandRun>(
          std::vector<Account>{}, commanders,
          std::map<std::string, std::optional<std::string>>{
              {"SHARD_COUNT", std::to_string(c.shards)}, {"SHARD_INDEX", std::to_string(index)}}));
  }
  std::size_t at = 0;
  for (const auto& c : cases) {
    for (int index = 0; index < c.shards; ++index) {
      SCOPED_TRACE(std::to_string(c.commanders) + " commanders, shard " + std::to_string(index) +
                   " of " + std::to_string(c.shards));
      CommandRun& run = *runs[at++];
      const auto& taken = c.taken[static_cast<std::size_t>(index)];
      const std::string last =
          "Commander " + std::to_string(taken.size() - 1) + " Jid " + taken.back() + "@127.0.0.1\n";
      ASSERT_TRUE(run.process().waitFor(Stream::Err, last, 20s)) << run.process().err();
      run.stop();
      const std::string& err = run.process().err();
      EXPECT_NE(err.find("Commander credentials length " + std::to_string(taken.size()) + "\n"),
                std::string::npos)
          << err;
      for (std::size_t k = 0; k < taken.size(); ++k)
        EXPECT_NE(err.find("Commander " + std::to_string(k) + " Jid " + taken[k] + "@127.0.0.1\n"),
                  std::string::npos)
            << err;
      EXPECT_EQ(test::countOf(err, " Jid boss"), taken.size()) << err;
    }
  }
}

TEST(Commands, TwentyUnitsOneCommanderOnEjabberdEveryCommandDeliveredAndAcked) {
  auto account = [] {
    const test::EjabberdAccount a = test::Ejabberd::uniqueAccount();
    return Account{a.user, a.password, a.host, test::Ejabberd::port()};
  };
  std::vector<Account> units;
  for (int i = 0; i < 20; ++i) units.push_back(account());
  expectEveryCommandDeliveredAndAcked(
      units, account(),
      {{"SSL_CERT_FILE", test::Ejabberd::caFile()}, {"SSL_CERT_DIR", test::Ejabberd::caDir()}});
}

TEST(Commands, TwentyUnitsOneCommanderOnProsodyEveryCommandDeliveredAndAcked) {
  std::vector<Account> units;
  for (int i = 0; i < 20; ++i) {
    Account u{Prosody::uniqueName("cunit"), "pw-" + Prosody::uniqueName("c"), test::kTlsHost,
              Prosody::port()};
    ASSERT_TRUE(Prosody::createAccount(u.host, u.user, u.password));
    units.push_back(u);
  }
  Account commander{Prosody::uniqueName("commander"), "pw-" + Prosody::uniqueName("c"),
                    test::kTlsHost, Prosody::port()};
  ASSERT_TRUE(Prosody::createAccount(commander.host, commander.user, commander.password));
  expectEveryCommandDeliveredAndAcked(units, commander);
}

// Ten units and a commander that reconnect, five commands a second with answers delayed up
// to 2 s, Prosody restarted in place when 20 have been acknowledged: the commands whose
// answers were pending then are counted lost, and the commands after it are delivered and
// acknowledged once both ends are back.
TEST(Commands, WithReconnectionTheCommandsInFlightAtARestartAreLostAndLaterOnesDelivered) {
  test::PrivateProsody server("commands-prosody", test::portBase() + 320);
  ASSERT_TRUE(server.started());
  auto account = [&](const std::string& user) {
    Account a{user, "pw-" + user, test::kTlsHost, server.port()};
    EXPECT_TRUE(server.createAccount(a.host, a.user, a.password));
    return a;
  };
  std::vector<Account> units;
  for (int i = 1; i <= 10; ++i) units.push_back(account("unit" + std::to_string(i)));
  CommandRun run(units, {account("boss")},
                 {{"RECONNECT_BACKOFF", "0.2-1"},
                  {"COMMAND_RATE", "5"},
                  {"COMMAND_COUNT", "100"},
                  {"COMMAND_TIMEOUT", "3"},
                  {"COMMAND_REPLY_DELAY", "3"},
                  {"SSL_CERT_FILE", server.caFile()},
                  {"SSL_CERT_DIR", server.caDir()}});
  const std::regex acked(R"(commands sent (\d+) delivered (\d+) acked (\d+) lost (\d+))");
  auto latest = [&] {
    const std::string& err = run.process().err();
    std::smatch m;
    std::array<std::uint64_t, 4> figures{};
    for (auto it = std::sregex_iterator(err.begin(), err.end(), acked);
         it != std::sregex_iterator(); ++it)
      for (std::size_t k = 0; k < 4; ++k) figures[k] = std::stoull((*it)[k + 1]);
    return figures;
  };
  for (int i = 0; i < 600 && latest()[2] < 20; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  ASSERT_GE(latest()[2], 20u) << run.process().err();
  ASSERT_TRUE(server.start());  // restarts it in place
  const auto atRestart = latest();
  // Until every command has been sent and has ended as acknowledged or lost.
  for (int i = 0; i < 900; ++i) {
    const auto now = latest();
    if (now[0] == 100 && now[2] + now[3] == 100) break;
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  }
  const nlohmann::json commands = run.stopAndReadCommands();
  EXPECT_EQ(commands["sent"], 100u);
  EXPECT_EQ(commands["in_flight"], 0u);
  const auto lost =
      commands["lost_delivery"].get<std::uint64_t>() + commands["lost_ack"].get<std::uint64_t>();
  EXPECT_GE(lost, 1u) << commands.dump();
  EXPECT_EQ(commands["acked"].get<std::uint64_t>() + lost, 100u) << commands.dump();
  // Lost are only those in flight at the restart: every command sent after both ends were
  // back was acknowledged.
  EXPECT_LE(lost, atRestart[0] - atRestart[2] + 5) << commands.dump();  // a line is 1 s old
  EXPECT_GT(commands["acked"].get<std::uint64_t>(), atRestart[2] + 50) << commands.dump();
  EXPECT_EQ(commands["duplicates"], 0u);
  EXPECT_GE(commands["commanders"]["established"], 2u);  // the commander came back too
}

// A scripted pair of servers between one commander and one unit that routes the commands
// as the test plans: some never, some late, and one answer late.
class LossyRoute {
 public:
  using Plan = std::function<std::optional<std::chrono::milliseconds>(int number)>;
  LossyRoute(Plan commands, Plan answers)
      : s_(std::make_shared<State>(std::move(commands), std::move(answers))),
        unitServer_([s = s_](test::FakeConnection& c) { serveUnit(c, *s); }),
        commanderServer_([s = s_](test::FakeConnection& c) { serveCommander(c, *s); }) {}
  ~LossyRoute() { s_->stop = true; }

  int unitPort() const { return unitServer_.port(); }
  int commanderPort() const { return commanderServer_.port(); }

 private:
  struct Pending {
    Clock::time_point due;
    std::string bytes;
  };
  struct State {
    State(Plan c, Plan a) : commands(std::move(c)), answers(std::move(a)) {}
    // After how long the n-th command or answer is passed on; none: never. Set before the
    // servers start.
    const Plan commands, answers;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Pending> toUnit, toCommander;
    int answersSeen = 0;
  };

  static void login(test::FakeConnection& c, const std::string& jid) {
    test::scriptedLoginToBind(c);
    test::scriptedBindAnswer(c, jid);
    c.readUntil("<presence/>");
  }

  // Reads what the client writes, hands the text between each `open` and the next `close`
  // to `take`, and writes what has come due in `outbox`, until the client leaves or the test
  // ends. (Plain searches: the two servers' threads share no regex machinery.)
  template <typename Take>
  static void relay(test::FakeConnection& c, State& s, std::string_view open,
                    std::string_view close, std::vector<Pending>& outbox, Take take) {
    std::string buffer;
    const auto end = Clock::now() + 120s;
    while (!s.stop && Clock::now() < end && !c.waitForClose(0ms)) {
      buffer += c.readFor(20ms);
      for (;;) {
        const auto at = buffer.find(open);
        const auto to = at == std::string::npos ? at : buffer.find(close, at + open.size());
        if (to == std::string::npos) break;
        take(buffer.substr(at + open.size(), to - at - open.size()));
        buffer.erase(0, to + close.size());
      }
      std::lock_guard lock(s.mutex);
      for (auto it = outbox.begin(); it != outbox.end();) {
        if (it->due > Clock::now()) {
          ++it;
          continue;
        }
        c.send(it->bytes);
        it = outbox.erase(it);
      }
    }
  }

  static void serveCommander(test::FakeConnection& c, State& s) {
    login(c, "boss@127.0.0.1/c1");
    relay(c, s, "<body>command 0-", "</body></message>", s.toCommander,
          [&](const std::string& number) {
            const auto after = s.commands(std::stoi(number));
            if (!after) return;
            std::lock_guard lock(s.mutex);
            s.toUnit.push_back(
                {Clock::now() + *after,
                 "<message from='boss@127.0.0.1/c1' to='unit@127.0.0.1'><body>command 0-" + number +
                     "</body></message>"});
          });
  }

  static void serveUnit(test::FakeConnection& c, State& s) {
    login(c, "unit@127.0.0.1/u1");
    relay(c, s, "<message to=\"boss@127.0.0.1/c1\"><body>", "</body></message>", s.toUnit,
          [&](const std::string&) {
            std::lock_guard lock(s.mutex);
            const int number = ++s.answersSeen;
            const auto after = s.answers(number);
            if (!after) return;
            s.toCommander.push_back(
                {Clock::now() + *after,
                 "<message from='unit@127.0.0.1/u1' to='boss@127.0.0.1/c1' id='answer-" +
                     std::to_string(number) +
                     "'><body>{&quot;status&quot;: &quot;OK&quot;}</body></message>"});
          });
  }

  std::shared_ptr<State> s_;
  test::FakeServer unitServer_;
  test::FakeServer commanderServer_;
};

// Four commands, two a second, a time-out of one second: the first two never reach the
// unit, the third reaches it 4 s late, the fourth at once but its answer 2 s late. Each is
// counted lost once, after the time-out; what comes late is counted late and nothing else.
TEST(Commands, LostOnceEachAfterTheTimeOutAndNothingCountedTwiceWhenAnAnswerComesLate) {
  LossyRoute route(
      [](int number) -> std::optional<std::chrono::milliseconds> {
        if (number <= 2) return std::nullopt;
        return number == 3 ? 4000ms : 0ms;
      },
      // The answers in the order the unit writes them: the fourth command's, then the third's.
      [](int number) -> std::optional<std::chrono::milliseconds> {
        return number == 1 ? 2000ms : 0ms;
      });
  CommandRun run({{"unit", "pw-unit", "127.0.0.1", route.unitPort()}},
                 {{"boss", "pw-boss", "127.0.0.1", route.commanderPort()}},
                 {{"COMMAND_RATE", "2"}, {"COMMAND_COUNT", "4"}, {"COMMAND_TIMEOUT", "1"}});
  ASSERT_TRUE(run.process().waitFor(Stream::Err, "commands sent 4 delivered 1 acked 0 lost 4", 60s))
      << run.process().err();
  // The third command's answer is the last to reach the commander.
  ASSERT_TRUE(run.process().waitFor(Stream::Out, "id='answer-2'", 30s)) << run.process().out();
  run.process().waitFor(Stream::Err, "never-appears", 500ms);  // its handling, on another thread
  const nlohmann::json commands = run.stopAndReadCommands();
  const std::map<std::string, std::uint64_t> expected = {
      {"sent", 4}, {"delivered", 1},  {"acked", 0},     {"lost_delivery", 3}, {"lost_ack", 1},
      {"late", 2}, {"duplicates", 0}, {"unmatched", 0}, {"in_flight", 0}};
  for (const auto& [key, value] : expected) EXPECT_EQ(commands[key], value) << key;
  EXPECT_EQ(commands["delivery_ms"]["count"], 1u);
  EXPECT_EQ(commands["ack_ms"]["count"], 0u);
  // The unit answered both commands that reached it, as it answers any message.
  EXPECT_NE(run.process().err().find("received following message: command 0-3"), std::string::npos);
}

}  // namespace
}  // namespace fleet
