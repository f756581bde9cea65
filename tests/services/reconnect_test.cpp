// Units that come back: the backoff's windows and draws, the recovery episodes, and the
// whole program reconnecting against a server that refuses it, a Prosody restarted under
// it, sessions that close themselves, and a run that ends by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "services/backoff.h"
#include "services/recovery.h"
#include "support/fake_server.h"
#include "support/fleet_run.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"
#include "support/traffic_log.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::RecoveryTracker;
using test::Account;
using test::countOf;
using test::Process;
using test::ProcessOptions;
using test::Prosody;
using test::Stream;
using Clock = std::chrono::steady_clock;

// Backoff ----------------------------------------------------------------------------------

TEST(Backoff, WindowsDoubleFromMinUpToMax) {
  struct Case {
    double min, max;
    unsigned k;
    double window;
  } cases[] = {{1, 60, 0, 1},   {1, 60, 1, 2},     {1, 60, 5, 32},   {1, 60, 6, 60},
               {1, 60, 63, 60}, {1, 60, 1000, 60}, {0.2, 2, 0, 0.2}, {0.2, 2, 3, 1.6},
               {0.2, 2, 4, 2},  {5, 5, 0, 5},      {5, 5, 9, 5}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(services::backoffWindow(c.min, c.max, c.k), c.window)
        << c.min << "-" << c.max << " k=" << c.k;
}

// Full jitter: every draw in [0, window], and the draws cover the whole window.
TEST(Backoff, DrawsSpreadOverTheWholeWindow) {
  for (unsigned k : {0u, 2u, 10u}) {
    const double window = services::backoffWindow(0.5, 4, k);
    double low = window, high = 0;
    for (int i = 0; i < 2000; ++i) {
      const double d = std::chrono::duration<double>(services::drawBackoff(0.5, 4, k)).count();
      ASSERT_GE(d, 0);
      ASSERT_LE(d, window + 1e-6);
      low = std::min(low, d);
      high = std::max(high, d);
    }
    EXPECT_LT(low, window * 0.05) << "k=" << k;
    EXPECT_GT(high, window * 0.95) << "k=" << k;
  }
}

TEST(Backoff, LifetimesAreExponentialWithTheMean) {
  constexpr int kDraws = 20000;
  double sum = 0;
  int aboveMean = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double d = std::chrono::duration<double>(services::drawLifetime(5)).count();
    ASSERT_GE(d, 0);
    sum += d;
    aboveMean += d > 5;
  }
  EXPECT_NEAR(sum / kDraws, 5, 0.25);
  // P(X > mean) = 1/e for an exponential, 0.5 for anything symmetric.
  EXPECT_NEAR(static_cast<double>(aboveMean) / kDraws, 0.3679, 0.02);
}

// Recovery episodes -------------------------------------------------------------------------

TEST(Recovery, DropsWithinTheWindowMakeOneEpisodeTimedUntilEachShareIsBack) {
  RecoveryTracker t;
  const auto t0 = Clock::now();
  for (std::size_t u = 0; u < 10; ++u) t.up(u, t0);
  // Four drop within 5 s of the first; the fifth, 6 s after it, begins a new candidate.
  for (std::size_t u = 0; u < 4; ++u) t.down(u, t0 + 1s + u * 1s, false);
  t.down(4, t0 + 7s, false);
  t.up(0, t0 + 2s);
  t.up(1, t0 + 5s);
  t.up(2, t0 + 9s);
  auto episodes = t.episodes();
  ASSERT_EQ(episodes.size(), 2u);
  const auto& e = episodes[0];
  EXPECT_EQ(e.start, t0 + 1s);
  EXPECT_EQ(e.dropped, 4u);
  EXPECT_DOUBLE_EQ(*e.secondsTo(0.5), 4.0);  // the second of four back, 5 s - 1 s
  EXPECT_DOUBLE_EQ(*e.secondsTo(0.75), 8.0);
  EXPECT_FALSE(e.secondsTo(0.9).has_value());  // the fourth is not back
  EXPECT_FALSE(e.secondsTo(1.0).has_value());
  t.up(3, t0 + 10s);
  EXPECT_DOUBLE_EQ(*t.episodes()[0].secondsTo(1.0), 9.0);
  EXPECT_EQ(t.episodes()[1].dropped, 1u);
}

