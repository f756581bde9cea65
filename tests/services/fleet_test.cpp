// The whole program against a real server: start-up lines, registration, presence rounds,
// the responder and the automatic IQ replies, seen from outside as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "services/xmppsService.h"
#include "support/ejabberd.h"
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
using test::Ejabberd;
using test::logMessages;
using test::Process;
using test::ProcessOptions;
using test::Prosody;
using test::Stream;

using Unit = test::Account;

// A unit with a fresh account on the shared server.
Unit newUnit(std::string_view prefix) {
  Unit u{Prosody::uniqueName(prefix), "pw-" + Prosody::uniqueName("secret"), test::kTlsHost,
         Prosody::port()};
  EXPECT_TRUE(Prosody::createAccount(u.host, u.user, u.password));
  return u;
}

// The program on its units, its IQ replies after 2 s unless a test sets the delay.
class FleetRun : public test::FleetRun {
 public:
  explicit FleetRun(const std::vector<Unit>& units, test::Environment env = {},
                    const test::FleetRunOptions& options = {})
      : test::FleetRun(units, withReplyDelay(std::move(env)), options) {}

 private:
  static test::Environment withReplyDelay(test::Environment env) {
    env.emplace("COMMAND_REPLY_DELAY", "2");
    return env;
  }
};

// The record lines of Init, as they appear among the other lines.
std::vector<std::string> recordLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.rfind("Client credentials length", 0) == 0 || m.rfind("Host ", 0) == 0 ||
        m.rfind("Jid ", 0) == 0 || m.rfind("Port ", 0) == 0 || m.rfind("Credential ", 0) == 0)
      out.push_back(m);
  return out;
}

TEST(Fleet, UnreachableServerGivesRecordLinesInOrderAndFailureLinesWithoutSecrets) {
  Unit a{"unit-a", "pw-never-shown-1", "127.0.0.1", 1};
  Unit b{"unit-b", "pw-never-shown-2", "127.0.0.1", 1};
  FleetRun run({a, b});
  const std::string failure = "Failed to connect to server. Exiting... XMPP connection failed: : ";
  ASSERT_TRUE(run.process().waitFor(Stream::Out, failure, 20s)) << run.process().out();
  // Both failures arrive, each without a line break after it.
  ASSERT_TRUE(run.process().waitFor(Stream::Out, failure + std::string("dial"), 1ms) ||
              run.process().waitFor(Stream::Out, "refused", 20s));
  run.process().waitFor(Stream::Err, "never-appears", 2500ms);  // Init's pause
  run.stopAndCheckSecrets();
  const auto& out = run.process().out();
  EXPECT_EQ(test::countOf(out, failure), 2u) << out;
  EXPECT_EQ(out.find("\n"), std::string::npos) << "a failure line ended with a line break";
  const std::vector<std::string> expected = {
      "Client credentials length 2", "Host 127.0.0.1:1", "Jid unit-a@127.0.0.1", "Port 1",
      "Credential [redacted]",       "Host 127.0.0.1:1", "Jid unit-b@127.0.0.1", "Port 1",
      "Credential [redacted]"};
  EXPECT_EQ(recordLines(logMessages(run.process().err())), expected);
}

// Every setting beyond the four, the trust roots' variables, and the cluster engines'
// variables that fill the shard settings: unset, or set to the empty text (which counts as
// unset), each leaves both outputs exactly as they are without any of them. The four that
// every run has are unset in each run but one, in which they are set to their defaults; and
// each is also tried empty, which counts as unset too. The runs go side by side.
TEST(Fleet, EachFurtherSettingUnsetOrEmptyLeavesBothOutputsExactlyAsTheyAre) {
  // With their defaults: the units' file is input.json in the working directory.
  const std::map<std::string, std::string> everyRun = {{"COMMAND_REPLY_DELAY", "10"},
                                                       {"CREDENTIALS_FILE_LOCATION", "input.json"},
                                                       {"OPENFIRE_PORT", "5222"},
                                                       {"PRESENCE_STATUS_DELAY", "2"}};
  // The fixture's optional settings but those four, and the trust roots' variables.
  std::vector<std::string> further = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  for (const auto& name : test::kOptionalSettings)
    if (!everyRun.contains(name)) further.push_back(name);
  test::Environment none;
  for (const auto& name : further) none[name] = std::nullopt;
  for (const auto& [name, value] : everyRun) none[name] = std::nullopt;
  std::vector<std::pair<std::string, test::Environment>> cases = {{"none set", none}};
  test::Environment defaults = none;
  for (const auto& [name, value] : everyRun) defaults[name] = value;
  cases.emplace_back("the four at their defaults", defaults);
  for (const auto& name : further) {
    cases.emplace_back(name + " empty", none);
    cases.back().second[name] = "";
  }
  for (const auto& [name, value] : everyRun) {
    cases.emplace_back(name + " empty", none);
    cases.back().second[name] = "";
  }
  test::FleetRunOptions options;
  options.credentialsFile = "input.json";
  const Unit unit{"unit-a", "pw-never-shown", "127.0.0.1", 1};
  std::vector<std::pair<std::string, std::unique_ptr<FleetRun>>> runs;
  for (const auto& [label, env] : cases)
    runs.emplace_back(label, std::make_unique<FleetRun>(std::vector<Unit>{unit}, env, options));
  const std::string failure =
      "Failed to connect to server. Exiting... XMPP connection failed: : dial tcp 127.0.0.1:1: "
      "connect: connection refused";
  for (auto& [label, run] : runs)
    ASSERT_TRUE(run->process().waitFor(Stream::Out, failure, 20s)) << label;
  runs.front().second->process().waitFor(Stream::Err, "never-appears", 2500ms);  // Init's pause
  const std::vector<std::string> expected = {"Client credentials length 1", "Host 127.0.0.1:1",
                                             "Jid unit-a@127.0.0.1", "Port 1",
                                             "Credential [redacted]"};
  for (auto& [label, run] : runs) {
    SCOPED_TRACE(label);
    run->stopAndCheckSecrets();
    const std::string& err = run->process().err();
    EXPECT_EQ(run->process().out(), failure);
    EXPECT_EQ(logMessages(err), expected) << err;
    EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), expected.size())
        << "a line without the log's prefix:\n"
        << err;
  }
}

TEST(Fleet, PortsOutsideTheTcpRangeFailWithoutDialling) {
  // A listener where a wrapped-around port would land: nothing may reach it.
  test::FakeServer listener([](test::FakeConnection&) {});
  const long wrapped = listener.port() + 65536L;
  const long ports[] = {0, -1, wrapped, wrapped + 65536L, 99999999999L};
  std::vector<Unit> units;
  for (long port : ports)
    units.push_back({Prosody::uniqueName("port"), "pw-port", "127.0.0.1", port});
  FleetRun run(units);
  const std::string failure = "Failed to connect to server. Exiting... XMPP connection failed: : ";
  for (long port : ports) {
    const std::string line =
        failure + "dial tcp: address " + std::to_string(port) + ": invalid port";
    EXPECT_TRUE(run.process().waitFor(Stream::Out, line, 20s)) << line << "\n"
                                                               << run.process().out();
  }
  EXPECT_FALSE(listener.waitScripts(1, 500ms)) << "a port was wrapped into the TCP range";
  run.stopAndCheckSecrets();
  // The program log names each port as the file gives it.
  for (long port : ports)
    EXPECT_NE(run.process().err().find("Port " + std::to_string(port) + "\n"), std::string::npos)
        << port;
}

