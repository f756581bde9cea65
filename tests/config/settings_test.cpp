// The accepted-or-refused-at-start table's one body (the cases are in the topic files), and
// the program runs that a few cases add.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "config/config.h"
#include "settings_fixture.h"
#include "support/test_env.h"

namespace fleet::config::test_settings {

using namespace std::chrono_literals;

// GoogleTest finds this through the namespace of StartCase, so the two must stay in the same one.
// Without it, a failing parameter would be shown as a dump of its bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

// The environment belongs to the whole process, so a variable left over from one case, or from the
// caller's shell, would change what the next Load makes. A new variable that Load reads must be
// added to kVariables to be covered here and in programOptions.
void StartSettings::clear() {
  for (const char* name : kVariables) ::unsetenv(name);
}

// The pattern is anchored at the start, so the length of the match is also the position where the
// message begins. Only the first prefix is cut; the rest of the text, later lines and newlines
// included, is returned as it is.
std::optional<std::string> logMessage(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return std::nullopt;
  return line.substr(m.length());
}

std::filesystem::path programDir(const std::string& group, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(test::workDir()) / group / name;
  std::filesystem::create_directories(dir);
  // The file carries the default credentials name, so the program finds it in its working folder
  // when CREDENTIALS_FILE_LOCATION is not set. Truncating replaces whatever an earlier run left
  // there.
  std::ofstream(dir / "input.json", std::ios::trunc) << "[]\n";
  return dir;
}

test::ProcessOptions programOptions(const std::string& group, const std::string& name,
                                    const std::map<std::string, std::string>& env) {
  test::ProcessOptions options;
  // Removal must come before the case's own values, which then overwrite some of these entries.
  // The other way round, the case's variables would be erased. Entries are needed for unset
  // variables too, because the child otherwise inherits this process's environment.
  for (const char* variable : kVariables) options.env[variable] = std::nullopt;
  for (const auto& [variable, value] : env) options.env[variable] = value;
  options.workDir = programDir(group, name).string();
  return options;
}

void expectRefused(const std::string& group, const std::string& name,
                   const std::map<std::string, std::string>& env, const std::string& fatal) {
  test::ProcessOptions options = programOptions(group, name, env);
  // A program that wrongly accepts the setting would run on; the limit ends it, and the timedOut
  // check then fails.
  options.timeLimit = 10s;
  const test::ProcessResult result = test::runProcess(FLEET_BINARY, options);
  ASSERT_EQ(result.startError, "");
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 1);
  // All of standard error, less the first prefix, must equal the message and one newline, so any
  // further line fails the case. A line without the prefix gives nullopt, which equals no string.
  EXPECT_EQ(logMessage(result.err), fatal + "\n") << result.err;
  EXPECT_EQ(result.out, "");
}

void expectStarts(const std::string& group, const std::string& name,
                  const std::map<std::string, std::string>& env) {
  test::Process program(FLEET_BINARY, programOptions(group, name, env));
  ASSERT_TRUE(program.started()) << program.startError();
  // This line can appear only after the settings were accepted and the empty account list was
  // read, so it serves as the sign of a good start.
  const bool reached = program.waitFor(test::Stream::Err, "Client credentials length 0\n", 10s);
  // The program is stopped before anything is checked, so a missed line does not leave it running,
  // and the failure message can show its whole error output.
  program.signal(SIGTERM);
  const test::ProcessResult result = program.wait(5s);
  EXPECT_TRUE(reached) << "stderr: " << result.err;
  EXPECT_EQ(result.err.find("variable `"), std::string::npos) << result.err;
}