TEST(Recovery, TooFewDropsAndPlannedClosesMakeNoEpisode) {
  RecoveryTracker t;
  const auto t0 = Clock::now();
  for (std::size_t u = 0; u < 300; ++u) t.up(u, t0);
  // 1% of 300 is 3: two drops are no episode.
  t.down(0, t0, false);
  t.down(1, t0 + 1s, false);
  // Lifetime closes never count, however many.
  for (std::size_t u = 2; u < 100; ++u) t.down(u, t0 + 2s, true);
  t.down(100, t0 + 10s, false);  // closes the first window: it is dropped
  t.up(0, t0 + 11s);
  auto episodes = t.episodes();
  EXPECT_TRUE(episodes.empty()) << episodes.size();
  // The third drop began a window when 200 were established: two drops in it are 1%.
  t.down(101, t0 + 12s, false);
  episodes = t.episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].start, t0 + 10s);
  EXPECT_EQ(episodes[0].dropped, 2u);
}

// The whole program ------------------------------------------------------------------------

int port(int offset) {
  return test::portBase() + offset;
}

// The program on its units, its summary in summary.json, trusting the CA given.
class FleetProcess : public test::FleetRun {
 public:
  FleetProcess(const std::vector<Account>& units, test::Environment env,
               const std::string& caFile = Prosody::caFile(),
               const std::string& caDir = Prosody::caDir())
      : test::FleetRun(units, withSummary(std::move(env), caFile, caDir)) {}

 private:
  static test::Environment withSummary(test::Environment env, const std::string& caFile,
                                       const std::string& caDir) {
    env.insert(
        {{"SUMMARY_FILE", "summary.json"}, {"SSL_CERT_FILE", caFile}, {"SSL_CERT_DIR", caDir}});
    return env;
  }
};

// The reconnect lines of the program log: unit, attempt and delay, in order.
struct Scheduled {
  std::string jid;
  int attempt;
  double delay;
  std::string after;
};
std::vector<Scheduled> scheduled(const std::string& err) {
  static const std::regex line(
      R"(Reconnecting (\S+): attempt (\d+) in ([0-9.]+) s, after (\w+)\n)");
  std::vector<Scheduled> out;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    out.push_back({(*it)[1], std::stoi((*it)[2]), std::stod((*it)[3]), (*it)[4]});
  return out;
}

// A server that takes each connection and closes it at once: one unit's attempts, seen
// at the server, follow the drawn delays, each within its full-jitter window, and only the
// first failure has its line on standard output.
TEST(Reconnect, OneUnitsAttemptsKeepWithinTheWindowsOfItsFailures) {
  std::mutex mutex;
  std::vector<Clock::time_point> accepted;
  test::FakeServer server([&](test::FakeConnection& c) {
    {
      std::lock_guard lock(mutex);
      accepted.push_back(Clock::now());
    }
    c.close();
  });
  FleetProcess run({{"unit", "pw-refused", "127.0.0.1", server.port()}},
                   {{"RECONNECT_BACKOFF", "0.2-1.6"}});
  ASSERT_TRUE(run.process().waitFor(Stream::Err, ": attempt 8 in", 30s)) << run.process().err();
  run.stop();
  const auto sched = scheduled(run.process().err());
  ASSERT_GE(sched.size(), 7u);
  std::lock_guard lock(mutex);
  ASSERT_GE(accepted.size(), 7u);
  for (std::size_t k = 0; k + 1 < std::min(sched.size(), accepted.size()); ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    EXPECT_EQ(sched[k].attempt, static_cast<int>(k) + 2);
    EXPECT_EQ(sched[k].after, "stream");
    EXPECT_LE(sched[k].delay, services::backoffWindow(0.2, 1.6, static_cast<unsigned>(k)) + 5e-4);
    // The server sees the next attempt no sooner than the delay, and not much later.
    const double gap = std::chrono::duration<double>(accepted[k + 1] - accepted[k]).count();
    EXPECT_GE(gap, sched[k].delay - 0.002);
    EXPECT_LE(gap, sched[k].delay + 1.0);
  }
  EXPECT_EQ(countOf(run.process().out(), "Failed to connect to server."), 1u)
      << run.process().out();
}