TEST(Fleet, RequiredTlsRefusesAServerWithoutStartTlsAndKeepsTheOthers) {
  Unit clear = newUnit("cleartext");
  clear.host = test::kPlainHost;
  ASSERT_TRUE(Prosody::createAccount(clear.host, clear.user, clear.password));
  Unit tls = newUnit("tls");
  FleetRun run({clear, tls}, {{"REQUIRE_TLS", "yes"}});
  EXPECT_TRUE(run.process().waitFor(
      Stream::Out,
      "Failed to connect to server. Exiting... XMPP connection failed: : failed to negotiate "
      "TLS session : XMPP server does not advertise support for starttls",
      20s))
      << run.process().out();
  EXPECT_TRUE(run.waitOnline({1})) << run.process().err();
  run.stopAndCheckSecrets();
  // Only the TLS unit authenticated: the refused unit's credentials never went out.
  const std::string& out = run.process().out();
  EXPECT_EQ(test::countOf(out, "<auth "), 1u) << out;
}

// With either library the fleet logs in over verified TLS, and a server whose certificate
// does not name its address fails with that library's text.
TEST(Fleet, EachTlsLibraryLogsInAndRefusesACertificateForAnotherName) {
  const std::string gnutls =
      "Error in the certificate verification.: The certificate is NOT trusted. The name in the "
      "certificate does not match the expected.";
  struct Case {
    std::optional<std::string> library;
    std::string failure;
  } cases[] = {
      {std::nullopt, gnutls},
      {"openssl", "error:0A000086:SSL routines::certificate verify failed: IP address mismatch"},
      {"gnutls", gnutls},
  };
  // The runs go side by side: a refused unit's closing wait is the whole connect time-out.
  std::vector<std::unique_ptr<FleetRun>> runs;
  for (const auto& tc : cases) {
    Unit mismatch = newUnit("mismatch");
    mismatch.host = test::kMismatchHost;
    ASSERT_TRUE(Prosody::createAccount(mismatch.host, mismatch.user, mismatch.password));
    runs.push_back(std::make_unique<FleetRun>(
        std::vector<Unit>{mismatch, newUnit("tls")},
        std::map<std::string, std::optional<std::string>>{{"TLS_LIBRARY", tc.library}}));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].library.value_or("unset"));
    FleetRun& run = *runs[i];
    EXPECT_TRUE(run.waitOnline({1})) << run.process().err() << run.process().out();
    const std::string line =
        "Failed to connect to server. Exiting... XMPP connection failed: " + cases[i].failure;
    EXPECT_TRUE(run.process().waitFor(Stream::Out, line, 30s)) << run.process().out();
    run.stopAndCheckSecrets();
    // The unit behind the refused certificate never sent its credentials.
    const std::string& out = run.process().out();
    EXPECT_EQ(out.find("<auth "), out.rfind("<auth ")) << out;
  }
}

TEST(Fleet, UnitsRegisterAndSendTheirDevicePresenceEveryRound) {
  std::vector<Unit> units = {newUnit("presence"), newUnit("presence")};
  FleetRun run(units);
  ASSERT_TRUE(run.waitOnline({0, 1})) << run.process().err() << run.process().out();
  for (const auto& u : units) {
    const std::string sent =
        "<presence type=\"chat\" from=\"" + u.jid() + "\"><status>ROLLING STOCK";
    EXPECT_TRUE(run.process().waitFor(Stream::Out, sent, 5s)) << u.jid();
  }
  // Each unit's initial presence (blocks of concurrent sessions may interleave).
  const std::string& out = run.process().out();
  const auto first = out.find("<presence/>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("<presence/>", first + 1), std::string::npos);
  // The server answers the "chat" presence with an error, which units drop silently.
  run.process().waitFor(Stream::Out, "never-appears", 1500ms);
  run.stopAndCheckSecrets();
  for (const char* report : {"NextStart", "stream error", "unknown namespace", "unexpected XMPP"})
    EXPECT_EQ(run.process().out().find(report), std::string::npos) << report;
  const auto lines = recordLines(logMessages(run.process().err()));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Client credentials length 2");
  EXPECT_EQ(lines[2], "Jid " + units[0].jid());
  EXPECT_EQ(lines[6], "Jid " + units[1].jid());
}

// Standard output on the null device: the units log in and send their round as always, the
// program log is the same as with a file, and nothing at all is written to standard output
// (the system calls of the whole process, traced). A regular file gets the traffic log
// whole: every block of every unit's login and of its round.
TEST(Fleet, NullStandardOutputIsNeverWrittenAndAFileGetsTheWholeTrafficLog) {
  std::vector<Unit> units = {newUnit("nullout"), newUnit("nullout")};
  struct Outcome {
    test::ProcessResult result;
    std::string file;  // standard output's file, or the trace of the null device's run
  };
  auto runTo = [&](bool null) {
    const std::string name = null ? "trace" : "stdout";
    const std::string shell =
        null ? "exec strace -f -qq --seccomp-bpf -o \"$1\" "
               "-e trace=write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg,sendfile,splice "
               "\"$0\" >/dev/null"
             : "exec \"$0\" >\"$1\"";
    // The run ends by itself, traced or not: nothing outlives the test.
    test::FleetRun run(units, {{"RUN_DURATION", "4"}},
                       {.wrapper = {"/bin/sh", "-c", shell}, .wrapperArgs = {name}});
    Outcome o{run.process().wait(30s), {}};
    std::ifstream in(run.path(name), std::ios::binary);
    o.file.assign(std::istreambuf_iterator<char>(in), {});
    return o;
  };
  const Outcome null = runTo(true);
  const Outcome file = runTo(false);
  for (const Outcome* o : {&null, &file}) {
    EXPECT_TRUE(o->result.exited && o->result.exitCode == 0) << o->result.err;
    for (const auto& u : units)
      EXPECT_EQ(test::countOf(o->result.err, "<" + u.jid() + "> sent online status\n"), 1u)
          << o->result.err;
    EXPECT_EQ(o->result.out, "");
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(logMessages(null.result.err)), sorted(logMessages(file.result.err)));

  // The trace saw the program log go to standard error, and nothing go to standard output.
  static const std::regex toFd(R"(^\d+ +(\w+)\((\d+),)");
  std::size_t toErr = 0;
  std::vector<std::string> toOut;
  std::istringstream lines(null.file);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, toFd)) continue;
    if (m[2] == "2") ++toErr;
    if (m[2] == "1") toOut.push_back(line);
  }
  EXPECT_GT(toErr, 0u) << null.file.substr(0, 2000);
  EXPECT_TRUE(toOut.empty()) << toOut.front();

  // The file: whole blocks from its first byte to its last, each unit's login and round.
  const std::string& log = file.file;
  ASSERT_GE(log.size(), 8u);
  EXPECT_TRUE(log.rfind("SEND:\n", 0) == 0) << log.substr(0, 200);
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
  EXPECT_EQ(test::countOf(log, "SEND:\n<starttls"), units.size());
  EXPECT_EQ(test::countOf(log, "<proceed"), units.size());
  EXPECT_EQ(test::countOf(log, ">[redacted]</auth>\n\n"), units.size());
  EXPECT_EQ(test::countOf(log, "<success"), units.size());
  EXPECT_EQ(test::countOf(log, "SEND:\n<presence/>\n\n"), units.size());
  for (const auto& u : units)
    EXPECT_EQ(test::countOf(log, "SEND:\n<presence type=\"chat\" from=\"" + u.jid() +
                                     "\"><status>ROLLING STOCK"),
              1u)
        << u.jid();
  EXPECT_EQ(test::countOf(log, "SEND:\n") + test::countOf(log, "RECV:\n"),
            test::countOf(log, "\n\nSEND:\n") + test::countOf(log, "\n\nRECV:\n") + 1);
}

