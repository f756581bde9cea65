// The one table of settings accepted or refused at start, gathered from the topic files
// (each instantiates StartSettings with its cases): Load is run in-process with only the
// case's variables set, and the configuration it makes is compared whole with the one the
// case expects, or its error with the case's fatal line. A few cases also start the
// program, which shows that main writes the fatal line alone and ends with status 1, or
// that an accepted setting gets the program past its start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/models.h"
#include "support/process.h"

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
                                         "COMMAND_TIMEOUT",       "COMMAND_COUNT",
                                         "RECONNECT_BACKOFF",     "SESSION_LIFETIME",
                                         "RUN_DURATION",          "IO_THREADS"};

inline std::string unparsable(const std::string& variable, const std::string& type = "INTEGER") {
  return "variable `" + variable + "` cannot be parsed to " + type;
}

// How far a case goes beyond Load.
enum class Program {
  No,       // Load alone
  Starts,   // accepted: the program also gets as far as reading its (empty) credentials file
  Refused,  // refused: the program also ends at once with the fatal line alone
};

// One case: the variables set (the others unset) and, when accepted, the settings Load makes
// of them (the fields left alone are those of nothing set; the commanders' file and the
// trust roots are taken from `env`); else the fatal line's message.
struct StartCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string port = "5222";
  std::string file = "input.json";
  std::int64_t presence = 120000;  // milliseconds
  std::int64_t reply = 10;
  std::int64_t statsInterval = 0;
  std::string summaryFile = {};
  std::string metricsAddress = {};
  bool requireTls = false;
  std::int64_t shardCount = 0;
  std::int64_t shardIndex = 0;
  std::vector<std::string> sources = {};
  double connectRate = 0;
  std::int64_t spreadMs = 0;
  models::PresenceStyle style = models::PresenceStyle::Legacy;
  models::TlsLibrary library = models::TlsLibrary::GnuTls;
  std::vector<std::string> mechanisms = {};
  double commandRate = 0;
  std::int64_t commandTimeout = 0;
  std::int64_t commandCount = 0;
  double reconnectMin = 0;
  double reconnectMax = 0;
  double lifetime = 0;
  double runDuration = 0;
  std::int64_t ioThreads = 0;
  std::string fatal = {};
  // A fatal line that Load does not give but the program's start does (a file it reads):
  // Load accepts the case, and the program is refused with `fatal`.
  bool refusedAfterLoad = false;
  Program program = Program::No;
};

void PrintTo(const StartCase& c, std::ostream* os);

// Every variable of kVariables unset around each case.
class StartSettings : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear();
};

// The text after the date and time prefix of one log line, or nullopt.
std::optional<std::string> logMessage(const std::string& line);

// The folder the program runs in for one case, with an "input.json" of no accounts.
std::filesystem::path programDir(const std::string& group, const std::string& name);

// The program's options for a case: only `env` of the variables set, run in its folder.
test::ProcessOptions programOptions(const std::string& group, const std::string& name,
                                    const std::map<std::string, std::string>& env);

// Runs the program with `env` and checks that it ends at once with status 1 and one fatal
// line of `fatal` alone on standard error, and nothing on standard output.
void expectRefused(const std::string& group, const std::string& name,
                   const std::map<std::string, std::string>& env, const std::string& fatal);

// Runs the program with `env` and checks that it reads its credentials file (no accounts)
// and goes on into its rounds, where it is stopped, with no fatal line.
void expectStarts(const std::string& group, const std::string& name,
                  const std::map<std::string, std::string>& env);

}  // namespace fleet::config::test_settings