// 200 units fail their first attempt together: their first retries are spread over the
// first window, not bunched into one instant.
TEST(Reconnect, UnitsThatFailTogetherRetrySpreadOverTheFirstWindow) {
  std::vector<Account> units;
  // Nothing listens on this port: every attempt is refused.
  for (int i = 0; i < 200; ++i)
    units.push_back({"u" + std::to_string(i), "pw", "127.0.0.1", port(201)});
  FleetProcess run(units, {{"RECONNECT_BACKOFF", "2-8"}});
  for (int i = 0; i < 100 && countOf(run.process().err(), ": attempt 2 in") < 200; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  run.stop();
  std::vector<double> first;
  for (const auto& s : scheduled(run.process().err()))
    if (s.attempt == 2) first.push_back(s.delay);
  ASSERT_EQ(first.size(), 200u) << run.process().err().substr(0, 2000);
  std::sort(first.begin(), first.end());
  EXPECT_GE(first.front(), 0);
  EXPECT_LE(first.back(), 2.0);
  EXPECT_LT(first.front(), 0.2);
  EXPECT_GT(first.back(), 1.8);
  // No more than a few in any 20-ms slice of the 2-s window (4 on average at 200 units).
  std::map<int, int> slices;
  for (double d : first) ++slices[static_cast<int>(d / 0.02)];
  int fullest = 0;
  for (auto& [slice, n] : slices) fullest = std::max(fullest, n);
  EXPECT_LE(fullest, 15);
  EXPECT_EQ(countOf(run.process().out(), "Failed to connect to server."), 200u);
}

// RUN_DURATION ends the run by itself with status 0, the summary written and both outputs
// whole.
TEST(Reconnect, ARunDurationEndsTheRunWithStatusZero) {
  Account unit{Prosody::uniqueName("dur"), "pw-" + Prosody::uniqueName("dur"), test::kTlsHost,
               Prosody::port()};
  ASSERT_TRUE(Prosody::createAccount(unit.host, unit.user, unit.password));
  const auto began = Clock::now();
  FleetProcess run({unit}, {{"RUN_DURATION", "5"}, {"STATS_INTERVAL", "1"}});
  auto result = run.process().wait(30s);
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 15);
  auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["counts"].value("established", 0), 1);
  EXPECT_FALSE(summary.contains("reconnects"));  // reconnection is off
  EXPECT_NE(result.err.find("summary: established 1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("<" + unit.jid() + "> sent online status\n"), std::string::npos);
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n');
  ASSERT_GE(result.out.size(), 2u);
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");  // the last block whole
}

// Prosody's log: per unit, the sessions it authenticated, and whether any two of a unit's
// sessions were ever open at once (a restart closes every session of the old server).
struct ServerView {
  std::map<std::string, int> logins;
  std::set<std::string> overlapping;
};
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ServerView serverView(const std::string& log) {
  static const std::regex auth(R"(^\S+ \S+ \S+ (c2s\w+)\s+info\s+Authenticated as (\S+)$)");
  static const std::regex gone(R"(^\S+ \S+ \S+ (c2s\w+)\s+info\s+Client disconnected)");
  static const std::regex start(R"(Prosody is shutting down|Hello and welcome to Prosody)");
  ServerView view;
  std::map<std::string, std::string> open;  // session -> jid
  std::map<std::string, int> openPerJid;
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, start)) {
      open.clear();
      openPerJid.clear();
    } else if (std::regex_search(line, m, auth)) {
      const std::string jid = m[2];
      ++view.logins[jid];
      if (openPerJid[jid]++ > 0) view.overlapping.insert(jid);
      open[m[1]] = jid;
    } else if (std::regex_search(line, m, gone)) {
      auto found = open.find(m[1]);
      if (found == open.end()) continue;
      --openPerJid[found->second];
      open.erase(found);
    }
  }
  return view;
}