// The threads of a running process, from /proc.
std::size_t threadCount(pid_t pid) {
  const fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task");
  return static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator{}));
}

// The threads of a process whose start-up is over: start-up runs on a thread of its own,
// which ends soon after it has logged the record count. The count it settles on, read until
// it has held for half a second (at most 10 s).
std::size_t settledThreadCount(pid_t pid) {
  std::size_t last = threadCount(pid);
  int same = 0;
  for (int i = 0; i < 100 && same < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = threadCount(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// IO_THREADS sets the size of the pool that runs the sessions: three threads make two
// more threads than one in a process that has read its (empty) credentials file, before any
// session could start a thread of a library's own; and with one thread every unit logs in.
// Unset, the pool has one thread per processor the program may run on, not per processor of
// the machine.
TEST(Fleet, IoThreadsSizesThePoolAndOneThreadLogsInEveryUnit) {
  // Two of the processors this test may run on (one on a machine of one).
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  std::string list;
  for (int cpu : allowed) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  struct Case {
    std::optional<std::string> threads;
    std::vector<std::string> wrapper;
  } cases[] = {{"1", {}}, {"3", {}}, {std::nullopt, {"taskset", "-c", list}}};
  std::vector<std::size_t> counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads.value_or("unset, on processors " + list));
    FleetRun idle({}, {{"IO_THREADS", c.threads}}, {.wrapper = c.wrapper});
    ASSERT_TRUE(idle.process().waitFor(Stream::Err, "Client credentials length 0\n", 20s))
        << idle.process().err();
    counts.push_back(settledThreadCount(idle.process().pid()));
    idle.stopAndCheckSecrets();
  }
  EXPECT_EQ(counts[1], counts[0] + 2);
  EXPECT_EQ(counts[2], counts[0] + allowed.size() - 1);
  std::vector<Unit> units = {newUnit("threads"), newUnit("threads"), newUnit("threads")};
  FleetRun run(units, {{"IO_THREADS", "1"}});
  ASSERT_TRUE(run.waitOnline({0, 1, 2})) << run.process().err() << run.process().out();
  run.stopAndCheckSecrets();
}

TEST(Fleet, InvalidAndUnreachableRecordsDoNotDisturbTheOthers) {
  Unit good = newUnit("good");
  Unit blank{"bad user", "pw-blank", test::kTlsHost, Prosody::port()};
  Unit noPassword{Prosody::uniqueName("nopw"), "", test::kTlsHost, Prosody::port()};
  Unit unreachable{Prosody::uniqueName("away"), "pw-away", "127.0.0.1", 1};
  Unit good2 = newUnit("good");
  FleetRun run({blank, good, noPassword, unreachable, good2});
  ASSERT_TRUE(run.waitOnline({1, 4})) << run.process().err() << run.process().out();
  EXPECT_TRUE(run.process().waitFor(
      Stream::Out, "Failed to connect to server. Exiting... XMPP connection failed: ", 20s));
  run.stopAndCheckSecrets();
  const std::string& err = run.process().err();
  EXPECT_NE(err.find("Unable to initialise client for bad user@localhost\n"), std::string::npos);
  EXPECT_NE(err.find("Unable to initialise client for " + noPassword.jid() + "\n"),
            std::string::npos);
  // The refused records never reached the network.
  EXPECT_EQ(run.process().out().find("bad user"), std::string::npos);
  EXPECT_EQ(run.process().out().find(noPassword.user), std::string::npos);
}

// Records whose fields would change what the server or the program log reads are refused
// one by one, with the reason; the others run. Outside text goes into the program log with
// its control characters escaped, so no record forges a line; a repeated account is told
// once.
TEST(Fleet, RecordsWithControlCharactersAreRefusedAndNeverForgeLogLines) {
  Unit good = newUnit("good");
  const std::string forged = "\n2026/01/01 00:00:00 <forged@localhost> sent online status";
  struct Case {
    Unit unit;
    std::string shownJid;  // as the program log shows it
    std::string reason;
  } cases[] = {
      {{"nul-pw", std::string("pw\0other", 8), test::kTlsHost, Prosody::port()},
       "nul-pw@localhost",
       "the password holds a NUL byte"},
      {{std::string("nul\0user", 8), "pw-a", test::kTlsHost, Prosody::port()},
       "nul\\x00user@localhost",
       "the user name or host holds a control character"},
      {{"lf" + forged, "pw-b", test::kTlsHost, Prosody::port()},
       "lf\\n2026/01/01 00:00:00 <forged@localhost> sent online status@localhost",
       "the user name or host holds a control character"},
      {{"esc\x1b[2Juser", "pw-c", test::kTlsHost, Prosody::port()},
       "esc\\x1b[2Juser@localhost",
       "the user name or host holds a control character"},
      {{"tab-host", "pw-d", "local\thost", Prosody::port()},
       "tab-host@local\\thost",
       "the user name or host holds a control character"},
  };
  std::vector<Unit> units;
  for (const auto& c : cases) units.push_back(c.unit);
  units.push_back(good);
  Unit again = good;
  std::transform(again.user.begin(), again.user.end(), again.user.begin(), ::toupper);
  units.push_back(again);  // the same account as `good`, in other letters
  FleetRun run(units, {{"STATS_INTERVAL", "1"}});
  ASSERT_TRUE(run.waitOnline({units.size() - 2})) << run.process().err();
  ASSERT_TRUE(run.process().waitFor(Stream::Err, "failed 5 (create 5)", 20s))
      << run.process().err();
  run.stopAndCheckSecrets();
  const std::string& err = run.process().err();
  const auto messages = logMessages(err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shownJid);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Unable to initialise client for " + c.shownJid + ": " + c.reason),
              messages.end())
        << err;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Jid " + c.shownJid), messages.end());
  }
  // Every line of the log is one of the program's: no record wrote one of its own.
  EXPECT_EQ(err.find("\n2026/01/01 00:00:00 <forged"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\0'), std::string::npos);
  // Nothing of the refused records reached the network.
  for (const char* part : {"nul-pw", "user@", "forged", "esc", "tab-host"})
    EXPECT_EQ(run.process().out().find(part), std::string::npos) << part;
  const std::string duplicate =
      "Credentials file: 1 record repeats the user name and host of an earlier record (the "
      "first: record 7 repeats record 6, " +
      again.jid() + ")";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), duplicate), 1) << err;
}

