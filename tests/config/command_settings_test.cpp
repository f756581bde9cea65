// The commanders' settings: COMMANDER_CREDENTIALS, COMMAND_RATE, COMMAND_TIMEOUT and
// COMMAND_COUNT, as Load accepts them and as the program refuses them at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "config/config.h"
#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

struct CommandCase {
  const char* name;
  std::map<std::string, std::string> env;  // the other variables are unset
  double rate = 0;
  std::int64_t timeout = 0;
  std::int64_t count = 0;
  std::string fatal = {};  // the fatal line's message, when refused
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

std::string needsCommanders(const std::string& variable) {
  return "variable `" + variable + "` needs `COMMANDER_CREDENTIALS`, the commanders' accounts";
}
const std::string kRateRange =
    "variable `COMMAND_RATE` must be a number of commands per second from 0.001 to 100000";
const std::string kTimeoutRange =
    "variable `COMMAND_TIMEOUT` must be a whole number of seconds from 1 to 86400";

const CommandCase kCases[] = {
    {.name = "NothingSetMeansNoCommands", .env = {}},
    {.name = "CommandersAloneTakeTheDefaults",
     .env = {{"COMMANDER_CREDENTIALS", "commanders.json"}},
     .rate = 1,
     .timeout = 30},
    {.name = "AllSet",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"},
             {"COMMAND_RATE", "0.5"},
             {"COMMAND_TIMEOUT", "5"},
             {"COMMAND_COUNT", "100"}},
     .rate = 0.5,
     .timeout = 5,
     .count = 100},
    {.name = "EmptyIsUnset",
     .env = {{"COMMANDER_CREDENTIALS", ""},
             {"COMMAND_RATE", ""},
             {"COMMAND_TIMEOUT", ""},
             {"COMMAND_COUNT", ""}}},

    {.name = "RateWithoutCommanders",
     .env = {{"COMMAND_RATE", "10"}},
     .fatal = needsCommanders("COMMAND_RATE")},
    {.name = "TimeoutWithoutCommanders",
     .env = {{"COMMAND_TIMEOUT", "10"}},
     .fatal = needsCommanders("COMMAND_TIMEOUT")},
    {.name = "CountWithoutCommanders",
     .env = {{"COMMAND_COUNT", "10"}},
     .fatal = needsCommanders("COMMAND_COUNT")},
    {.name = "RateZero",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_RATE", "0"}},
     .fatal = kRateRange},
    {.name = "RateTooFast",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_RATE", "100001"}},
     .fatal = kRateRange},
    {.name = "RateLetters",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_RATE", "fast"}},
     .fatal = unparsable("COMMAND_RATE", "NUMBER")},
    {.name = "TimeoutZero",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_TIMEOUT", "0"}},
     .fatal = kTimeoutRange},
    {.name = "TimeoutFraction",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_TIMEOUT", "1.5"}},
     .fatal = unparsable("COMMAND_TIMEOUT")},
    {.name = "CountNegative",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"}, {"COMMAND_COUNT", "-1"}},
     .fatal = "variable `COMMAND_COUNT` must be a whole number of commands from 0 (no end)"},
    // The file itself is read at start, before the units' file.
    {.name = "CommandersFileMissing",
     .env = {{"COMMANDER_CREDENTIALS", "missing.json"}},
     .fatal = "Unable to load commander credentials from file path missing.json, ERROR : open "
              "missing.json: no such file or directory TERMINATING"},
    {.name = "CommandersFileWithoutAccounts",
     .env = {{"COMMANDER_CREDENTIALS", "input.json"}},
     .fatal = "Unable to command the units: the commander credentials file input.json holds no "
              "accounts"},
};

using CommandSettings = SettingsTable<CommandCase>;

TEST_P(CommandSettings, AcceptedOrRefusedAtStart) {
  const CommandCase& c = GetParam();
  if (c.fatal.empty()) {
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    AppConfig = {};
    Load();
    const auto& e = AppConfig.Extensions;
    EXPECT_EQ(e.CommanderCredentials.empty(), c.rate == 0);
    EXPECT_EQ(e.CommandRate, c.rate);
    EXPECT_EQ(e.CommandTimeout, c.timeout);
    EXPECT_EQ(e.CommandCount, c.count);
    return;
  }
  expectRefused("command-settings", c.name, c.env, c.fatal);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
