// The whole program against a real server: start-up lines, registration, presence rounds,
// the responder and the automatic IQ replies, seen from outside as a user would.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;
using test::Prosody;
using test::Stream;

struct Unit {
  std::string user;
  std::string password;
  std::string host = test::kTlsHost;
  long port = Prosody::port();
  std::string jid() const { return user + "@" + host; }
};

// A unit with a fresh account on the shared server.
Unit newUnit(std::string_view prefix) {
  Unit u{Prosody::uniqueName(prefix), "pw-" + Prosody::uniqueName("secret")};
  EXPECT_TRUE(Prosody::createAccount(u.host, u.user, u.password));
  return u;
}

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(abc[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The program with a credentials file of its own, in a folder of its own.
class FleetRun {
 public:
  explicit FleetRun(const std::vector<Unit>& units, std::map<std::string, std::string> env = {})
      : units_(units) {
    dir_ = fs::path(test::workDir()) / ("fleet-" + Prosody::uniqueName("run"));
    fs::create_directories(dir_);
    nlohmann::json records = nlohmann::json::array();
    for (const auto& u : units)
      records.push_back({{"username", u.user},
                         {"password", u.password},
                         {"host", u.host},
                         {"port", u.port},
                         {"ping", 30}});
    std::ofstream(dir_ / "units.json") << records.dump(1);
    ProcessOptions options;
    options.workDir = dir_.string();
    options.env = {{"CREDENTIALS_FILE_LOCATION", "units.json"},
                   {"PRESENCE_STATUS_DELAY", "1"},
                   {"COMMAND_REPLY_DELAY", "2"},
                   {"OPENFIRE_PORT", std::nullopt},
                   {"SSL_CERT_FILE", Prosody::caFile()},
                   {"SSL_CERT_DIR", Prosody::caDir()}};
    for (auto& [k, v] : env) options.env[k] = v;
    process_ = std::make_unique<Process>(FLEET_BINARY, options);
  }
  ~FleetRun() { fs::remove_all(dir_); }

  Process& process() { return *process_; }

  // Waits until every unit whose index is listed has sent its online status once.
  bool waitOnline(const std::vector<std::size_t>& which, std::chrono::milliseconds deadline = 30s) {
    for (auto i : which)
      if (!process_->waitFor(Stream::Err, "<" + units_[i].jid() + "> sent online status", deadline))
        return false;
    return true;
  }

  // Stops the program and checks that no password, and no PLAIN message, was ever shown.
  void stopAndCheckSecrets() {
    process_->signal(SIGTERM);
    process_->wait(10s);
    EXPECT_EQ(process_->err().find("Sanitizer"), std::string::npos) << process_->err();
    for (const auto& u : units_) {
      if (u.password.empty()) continue;
      const std::string plain = std::string(1, '\0') + u.user + '\0' + u.password;
      for (const std::string* text : {&process_->out(), &process_->err()}) {
        EXPECT_EQ(text->find(u.password), std::string::npos) << "password of " << u.user;
        EXPECT_EQ(text->find(base64(plain)), std::string::npos) << "PLAIN message of " << u.user;
      }
    }
  }

 private:
  std::vector<Unit> units_;
  fs::path dir_;
  std::unique_ptr<Process> process_;
};

// The program log's lines without their date prefix, in order.
std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    auto end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, prefix)) lines.push_back(m[1]);
    start = end + 1;
  }
  return lines;
}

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
  std::size_t count = 0;
  for (auto at = out.find(failure); at != std::string::npos; at = out.find(failure, at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
  EXPECT_EQ(out.find("\n"), std::string::npos) << "a failure line ended with a line break";
  const std::vector<std::string> expected = {
      "Client credentials length 2", "Host 127.0.0.1:1", "Jid unit-a@127.0.0.1", "Port 1",
      "Credential [redacted]",       "Host 127.0.0.1:1", "Jid unit-b@127.0.0.1", "Port 1",
      "Credential [redacted]"};
  EXPECT_EQ(recordLines(logMessages(run.process().err())), expected);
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

// Runs the commander peer against the shared server; returns its JSON summary.
nlohmann::json command(const std::vector<std::string>& args, int* exitCode = nullptr) {
  Unit boss = newUnit("boss");
  ProcessOptions options;
  options.args = {std::string(FLEET_SOURCE_DIR) + "/tests/support/commander.py",
                  "--jid",
                  boss.jid(),
                  "--password",
                  boss.password,
                  "--host",
                  "127.0.0.1",
                  "--port",
                  std::to_string(Prosody::port()),
                  "--ca",
                  Prosody::caFile()};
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

}  // namespace
}  // namespace fleet