// Runs the commander peer against the shared server; returns its JSON summary.
nlohmann::json command(const std::vector<std::string>& args, int* exitCode = nullptr) {
  Unit boss = newUnit("boss");
  ProcessOptions options;
  options.args = test::commanderArgs(boss.jid(), boss.password, Prosody::port(), Prosody::caFile());
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.timeLimit = 120s;
  auto result = test::runProcess("/usr/bin/python3", options);
  if (exitCode) *exitCode = result.exitCode;
  auto summary = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(summary.is_discarded()) << result.out << result.err;
  return summary;
}

TEST(Fleet, MessagesAreAcknowledgedAndIqRequestsGetFeatureNotImplemented) {
  std::vector<Unit> units = {newUnit("resp"), newUnit("resp"), newUnit("resp")};
  FleetRun run(units);
  ASSERT_TRUE(run.waitOnline({0, 1, 2})) << run.process().err();
  int exitCode = -1;
  auto summary =
      command({"--to", units[0].jid(), "--to", units[1].jid(), "--to", units[2].jid(), "--count",
               "2", "--no-body", units[0].jid(), "--probe-acked", "--timeout", "30"},
              &exitCode);
  EXPECT_EQ(exitCode, 0) << summary.dump(1);
  EXPECT_EQ(summary.value("sent", -1), 6);
  EXPECT_EQ(summary.value("acked", -1), 6);
  for (const auto& u : units) EXPECT_EQ(summary["per_sender"].value(u.jid(), 0), 2) << u.jid();
  EXPECT_TRUE(summary["other"].empty()) << summary["other"].dump();
  ASSERT_EQ(summary["iq"].size(), 6u) << summary.dump(1);  // a ping and a disco query per unit
  for (const auto& iq : summary["iq"]) {
    EXPECT_EQ(iq.value("type", ""), "error") << iq.dump();
    EXPECT_EQ(iq.value("condition", ""), "feature-not-implemented") << iq.dump();
    EXPECT_EQ(iq.value("error_type", ""), "cancel") << iq.dump();
    const std::string payload = iq.value("payload", "");
    EXPECT_TRUE(payload == "ping" || payload == "query") << iq.dump();
  }
  ASSERT_TRUE(run.process().waitFor(
      Stream::Err, "<" + units[0].jid() + "> received empty message, and will not respond", 10s))
      << run.process().err();
  EXPECT_NE(run.process().err().find("received following message: status"), std::string::npos);
  run.stopAndCheckSecrets();
}

TEST(Fleet, BurstOfAThousandMessagesIsAnsweredCompletely) {
  std::vector<Unit> units;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < 10; ++i) {
    units.push_back(newUnit("burst"));
    all.push_back(i);
  }
  FleetRun run(units, {{"COMMAND_REPLY_DELAY", "3"}});
  ASSERT_TRUE(run.waitOnline(all)) << run.process().err();
  std::vector<std::string> args = {"--count", "100", "--timeout", "60", "--settle", "1"};
  for (const auto& u : units) {
    args.push_back("--to");
    args.push_back(u.jid());
  }
  int exitCode = -1;
  auto summary = command(args, &exitCode);
  EXPECT_EQ(exitCode, 0) << summary.dump(1);
  EXPECT_EQ(summary.value("sent", -1), 1000);
  EXPECT_EQ(summary.value("acked", -1), 1000);  // every one, and none twice
  for (const auto& u : units) EXPECT_EQ(summary["per_sender"].value(u.jid(), 0), 100) << u.jid();
  run.stopAndCheckSecrets();
}

// The statistics ---------------------------------------------------------------------------

// Units of a fleet in which some cannot log in, some find no server and one is refused.
struct MixedFleet {
  std::vector<Unit> good, wrongPassword, closedPort;
  Unit refused{"bad user", "pw-refused", test::kTlsHost, Prosody::port()};

  MixedFleet(std::size_t n, std::size_t k, std::size_t j) {
    for (std::size_t i = 0; i < n; ++i) good.push_back(newUnit("mixed"));
    for (std::size_t i = 0; i < k; ++i) {
      Unit u = newUnit("wrongpw");
      u.password = "pw-not-" + u.password;
      wrongPassword.push_back(u);
    }
    for (std::size_t i = 0; i < j; ++i)
      closedPort.push_back(Unit{Prosody::uniqueName("closed"), "pw-closed", "127.0.0.1", 1});
  }
  std::vector<Unit> all() const {
    std::vector<Unit> units = good;
    units.insert(units.end(), wrongPassword.begin(), wrongPassword.end());
    units.insert(units.end(), closedPort.begin(), closedPort.end());
    units.push_back(refused);
    return units;
  }
  std::vector<std::size_t> goodIndexes() const {
    std::vector<std::size_t> which(good.size());
    for (std::size_t i = 0; i < which.size(); ++i) which[i] = i;
    return which;
  }
};

std::string jidsOf(const std::vector<Unit>& units) {
  std::string text;
  for (const auto& u : units) text += u.jid() + " ";
  return text;
}