namespace {

// The configuration that the case expects Load to make.
Config expected(const StartCase& c) {
  // A new setting needs a field in StartCase, a line here and one in describe. The comparison
  // covers the whole Config, so a field that is not copied here must keep Config's own default.
  Config e;
  e.Service.Port = c.port;
  e.Credentials.CredentialsFileLocation = c.file;
  e.GeneralOptions.PresenceStatusDelay = c.presence;
  e.GeneralOptions.CommandReplyDelay = c.reply;
  auto& x = e.Extensions;
  x.StatsInterval = c.statsInterval;
  x.SummaryFile = c.summaryFile;
  x.MetricsAddress = c.metricsAddress;
  x.RequireTls = c.requireTls;
  x.ShardCount = c.shardCount;
  x.ShardIndex = c.shardIndex;
  x.SourceAddresses = c.sources;
  x.ConnectRate = c.connectRate;
  x.PresenceSpread = c.spreadMs;
  x.Style = c.style;
  x.Tls = c.library;
  x.SaslMechanisms = c.mechanisms;
  // These settings are expected to hold the variable's text unchanged, so the row's env doubles as
  // the expected value, and a variable the row leaves out gives an empty string.
  auto fromEnv = [&](const char* name) {
    const auto it = c.env.find(name);
    return it == c.env.end() ? std::string() : it->second;
  };
  x.CertFile = fromEnv("SSL_CERT_FILE");
  x.CertDir = fromEnv("SSL_CERT_DIR");
  x.CommanderCredentials = fromEnv("COMMANDER_CREDENTIALS");
  x.CommandRate = c.commandRate;
  x.CommandTimeout = c.commandTimeout;
  x.CommandCount = c.commandCount;
  x.ReconnectMin = c.reconnectMin;
  x.ReconnectMax = c.reconnectMax;
  x.SessionLifetime = c.lifetime;
  x.RunDuration = c.runDuration;
  x.IoThreads = c.ioThreads;
  return e;
}

// What a test's failure shows of a configuration: the fields a case may set.
std::string describe(const Config& c) {
  const auto& x = c.Extensions;
  // This text only explains a failure; equality is decided by Config's operator==. A field missing
  // here could fail a case while both printed lines look the same, and so could doubles that
  // differ beyond the six decimals std::to_string prints.
  std::string text =
      "port=" + c.Service.Port + " file=" + c.Credentials.CredentialsFileLocation +
      " presence=" + std::to_string(c.GeneralOptions.PresenceStatusDelay) +
      " reply=" + std::to_string(c.GeneralOptions.CommandReplyDelay) +
      " stats=" + std::to_string(x.StatsInterval) + " summary=" + x.SummaryFile +
      " statsFile=" + x.StatsFile + " metrics=" + x.MetricsAddress +
      " requireTls=" + std::to_string(x.RequireTls) + " shard=" + std::to_string(x.ShardIndex) +
      "/" + std::to_string(x.ShardCount) + " sources=" + std::to_string(x.SourceAddresses.size()) +
      " rate=" + std::to_string(x.ConnectRate) + " spread=" + std::to_string(x.PresenceSpread) +
      " style=" + std::to_string(static_cast<int>(x.Style)) +
      " tls=" + std::to_string(static_cast<int>(x.Tls)) + " certFile=" + x.CertFile +
      " certDir=" + x.CertDir + " mechanisms=";
  for (const auto& m : x.SaslMechanisms) text += m + ",";
  text +=
      " commanders=" + x.CommanderCredentials + " commandRate=" + std::to_string(x.CommandRate) +
      " timeout=" + std::to_string(x.CommandTimeout) + " count=" + std::to_string(x.CommandCount) +
      " backoff=" + std::to_string(x.ReconnectMin) + "-" + std::to_string(x.ReconnectMax) +
      " lifetime=" + std::to_string(x.SessionLifetime) + " run=" + std::to_string(x.RunDuration) +
      " ioThreads=" + std::to_string(x.IoThreads);
  return text;
}

}  // namespace

TEST_P(StartSettings, AcceptedOrRefusedAtStart) {
  const StartCase& c = GetParam();
  for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
  const Result<Config> loaded = Load();
  // With refusedAfterLoad the fatal line comes from the program's later start, so Load itself must
  // succeed and its configuration is still compared.
  if (!c.fatal.empty() && !c.refusedAfterLoad) {
    // The streamed text is evaluated only if the assertion fails, so value() is not called on an
    // error. A failure here ends the case before any program is started.
    ASSERT_FALSE(loaded) << describe(loaded.value());
    EXPECT_EQ(loaded.error().text(), c.fatal);
  } else {
    ASSERT_TRUE(loaded) << loaded.error().text();
    const Config want = expected(c);
    EXPECT_TRUE(loaded.value() == want)
        << "made:     " << describe(loaded.value()) << "\nexpected: " << describe(want);
  }
  // The topic's prefix keeps apart the folders of cases of one name in two topics.
  std::string group = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  // The suite's name has the form `LoadShape/StartSettings`, and the part before the slash,
  // `LoadShape`, names the folder.
  group = group.substr(0, group.find('/'));
  // The program is started only once Load has been checked, and it gets the row's variables again
  // through programOptions, which also removes all the others.
  if (c.program == Program::Refused || c.refusedAfterLoad)
    expectRefused(group, c.name, c.env, c.fatal);
  if (c.program == Program::Starts) expectStarts(group, c.name, c.env);
}

}  // namespace fleet::config::test_settings
