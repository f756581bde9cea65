// The commanders' settings: COMMANDER_CREDENTIALS, COMMAND_RATE, COMMAND_TIMEOUT and
// COMMAND_COUNT, as Load accepts them and as the program refuses them at start.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

// The fatal line for a command setting given without COMMANDER_CREDENTIALS; the variable at fault
// is put in by name, so the three rows that expect it differ only there.
std::string needsCommanders(const std::string& variable) {
  return "variable `" + variable + "` needs `COMMANDER_CREDENTIALS`, the commanders' accounts";
}
// These strings must stay above kCases: objects in one source file are initialized in order of
// definition, and the table copies them while it is being built.
const std::string kRateRange =
    "variable `COMMAND_RATE` must be a number of commands per second from 0.001 to 100000";
// Expected for 0, which parses but lies below the range; 1.5 isn't a whole number and gets the
// unparsable line instead.
const std::string kTimeoutRange =
    "variable `COMMAND_TIMEOUT` must be a whole number of seconds from 1 to 86400";

// One row per start. Designated initializers must follow the order in which StartCase declares its
// fields, and a field left out takes its default. Values that don't parse, such as a rate of
// "fast", expect another message than values that parse but fall outside the range, such as
// 100001, one above the largest rate. The rows with refusedAfterLoad expect both the loaded
// settings and a fatal line, because there the settings themselves are valid and only the accounts
// file stops the start.
const StartCase kCases[] = {
    {.name = "NothingSetMeansNoCommands", .env = {}},
    {.name = "CommandersAloneTakeTheDefaults",
     .env = {{"COMMANDER_CREDENTIALS", "commanders.json"}},
     .commandRate = 1,
     .commandTimeout = 30},
    {.name = "AllSet",
     .env = {{"COMMANDER_CREDENTIALS", "c.json"},
             {"COMMAND_RATE", "0.5"},
             {"COMMAND_TIMEOUT", "5"},
             {"COMMAND_COUNT", "100"}},
     .commandRate = 0.5,
     .commandTimeout = 5,
     .commandCount = 100},
    {.name = "EmptyIsUnset",
     .env = {{"COMMANDER_CREDENTIALS", ""},
             {"COMMAND_RATE", ""},
             {"COMMAND_TIMEOUT", ""},
             {"COMMAND_COUNT", ""}}},

    {.name = "RateWithoutCommanders",
     .env = {{"COMMAND_RATE", "10"}},
     .fatal = needsCommanders("COMMAND_RATE"),
     .program = Program::Refused},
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
     .commandRate = 1,
     .commandTimeout = 30,
     .fatal = "Unable to load commander credentials from file path missing.json, ERROR : open "
              "missing.json: no such file or directory TERMINATING",
     .refusedAfterLoad = true},
    {.name = "CommandersFileWithoutAccounts",
     .env = {{"COMMANDER_CREDENTIALS", "input.json"}},
     .commandRate = 1,
     .commandTimeout = 30,
     .fatal = "Unable to command the units: the commander credentials file input.json holds no "
              "accounts",
     .refusedAfterLoad = true},
};

// Runs the shared StartSettings tests once per row, with the row's name as the test's name; names
// must therefore be unique within the table and made of letters, digits and underscores. The
// prefix keeps these tests apart from other instantiations of the same suite.
INSTANTIATE_TEST_SUITE_P(Commands, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