TEST(FleetStats, FailuresByReasonNameTheirUnitsAndTheCountsMatchWhatThePeerSaw) {
  MixedFleet fleet(5, 2, 2);
  FleetRun run(
      fleet.all(),
      {{"STATS_INTERVAL", "1"}, {"SUMMARY_FILE", "summary.json"}, {"COMMAND_REPLY_DELAY", "1"}});
  ASSERT_TRUE(run.waitOnline(fleet.goodIndexes())) << run.process().err();
  // Every failure is in by the time a line counts them all.
  ASSERT_TRUE(run.process().waitFor(Stream::Err, "failed 5 (create 1, tcp_connect 2, auth 2)", 30s))
      << run.process().err();
  std::vector<std::string> args = {"--count", "2", "--probe-acked", "--timeout", "30"};
  for (const auto& u : fleet.good) {
    args.push_back("--to");
    args.push_back(u.jid());
  }
  int exitCode = -1;
  auto peer = command(args, &exitCode);
  ASSERT_EQ(exitCode, 0) << peer.dump(1);
  // The acknowledgements counted reach the line of an interval.
  ASSERT_TRUE(run.process().waitFor(Stream::Err, "pending replies 0", 5s));
  run.process().waitFor(Stream::Err, "never-appears", 1500ms);
  run.stopAndCheckSecrets();
  const auto messages = logMessages(run.process().err());

  // The first line naming each reason names its units (up to three) with their texts.
  auto named = [&](const std::string& prefix) {
    for (const auto& m : messages)
      if (m.rfind(prefix, 0) == 0) return m;
    return std::string();
  };
  const std::string auth = named("stats: failed auth: ");
  for (const auto& u : fleet.wrongPassword)
    EXPECT_NE(auth.find(u.jid() + ": auth failure: not-authorized"), std::string::npos) << auth;
  const std::string closed = named("stats: failed tcp_connect: ");
  for (const auto& u : fleet.closedPort)
    EXPECT_NE(closed.find(u.jid() + ": dial tcp 127.0.0.1:1: connect: connection refused"),
              std::string::npos)
        << closed;
  EXPECT_EQ(named("stats: failed create: "),
            "stats: failed create: " + fleet.refused.jid() + ": missing jid");
  for (const char* absent : {"stats: failed tls", "stats: ended ", "stats: every unit failed"})
    EXPECT_EQ(named(absent), "") << absent;
  // The summary block names one of them (whichever failed first).
  const std::string summaryAuth = named("summary: failed auth 2, e.g. ");
  EXPECT_TRUE(summaryAuth.ends_with(": auth failure: not-authorized")) << summaryAuth;
  EXPECT_TRUE(summaryAuth.find(fleet.wrongPassword[0].jid()) != std::string::npos ||
              summaryAuth.find(fleet.wrongPassword[1].jid()) != std::string::npos)
      << summaryAuth;

  // The summary file: exact counts by reason, the peer's acknowledgements, and one sample
  // per step of every unit that got that far.
  std::ifstream file(run.dir() / "summary.json");
  ASSERT_TRUE(file) << "no summary file";
  const auto summary = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  const auto& counts = summary["counts"];
  EXPECT_EQ(counts["records"], 10);
  EXPECT_EQ(counts["established"], 5);
  EXPECT_EQ(counts["established_now"], 5);
  EXPECT_EQ(counts["connecting"], 0);
  EXPECT_EQ(counts["failed"], 5);
  EXPECT_EQ(counts["ended"], 0);
  for (const auto& [reason, entry] : summary["failed"].items()) {
    const int expected = reason == "auth" || reason == "tcp_connect" ? 2 : reason == "create";
    EXPECT_EQ(entry["count"], expected) << reason;
  }
  const auto example = summary["failed"]["auth"]["example"];
  EXPECT_NE(jidsOf(fleet.wrongPassword).find(example["jid"].get<std::string>() + " "),
            std::string::npos)
      << example;
  EXPECT_EQ(example["text"], "auth failure: not-authorized");
  EXPECT_EQ(counts["messages_received"], peer["sent"]);
  EXPECT_EQ(counts["acks_sent"], peer["acked"]);
  EXPECT_EQ(counts["acks_sent"], 10);
  EXPECT_EQ(counts["acks_failed"], 0);
  EXPECT_EQ(counts["pending_replies"], 0);
  EXPECT_EQ(counts["iq_errors_sent"], peer["iq"].size());
  EXPECT_GE(counts["presences_sent"], 5);
  const auto& h = summary["histograms"];
  EXPECT_EQ(h["establishment"]["count"], 5);
  EXPECT_EQ(h["tcp_connect"]["count"], 7);  // the wrong passwords connected too
  EXPECT_EQ(h["tls_handshake"]["count"], 7);
  EXPECT_EQ(h["sasl"]["count"], 5);  // a refused login is not a SASL sample
  EXPECT_EQ(h["bind"]["count"], 5);
  std::uint64_t inBuckets = 0;
  for (const auto& b : h["establishment"]["buckets"]) inBuckets += b["count"].get<std::uint64_t>();
  EXPECT_EQ(inBuckets, 5u);
  EXPECT_GT(h["establishment"]["p50"].get<double>(), 0.0);
  EXPECT_LE(h["establishment"]["p99"].get<double>(),
            h["establishment"]["max_seconds"].get<double>());
}

TEST(FleetStats, AFleetInWhichEveryUnitFailedSaysSoAtTheFirstInterval) {
  MixedFleet fleet(0, 0, 2);
  FleetRun run(fleet.closedPort, {{"STATS_INTERVAL", "1"}});
  ASSERT_TRUE(run.process().waitFor(
      Stream::Err, "stats: every unit failed: none of the 2 units connected\n", 10s))
      << run.process().err();
  run.stopAndCheckSecrets();
  const auto messages = logMessages(run.process().err());
  // Said at the first statistics line, and once.
  const auto first = std::find_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return m.rfind("stats: ", 0) == 0; });
  ASSERT_NE(first, messages.end());
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "stats: every unit failed: none of the 2 units connected"),
            1);
  EXPECT_NE(std::find(first, std::min(first + 3, messages.end()),
                      "stats: every unit failed: none of the 2 units connected"),
            std::min(first + 3, messages.end()));
}

// The statistics file: one line per interval, each whole and parseable on its own even
// when the process is killed without warning, its counts never going backwards, and the
// intervals' samples adding up to the run's.
TEST(FleetStats, TheStatisticsFileHasOneWholeLinePerIntervalEvenWhenKilled) {
  MixedFleet fleet(3, 0, 1);
  std::vector<Unit> units = fleet.good;
  units.push_back(fleet.closedPort[0]);
  FleetRun run(units, {{"STATS_INTERVAL", "1"}, {"STATS_FILE", "stats.jsonl"}});
  const fs::path path = run.dir() / "stats.jsonl";
  auto lines = [&] {
    std::ifstream file(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);) out.push_back(line);
    return out;
  };
  // Read while it is written, until a few intervals after every unit's end of login.
  ASSERT_TRUE(run.waitOnline({0, 1, 2})) << run.process().err();
  for (int i = 0; i < 100 && lines().size() < 6; ++i)
    run.process().waitFor(Stream::Err, "never-appears", 100ms);
  run.process().signal(SIGKILL);
  run.process().wait(10s);
  const auto text = lines();
  ASSERT_GE(text.size(), 6u);

  std::vector<nlohmann::json> parsed;
  for (const auto& line : text) {
    parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(parsed.back().is_discarded()) << line;
    EXPECT_EQ(parsed.back()["format"], "fleetload-stats");
    EXPECT_FALSE(parsed.back().contains("end")) << "a killed process wrote an end";
  }
  EXPECT_EQ(parsed.front()["start"], true);
  EXPECT_EQ(parsed.front()["settings"]["STATS_FILE"], "stats.jsonl");
  // The gauges (sessions connecting or up now, replies waiting) may fall; nothing else may.
  const std::set<std::string> gauges = {"connecting", "established_now", "pending_replies"};
  std::uint64_t samples = 0;
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    SCOPED_TRACE(text[i]);
    const auto &now = parsed[i], &before = parsed[i - 1];
    // One line per interval, none early (a late one is no fault on a busy machine), each
    // telling the time since the one before.
    const double elapsed = now["elapsed_seconds"].get<double>();
    EXPECT_GE(elapsed, static_cast<double>(i) - 0.01);
    EXPECT_NEAR(now["interval_seconds"].get<double>(),
                elapsed - before["elapsed_seconds"].get<double>(), 1e-6);
    for (const char* group : {"counts", "failed", "ended"})
      for (const auto& [key, value] : now[group].items())
        if (!gauges.count(key)) {
          EXPECT_GE(value, before[group][key]) << group << " " << key;
        }
    samples += now["histograms"]["establishment"]["count"].get<std::uint64_t>();
  }
  const auto& last = parsed.back();
  EXPECT_EQ(last["counts"]["records"], 4);
  EXPECT_EQ(last["counts"]["established"], 3);
  EXPECT_EQ(last["failed"]["tcp_connect"], 1);
  EXPECT_EQ(samples, 3u) << "each login in the interval that saw it, and in no other";
}

