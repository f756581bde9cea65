// What the settings tables share: every variable Load reads unset around each case, the
// program run in a folder of its own with no accounts, and the check that a refused
// setting ends it with exactly one fatal line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "config/config.h"
#include "support/process.h"
#include "support/test_env.h"

namespace fleet::config::test_settings {

// Every variable that Load reads.
inline const char* const kVariables[] = {"OPENFIRE_PORT",         "CREDENTIALS_FILE_LOCATION",
                                         "PRESENCE_STATUS_DELAY", "COMMAND_REPLY_DELAY",
                                         "STATS_INTERVAL",        "SUMMARY_FILE",
                                         "METRICS_ADDRESS",       "REQUIRE_TLS",
                                         "CONNECT_RATE",          "PRESENCE_SPREAD",
                                         "PRESENCE_STYLE",        "SHARD_COUNT",
                                         "SHARD_INDEX",           "SLURM_ARRAY_TASK_COUNT",
                                         "SLURM_ARRAY_TASK_ID",   "JOB_COMPLETION_INDEX",
                                         "SOURCE_ADDRESSES",      "TLS_LIBRARY",
                                         "SASL_MECHANISMS",       "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",          "STATS_FILE",
                                         "COMMANDER_CREDENTIALS", "COMMAND_RATE",
                                         "COMMAND_TIMEOUT",       "COMMAND_COUNT"};

inline std::string unparsable(const std::string& variable, const std::string& type = "INTEGER") {
  return "variable `" + variable + "` cannot be parsed to " + type;
}

// A table of cases, each run with only its own variables set.
template <class Case>
class SettingsTable : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override {
    clear();
    AppConfig = {};
  }
  static void clear() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
};

// The folder the program runs in for one case, with an "input.json" of no accounts.
inline std::filesystem::path programDir(const std::string& group, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(test::workDir()) / group / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "input.json", std::ios::trunc) << "[]\n";
  return dir;
}

// The program's options for a case: only `env` of the variables set, run in its folder.
inline test::ProcessOptions programOptions(const std::string& group, const std::string& name,
                                           const std::map<std::string, std::string>& env) {
  test::ProcessOptions options;
  for (const char* variable : kVariables) options.env[variable] = std::nullopt;
  for (const auto& [variable, value] : env) options.env[variable] = value;
  options.workDir = programDir(group, name).string();
  return options;
}

// The text after the date and time prefix of one log line, or nullopt.
inline std::optional<std::string> logMessage(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return std::nullopt;
  return line.substr(m.length());
}

// Runs the program with `env` and checks that it ends at once with status 1 and one fatal
// line of `fatal` alone: no credentials read, no traffic.
inline void expectRefused(const std::string& group, const std::string& name,
                          const std::map<std::string, std::string>& env, const std::string& fatal) {
  using namespace std::chrono_literals;
  test::ProcessOptions options = programOptions(group, name, env);
  options.timeLimit = 10s;
  const test::ProcessResult result = test::runProcess(FLEET_BINARY, options);
  ASSERT_EQ(result.startError, "");
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(logMessage(result.err), fatal + "\n") << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace fleet::config::test_settings