// Prosody restarted in place under 50 units: every unit binds again, the traffic log and
// the server agree, and the summary holds the one recovery episode with all 50 back.
TEST(Reconnect, EveryUnitComesBackAfterProsodyIsRestarted) {
  test::PrivateProsody server("reconnect-prosody", port(202));
  ASSERT_TRUE(server.started());
  std::vector<Account> units;
  for (int i = 1; i <= 50; ++i) {
    units.push_back({"unit" + std::to_string(i), "pw-restart-" + std::to_string(i), test::kTlsHost,
                     server.port()});
    ASSERT_TRUE(server.createAccount(units.back().host, units.back().user, units.back().password));
  }
  FleetProcess run(
      units,
      {{"RECONNECT_BACKOFF", "0.2-2"}, {"STATS_INTERVAL", "1"}, {"STATS_FILE", "stats.jsonl"}},
      server.caFile(), server.caDir());
  auto binds = [&] { return countOf(run.process().out(), "xmpp-bind'><jid>"); };
  for (int i = 0; i < 300 && binds() < 50; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  ASSERT_EQ(binds(), 50u) << run.process().err();
  // The restart begins a new log: the old one is kept for the server's view.
  const std::string oldLog = readFile(server.dir() + "/prosody.log");
  ASSERT_TRUE(server.start());  // restarts it in place
  for (int i = 0; i < 300 && binds() < 100; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  // A moment for late extra attempts to show, had there been any.
  run.process().waitFor(Stream::Err, "never-appears", 1s);
  auto result = run.stop();
  const std::string& out = run.process().out();
  for (const auto& u : units) EXPECT_EQ(countOf(out, "<jid>" + u.jid() + "/"), 2u) << u.jid();
  ServerView view = serverView(oldLog + readFile(server.dir() + "/prosody.log"));
  for (const auto& u : units) EXPECT_EQ(view.logins[u.jid()], 2) << u.jid();
  EXPECT_TRUE(view.overlapping.empty()) << *view.overlapping.begin();

  auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["counts"].value("ended", 0), 50);
  EXPECT_EQ(summary["counts"].value("established", 0), 100);
  EXPECT_EQ(summary["counts"].value("reconnecting", -1), 0);
  EXPECT_EQ(summary["settings"].value("RECONNECT_BACKOFF", ""), "0.2-2");
  // Each ending is counted under its reason, and each brought an attempt for that reason.
  int endedByReason = 0;
  for (const auto& [reason, entry] : summary["ended"].items())
    endedByReason += entry.value("count", 0);
  EXPECT_EQ(endedByReason, 50);
  for (const auto& [reason, entry] : summary["ended"].items())
    EXPECT_GE(summary["reconnects"]["by_reason"].value(reason, 0), entry.value("count", 0))
        << reason;
  ASSERT_EQ(summary["recoveries"].size(), 1u) << summary["recoveries"].dump();
  const auto& episode = summary["recoveries"][0];
  EXPECT_EQ(episode.value("dropped", 0), 50);
  EXPECT_EQ(episode.value("back", 0), 50);
  double before = 0;
  for (const char* q : {"50", "90", "99", "100"}) {
    ASSERT_TRUE(episode["seconds_to"][q].is_number()) << q << episode.dump();
    const double t = episode["seconds_to"][q];
    EXPECT_GE(t, before) << q;
    before = t;
  }
  EXPECT_LT(before, 30);

  // The statistics lines tell of the units between sessions and of the attempts.
  EXPECT_NE(result.err.find(", reconnecting 0, attempts "), std::string::npos);
  std::ifstream lines(run.path("stats.jsonl"));
  std::string line;
  std::int64_t mostReconnecting = 0;
  nlohmann::json last;
  while (std::getline(lines, line)) {
    last = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(last.is_discarded()) << line;
    mostReconnecting =
        std::max<std::int64_t>(mostReconnecting, last["counts"].value("reconnecting", 0));
  }
  EXPECT_GE(mostReconnecting, 1);
  EXPECT_EQ(last["counts"].value("reconnecting", -1), 0);
  EXPECT_EQ(last["counts"].value("reconnects", 0), summary["reconnects"].value("total", -1));
  EXPECT_TRUE(last["reconnects"].is_object()) << last.dump();
}

test::ProcessResult runQuietly(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = std::vector<std::string>(args.begin() + 1, args.end());
  options.timeLimit = 60s;
  return test::runProcess(args.front(), options);
}

int runScript(const std::vector<std::string>& args) {
  auto result = runQuietly(args);
  if (!result.exited || result.exitCode != 0) ADD_FAILURE() << args[1] << ": " << result.err;
  return result.exited ? result.exitCode : -1;
}

// A private ejabberd restarted in place under 10 units: every unit binds again, and the
// summary holds the one episode with all 10 back.
TEST(Reconnect, EveryUnitComesBackAfterEjabberdIsRestarted) {
  const std::string scripts = std::string(FLEET_SOURCE_DIR) + "/scripts/";
  const std::string dir = test::workDir() + "/reconnect-ejabberd";
  const std::string port = std::to_string(::fleet::port(204));  // and the next, its distribution
  ASSERT_EQ(runScript({scripts + "ejabberd.sh", "start", dir, port, "pwej"}), 0);
  struct Stop {
    std::string script, dir;
    ~Stop() { runQuietly({script, "stop", dir}); }
  } stop{scripts + "ejabberd.sh", dir};
  std::vector<Account> units;
  for (int i = 1; i <= 10; ++i)
    units.push_back({"unit" + std::to_string(i), "pwej" + std::to_string(i), test::kTlsHost,
                     ::fleet::port(204)});
  FleetProcess run(units, {{"RECONNECT_BACKOFF", "0.2-2"}}, dir + "/ca.pem", dir + "/ca-dir");
  auto binds = [&] { return countOf(run.process().out(), "<jid>unit"); };
  for (int i = 0; i < 300 && binds() < 10; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  ASSERT_EQ(binds(), 10u) << run.process().err();
  ASSERT_EQ(runScript({scripts + "restart-server.sh", "ejabberd", dir, port, "pwej"}), 0);
  for (int i = 0; i < 600 && binds() < 20; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  run.stop();
  for (const auto& u : units)
    EXPECT_EQ(countOf(run.process().out(), "<jid>" + u.jid() + "/"), 2u) << u.jid();
  auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["counts"].value("ended", 0), 10);
  ASSERT_EQ(summary["recoveries"].size(), 1u) << summary["recoveries"].dump();
  EXPECT_EQ(summary["recoveries"][0].value("back", 0), 10);
}

// Sessions that close themselves after 5 s on average: about 50 x 60 / 5 sessions in a
// minute, every close the tool's own closing sequence, messages still acknowledged, and no
// unit ever with two sessions open at the server.
TEST(Reconnect, SessionLifetimeChurnsLoginsAndLogouts) {
  std::vector<Account> units;
  for (int i = 0; i < 50; ++i) {
    units.push_back({Prosody::uniqueName("churn"), "pw-" + Prosody::uniqueName("churn"),
                     test::kTlsHost, Prosody::port()});
    ASSERT_TRUE(
        Prosody::createAccount(units.back().host, units.back().user, units.back().password));
  }
  const std::string logFile = Prosody::dir() + "/prosody.log";
  FleetProcess run(
      units, {{"RECONNECT_BACKOFF", "0.1-0.2"}, {"SESSION_LIFETIME", "5"}, {"RUN_DURATION", "60"}});
  // Half-way through, a commander sends two messages to each of ten units.
  run.process().waitFor(Stream::Err, "never-appears", 25s);
  Account boss{Prosody::uniqueName("boss"), "pw-" + Prosody::uniqueName("boss"), test::kTlsHost,
               Prosody::port()};
  ASSERT_TRUE(Prosody::createAccount(boss.host, boss.user, boss.password));
  ProcessOptions options;
  options.args = test::commanderArgs(boss.jid(), boss.password, Prosody::port(), Prosody::caFile());
  options.args.insert(options.args.end(), {"--count", "2", "--timeout", "20"});
  for (int i = 0; i < 10; ++i) {
    options.args.push_back("--to");
    options.args.push_back(units[i].jid());
  }
  options.timeLimit = 40s;
  auto commander = test::runProcess("/usr/bin/python3", options);
  auto sent = nlohmann::json::parse(commander.out, nullptr, false);
  auto result = run.process().wait(60s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);

  auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  const int established = summary["counts"].value("established", 0);
  // 50 x 60 s / (5 s + about 0.2 s between sessions) is about 580; a renewal count of
  // exponential lifetimes has a standard deviation of about 24 here: 25% either side.
  EXPECT_GT(established, 435);
  EXPECT_LT(established, 725);
  EXPECT_GE(summary["ended"]["lifetime"].value("count", 0), established - 50 - 5);
  // Each lifetime close writes its stream end first and is counted once the server's comes
  // back, so the closes still under way when the run ends have written theirs uncounted: at
  // most one per unit.
  const auto lifetimeEnds =
      static_cast<std::size_t>(summary["ended"]["lifetime"].value("count", 0));
  const std::size_t streamEnds = countOf(result.out, "SEND:\n</stream:stream>");
  EXPECT_GE(streamEnds, lifetimeEnds);
  EXPECT_LE(streamEnds, lifetimeEnds + units.size());
  // Planned closes are no recovery episode.
  EXPECT_TRUE(summary["recoveries"].empty()) << summary["recoveries"].dump();
  ASSERT_FALSE(sent.is_discarded()) << commander.err;
  EXPECT_EQ(sent.value("sent", 0), 20);
  EXPECT_GE(sent.value("acked", 0), 16) << sent.dump();

  ServerView view = serverView(readFile(logFile));
  for (const auto& u : units) EXPECT_GE(view.logins[u.jid()], 2) << u.jid();
  for (const auto& u : units) EXPECT_EQ(view.overlapping.count(u.jid()), 0u) << u.jid();
}

// The program's open sockets: one per unit at most, whether connecting or established.
int openSockets(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code linkError;
    n += fs::read_symlink(entry.path(), linkError).string().starts_with("socket:");
  }
  return n;
}

// The server in a network namespace of its own, the network to it cut for longer than a
// keepalive survives: every session ends by a keepalive or read failure, every unit is back
// soon after the network heals, and none ever holds two connections.
TEST(Reconnect, UnitsCutOffFromTheServerComeBackOnceTheNetworkHeals) {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/nft") || !fs::exists("/usr/sbin/ip"))
    GTEST_SKIP() << "needs root, nftables and iproute2";
  const std::string netcut = std::string(FLEET_SOURCE_DIR) + "/scripts/netcut.sh";
  const std::string prosody = std::string(FLEET_SOURCE_DIR) + "/scripts/prosody.sh";
  const std::string ns = "fl21p" + std::to_string(test::portBase());
  const std::string subnet = "10.221." + std::to_string(test::portBase() / 1000 % 256);
  const std::string address = subnet + ".2";
  const std::string dir = test::workDir() + "/reconnect-netns-prosody";
  runQuietly({netcut, "down", ns});  // a run before left it
  ASSERT_EQ(runScript({netcut, "up", ns, subnet}), 0);
  struct Cleanup {
    std::string netcut, prosody, ns, dir;
    ~Cleanup() {
      runQuietly({netcut, "exec", ns, prosody, "stop", dir});
      runQuietly({netcut, "down", ns});
    }
  } cleanup{netcut, prosody, ns, dir};
  ASSERT_EQ(runScript({netcut, "exec", ns, "env", "PROSODY_ADDRESS=" + address, prosody, "start",
                       dir, std::to_string(port(203))}),
            0);
  std::vector<Account> units;
  for (int i = 0; i < 20; ++i) {
    units.push_back(
        {"unit" + std::to_string(i), "pw-cut-" + std::to_string(i), address, port(203)});
    ASSERT_TRUE(test::writeProsodyAccount(dir, address, units.back().user, units.back().password));
  }
  FleetProcess run(units, {{"RECONNECT_BACKOFF", "0.5-2"}});
  auto binds = [&] { return countOf(run.process().out(), "xmpp-bind'><jid>"); };
  auto waitUntil = [&](auto done, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; !done() && Clock::now() < end;)
      run.process().waitFor(Stream::Err, "never-appears", 200ms);
    return done();
  };
  std::atomic<bool> sampling{true};
  std::atomic<int> mostSockets{0};
  std::thread sampler([&] {
    while (sampling) {
      mostSockets = std::max(mostSockets.load(), openSockets(run.process().pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      thread.join();
    }
  } join{sampling, sampler};
  ASSERT_TRUE(waitUntil([&] { return binds() == units.size(); }, 30s)) << run.process().err();

  ASSERT_EQ(runScript({netcut, "cut", ns}), 0);
  // Within two keepalive intervals every session has found the network gone.
  auto ended = [&] {
    std::set<std::string> gone;
    for (const auto& s : scheduled(run.process().err()))
      if (s.after == "keepalive_failure" || s.after == "read_failure") gone.insert(s.jid);
    return gone.size() == units.size();
  };
  EXPECT_TRUE(waitUntil(ended, 90s)) << run.process().err();
  ASSERT_EQ(runScript({netcut, "heal", ns}), 0);
  const auto healed = Clock::now();
  // An attempt under way when the network heals gets through within its connect time-out,
  // a failed one is followed by another within MAX seconds.
  EXPECT_TRUE(waitUntil([&] { return binds() == 2 * units.size(); }, 40s)) << run.process().err();
  const double back = std::chrono::duration<double>(Clock::now() - healed).count();
  EXPECT_LT(back, 15 + 2 + 10);
  run.stop();
  auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["ended"]["keepalive_failure"].value("count", 0) +
                summary["ended"]["read_failure"].value("count", 0),
            20);
  EXPECT_EQ(summary["counts"].value("ended", 0), 20);
  EXPECT_EQ(summary["counts"].value("reconnecting", -1), 0);
  EXPECT_LE(mostSockets.load(), 20);
  EXPECT_GE(mostSockets.load(), 1);
}

}  // namespace
}  // namespace fleet