// The program log's message kinds of a run with none of the statistics settings.
const std::regex kPlainLogLine(
    "Client credentials length \\d+|Host .*|Jid .*|Port .*|Credential \\[redacted\\]|"
    "Unable to initialise client for .*|<[^>]+> sent online status|"
    "<[^>]+> received following message: .*|<[^>]+> received empty message, and will not "
    "respond|Waiting FOR: \\d+");

TEST(FleetStats, WithoutTheSettingsTheOutputsHoldOnlyTheirOwnLines) {
  MixedFleet fleet(2, 1, 1);
  FleetRun run(fleet.all(), {{"COMMAND_REPLY_DELAY", "1"}});
  ASSERT_TRUE(run.waitOnline(fleet.goodIndexes())) << run.process().err();
  int exitCode = -1;
  command({"--to", fleet.good[0].jid(), "--to", fleet.good[1].jid(), "--timeout", "30"}, &exitCode);
  EXPECT_EQ(exitCode, 0);
  run.process().waitFor(Stream::Err, "never-appears", 2500ms);  // Init's pause and a round
  run.stopAndCheckSecrets();
  const std::string& err = run.process().err();
  std::size_t lines = 0;
  for (std::size_t start = 0; start < err.size();) {
    const auto end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a partial last line";
    const std::string line = err.substr(start, end - start);
    const auto message = logMessages(line + "\n");
    ASSERT_EQ(message.size(), 1u) << line;
    EXPECT_TRUE(std::regex_match(message[0], kPlainLogLine)) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_GE(lines, 1u + 4 * 5 + 1 + 2 + 4);  // records, the refused one, presences, replies
  EXPECT_FALSE(fs::exists(run.dir() / "summary.json"));
  for (const char* word : {"stats:", "summary:", "fleetload_"})
    EXPECT_EQ(run.process().out().find(word), std::string::npos) << word;
}

// The metrics endpoint ---------------------------------------------------------------------

// The body of an HTTP/1.0 GET on loopback, or empty.
std::string httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        response.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// Debian's Prometheus server on loopback, scraping one target every second.
class PrometheusServer {
 public:
  PrometheusServer(int port, int target) : port_(port) {
    dir_ = fs::path(test::workDir()) / ("prometheus-" + Prosody::uniqueName("run"));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: fleetload\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target << "']\n";
    ProcessOptions options;
    options.args = {"--config.file=" + (dir_ / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir_ / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
    process_ = std::make_unique<Process>("/usr/bin/prometheus", options);
  }
  ~PrometheusServer() {
    process_->signal(SIGTERM);
    process_->wait(10s);
    fs::remove_all(dir_);
  }
  Process& process() { return *process_; }

  // Queries until the first result's value is `expected`, or the deadline; the last value.
  std::string waitForValue(const std::string& query, const std::string& expected,
                           std::chrono::seconds deadline) {
    std::string encoded;
    for (unsigned char c : query) {
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    std::string value;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      auto reply =
          nlohmann::json::parse(httpGet(port_, "/api/v1/query?query=" + encoded), nullptr, false);
      if (!reply.is_discarded() && reply.value("status", "") == "success" &&
          !reply["data"]["result"].empty())
        value = reply["data"]["result"][0]["value"][1].get<std::string>();
      if (value == expected) break;
      process_->waitFor(Stream::Err, "never-appears", 500ms);
    }
    return value;
  }

 private:
  int port_;
  fs::path dir_;
  std::unique_ptr<Process> process_;
};

TEST(FleetMetrics, PrometheusScrapesTheEstablishedSessionsAndTheFailuresByReason) {
  const int metricsPort = test::portBase() + 950;
  MixedFleet fleet(3, 0, 1);
  FleetRun run(fleet.all(), {{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(run.waitOnline(fleet.goodIndexes())) << run.process().err();
  // The endpoint itself, as a scraper reads it.
  const std::string exposition = httpGet(metricsPort, "/metrics");
  EXPECT_NE(exposition.find("fleetload_sessions_established 3\n"), std::string::npos) << exposition;

  PrometheusServer prometheus(test::portBase() + 951, metricsPort);
  EXPECT_EQ(prometheus.waitForValue("fleetload_sessions_established", "3", 60s), "3")
      << prometheus.process().err();
  EXPECT_EQ(
      prometheus.waitForValue("fleetload_sessions_failed_total{reason=\"tcp_connect\"}", "1", 10s),
      "1");
  EXPECT_EQ(prometheus.waitForValue("fleetload_establishment_seconds_count", "3", 10s), "3");
  run.stopAndCheckSecrets();
}

// A folder that goes away during the run: the failure is still told at stop.
TEST(FleetStats, ASummaryFileThatCannotBeWrittenAtStopIsReported) {
  const fs::path dir = fs::path(test::workDir()) / ("summary-gone-" + Prosody::uniqueName("d"));
  fs::create_directories(dir);
  const std::string path = (dir / "summary.json").string();
  FleetRun run({newUnit("gone")}, {{"SUMMARY_FILE", path}});
  ASSERT_TRUE(run.waitOnline({0})) << run.process().err();
  fs::remove_all(dir);
  run.stopAndCheckSecrets();
  const auto messages = logMessages(run.process().err());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Unable to write the summary: cannot write " + path +
                          ": no such file or directory"),
            messages.end())
      << run.process().err();
}

// The load's shape: a connect ramp, spread rounds and the standard presence.

using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(Clock::duration d) {
  return std::chrono::duration<double>(d);
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(Fleet, ConnectRateStartsTheSessionsAtItsPaceInFileOrder) {
  constexpr std::size_t kUnits = 200;
  std::vector<Unit> units;
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < kUnits; ++i) {
    units.push_back(newUnit("ramp"));
    position[units.back().user] = i;
  }
  FleetRun run(units, {{"CONNECT_RATE", "50"}});

  // When each unit's bound JID first shows in the traffic log, polled as the run goes.
  std::vector<std::optional<Clock::time_point>> established(kUnits);
  std::optional<Clock::time_point> firstRound;
  std::size_t seen = 0, scanned = 0;
  const auto deadline = Clock::now() + 90s;
  while (seen < kUnits && Clock::now() < deadline) {
    run.process().waitFor(Stream::Out, "\x01 never written", 50ms);
    const auto now = Clock::now();
    const std::string& out = run.process().out();
    for (auto at = out.find("<jid>", scanned); at != std::string::npos;
         at = out.find("<jid>", at + 1)) {
      const auto end = out.find('@', at);
      if (end == std::string::npos) break;
      auto unit = position.find(out.substr(at + 5, end - at - 5));
      if (unit != position.end() && !established[unit->second]) {
        established[unit->second] = now;
        ++seen;
      }
    }
    scanned = out.size() > 200 ? out.size() - 200 : 0;  // a JID cut off at the end is rescanned
    if (!firstRound && run.process().err().find("> sent online status") != std::string::npos)
      firstRound = now;
  }
  ASSERT_EQ(seen, kUnits) << run.process().out().substr(0, 2000) << run.process().err();
  std::vector<Clock::time_point> first50, last50;
  for (std::size_t i = 0; i < 50; ++i) {
    first50.push_back(*established[i]);
    last50.push_back(*established[kUnits - 1 - i]);
  }
  const auto [earliest, latest] = std::minmax_element(
      established.begin(), established.end(), [](const auto& a, const auto& b) { return *a < *b; });
  // 200 sessions at 50 a second take about 4 s, not the fraction of a second of all at once.
  EXPECT_GE(seconds(**latest - **earliest).count(), 3.0);
  EXPECT_LE(seconds(**latest - **earliest).count(), 40.0);
  EXPECT_LT(median(first50), median(last50)) << "the ramp does not follow the file's order";
  // Init logged every record and returned while the ramp went on: the first round came
  // before the last session was up.
  ASSERT_TRUE(firstRound.has_value());
  EXPECT_LT(*firstRound, **latest);
  EXPECT_EQ(recordLines(logMessages(run.process().err())).size(), 1 + 4 * kUnits);
  run.stopAndCheckSecrets();
}

// A scripted server for whole-program runs: every connection is taken through a clear-text
// establishment, then the presences it receives are kept with their arrival times.
class PresenceRecorder {
 public:
  // `bindDelay` of a unit's position holds back its bind answer, so that the units finish
  // connecting in an order of the test's choosing.
  PresenceRecorder(const std::vector<Unit>& units, std::vector<std::chrono::milliseconds> bindDelay)
      : s_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      const std::string plain = std::string(1, '\0') + units[i].user + '\0' + units[i].password;
      s_->authIndex[test::base64(plain)] = i;
    }
    s_->bindDelay = std::move(bindDelay);
    s_->bindDelay.resize(units.size());
    server_ =
        std::make_unique<test::FakeServer>([s = s_](test::FakeConnection& c) { serve(c, *s); });
  }

  int port() const { return server_->port(); }

  struct Arrival {
    Clock::time_point at;
    std::string bytes;
  };
  // The presences after the initial one, per unit position.
  std::map<std::size_t, std::vector<Arrival>> arrivals() const {
    std::lock_guard lock(s_->mutex);
    return s_->arrivals;
  }

 private:
  struct State {
    std::map<std::string, std::size_t> authIndex;
    std::vector<std::chrono::milliseconds> bindDelay;
    mutable std::mutex mutex;
    std::map<std::size_t, std::vector<Arrival>> arrivals;
  };

  static void serve(test::FakeConnection& c, State& s) {
    const std::string auth = test::scriptedLoginToBind(c);
    const auto unit = s.authIndex.find(auth);
    ASSERT_NE(unit, s.authIndex.end()) << auth;
    const std::size_t index = unit->second;
    std::this_thread::sleep_for(s.bindDelay[index]);
    test::scriptedBindAnswer(c, "unit@127.0.0.1/r");
    c.readUntil("<presence/>");
    for (;;) {
      std::string presence = c.readUntil("</presence>", 150s);
      if (!presence.ends_with("</presence>")) return;
      presence.erase(0, presence.find_first_not_of('\n'));  // keepalives before it
      std::lock_guard lock(s.mutex);
      s.arrivals[index].push_back({Clock::now(), std::move(presence)});
    }
  }

  std::shared_ptr<State> s_;
  std::unique_ptr<test::FakeServer> server_;
};

std::vector<Unit> scriptedUnits(const std::string& prefix, std::size_t count, int port) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < count; ++i)
    units.push_back(
        {prefix + std::to_string(i), "pw-" + prefix + std::to_string(i), "127.0.0.1", port});
  return units;
}

// A server that bounces every acknowledgement back to the unit as an error carrying its body
// (as a server does for a recipient that has gone): each command gets one acknowledgement,
// and the bounces only their log line.
TEST(Fleet, ABouncedAcknowledgementIsNotAnswered) {
  constexpr int kCommands = 3;
  auto units = scriptedUnits("bounce", 1, 0);
  const std::string plain = std::string(1, '\0') + units[0].user + '\0' + units[0].password;
  std::atomic<int> acks{0};
  test::FakeServer server([&](test::FakeConnection& c) {
    ASSERT_EQ(test::scriptedLoginToBind(c), test::base64(plain));
    test::scriptedBindAnswer(c, "unit@127.0.0.1/r");
    c.readUntil("<presence/>");
    for (int i = 0; i < kCommands; ++i)
      c.send("<message type='chat' from='boss@127.0.0.1/c' to='unit@127.0.0.1/r' id='m" +
             std::to_string(i) + "'><body>reboot</body></message>");
    // Answers every acknowledgement until the client has been quiet for 3 s once the
    // commands' acknowledgements are in (each of which may take its time on a busy machine).
    for (int bounced = 0; bounced < 1000; ++bounced) {
      std::string ack = c.readUntil("</message>", acks < kCommands ? 30s : 3s);
      if (!ack.ends_with("</message>")) return;
      const auto open = ack.find("<message");
      if (open == std::string::npos ||
          ack.find("{&#34;status&#34;: &#34;OK&#34;}") == std::string::npos) {
        ADD_FAILURE() << "not an acknowledgement: " << ack;
        return;
      }
      ++acks;
      c.send(
          "<message type='error' from='boss@127.0.0.1/c' to='unit@127.0.0.1/r'>"
          "<body>{\"status\": \"OK\"}</body><error type='cancel'>"
          "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
          "</message>");
    }
  });
  units[0].port = server.port();
  FleetRun run(units, {{"COMMAND_REPLY_DELAY", "1"}});  // every acknowledgement at once
  ASSERT_TRUE(server.waitScripts(1, 60s)) << run.process().err();
  EXPECT_EQ(acks.load(), kCommands) << run.process().err();
  run.stopAndCheckSecrets();
  const auto messages = logMessages(run.process().err());
  const std::string received = "<unit@127.0.0.1/r> received following message: ";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), received + "reboot"), kCommands);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), received + R"({"status": "OK"})"),
            kCommands);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("Waiting FOR: ", 0) == 0; }),
            kCommands);
}

// The status text as the wire carries it: its quotes, tabs and line feeds escaped.
std::string escapedStatus() {
  std::string out;
  for (char c : services::onlinePresenceStatus) {
    if (c == '"')
      out += "&#34;";
    else if (c == '\t')
      out += "&#x9;";
    else if (c == '\n')
      out += "&#xA;";
    else
      out += c;
  }
  return out;
}

TEST(Fleet, PresenceBytesOfEachStyleOnTheWire) {
  struct Case {
    const char* style;  // nullptr: unset
    std::string head;   // up to the status text, for unit "style0@127.0.0.1"
  } cases[] = {
      {nullptr, "<presence type=\"chat\" from=\"style0@127.0.0.1\"><status>"},
      {"standard", "<presence from=\"style0@127.0.0.1\"><show>chat</show><status>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style ? c.style : "unset");
    auto units = scriptedUnits("style", 1, 0);
    PresenceRecorder server(units, {});
    units[0].port = server.port();
    std::map<std::string, std::optional<std::string>> env;
    if (c.style) env["PRESENCE_STYLE"] = c.style;
    FleetRun run(units, env);
    ASSERT_TRUE(run.waitOnline({0}, 20s)) << run.process().err() << run.process().out();
    auto arrivals = server.arrivals();
    for (int i = 0; i < 50 && arrivals[0].empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      arrivals = server.arrivals();
    }
    ASSERT_EQ(arrivals[0].size(), 1u);
    EXPECT_EQ(arrivals[0][0].bytes, c.head + escapedStatus() + "</status></presence>");
    run.stopAndCheckSecrets();
  }
}

TEST(Fleet, PresenceSpreadKeepsEachUnitsPlaceInTheRound) {
  constexpr std::size_t kUnits = 10;
  // The units finish connecting in the reverse of the file's order, so that a unit's place
  // in the registry is not its place in the file.
  std::vector<std::chrono::milliseconds> bindDelay;
  for (std::size_t i = 0; i < kUnits; ++i) bindDelay.push_back((kUnits - 1 - i) * 80ms);
  auto units = scriptedUnits("spread", kUnits, 0);
  PresenceRecorder server(units, bindDelay);
  for (auto& u : units) u.port = server.port();
  FleetRun run(units, {{"PRESENCE_SPREAD", "5"}});

  // Two rounds, a minute apart.
  const auto deadline = Clock::now() + 100s;
  auto arrivals = server.arrivals();
  auto complete = [&] {
    if (arrivals.size() < kUnits) return false;
    for (const auto& [unit, list] : arrivals)
      if (list.size() < 2) return false;
    return true;
  };
  while (!complete() && Clock::now() < deadline) {
    run.process().waitFor(Stream::Out, "\x01 never written", 500ms);
    arrivals = server.arrivals();
  }
  ASSERT_TRUE(complete()) << run.process().err();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::pair<Clock::time_point, std::size_t>> order;
    for (const auto& [unit, list] : arrivals) order.emplace_back(list[round].at, unit);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < kUnits; ++i) EXPECT_EQ(order[i].second, i) << "place " << i;
    // Ten units over 5 s: one every half second, the last at 4.5 s.
    const double span = seconds(order.back().first - order.front().first).count();
    EXPECT_GE(span, 3.0);
    EXPECT_LE(span, 8.0);
  }
  for (const auto& [unit, list] : arrivals) {
    const double apart = seconds(list[1].at - list[0].at).count();
    EXPECT_GE(apart, 59.5) << units[unit].user;
    EXPECT_LE(apart, 63.0) << units[unit].user;
    EXPECT_EQ(list[0].bytes, list[1].bytes);
    EXPECT_EQ(list[0].bytes.rfind("<presence type=\"chat\" from=\"" + units[unit].jid() + "\">", 0),
              0u);
  }
  run.stopAndCheckSecrets();
}

// Where a presence-style run logs in: the unit's account on a server, the server's address
// and the CA its certificate chains to.
struct PresenceServer {
  Unit unit;
  int port;
  std::string caFile;
  std::string caDir;
  std::string badRequestText;  // the server's text with its bad-request error
};

// A peer logged in on the unit's own account, as a second resource, which sees what the
// server broadcasts of the unit's presence: the default presence is refused with
// bad-request and never broadcast, the standard one is broadcast with show and status.
void checkOnlyTheStandardPresenceIsAccepted(const std::function<PresenceServer()>& server) {
  struct Case {
    const char* style;  // nullptr: unset
    bool accepted;
  } cases[] = {{nullptr, false}, {"standard", true}};
  static const std::regex presenceError(R"(<presence[^>]*type=['"]error['"])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style ? c.style : "unset");
    const PresenceServer s = server();
    const Unit& unit = s.unit;
    ProcessOptions peerOptions;
    peerOptions.args = test::commanderArgs(unit.jid() + "/peer", unit.password, s.port, s.caFile);
    peerOptions.args.insert(
        peerOptions.args.end(),
        {"--presence", "--await-status-from", unit.jid(), "--timeout", c.accepted ? "60" : "15"});
    Process peer("/usr/bin/python3", peerOptions);
    ASSERT_TRUE(peer.waitFor(Stream::Err, "commander: online", 30s)) << peer.err();
    std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", s.caFile},
                                                          {"SSL_CERT_DIR", s.caDir}};
    if (c.style) env["PRESENCE_STYLE"] = c.style;
    FleetRun run({unit}, env);
    ASSERT_TRUE(run.waitOnline({0})) << run.process().err() << run.process().out();
    const auto result = peer.wait(90s);
    auto summary = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << result.out << result.err;
    EXPECT_EQ(result.exitCode, c.accepted ? 0 : 1) << summary.dump(1);

    std::vector<nlohmann::json> fromUnit;
    for (const auto& p : summary["presences"])
      if (p.value("from", "").rfind(unit.jid() + "/", 0) == 0 && p["type"].is_null())
        fromUnit.push_back(p);
    // The unit's initial presence reaches the peer either way.
    ASSERT_FALSE(fromUnit.empty()) << summary.dump(1);
    std::size_t withStatus = 0;
    for (const auto& p : fromUnit) {
      if (p["status"].is_null()) continue;
      ++withStatus;
      EXPECT_EQ(p["status"], std::string(services::onlinePresenceStatus));
      EXPECT_EQ(p["show"], "chat");
    }
    EXPECT_EQ(withStatus > 0, c.accepted) << summary.dump(1);
    if (!c.accepted) {
      EXPECT_TRUE(run.process().waitFor(Stream::Out, "bad-request", 10s)) << run.process().out();
      EXPECT_NE(run.process().out().find(s.badRequestText), std::string::npos)
          << run.process().out();
    }
    EXPECT_EQ(std::regex_search(run.process().out(), presenceError), !c.accepted)
        << run.process().out();
    run.stopAndCheckSecrets();
  }
}

TEST(Fleet, OnlyTheStandardPresenceIsAcceptedAndBroadcastByTheServer) {
  checkOnlyTheStandardPresenceIsAccepted([] {
    return PresenceServer{newUnit("style"), Prosody::port(), Prosody::caFile(), Prosody::caDir(),
                          "bad-request"};
  });
}

TEST(Fleet, OnlyTheStandardPresenceIsAcceptedAndBroadcastByEjabberd) {
  checkOnlyTheStandardPresenceIsAccepted([] {
    const auto account = Ejabberd::uniqueAccount();
    const Unit unit{account.user, account.password, account.host, Ejabberd::port()};
    return PresenceServer{unit, Ejabberd::port(), Ejabberd::caFile(), Ejabberd::caDir(),
                          "Bad value of attribute &apos;type&apos; in tag &lt;presence/&gt;"};
  });
}

}  // namespace
}  // namespace fleet
