// Load as the user meets it: the program started with each setting accepted or refused, and
// the fatal lines for bad values.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "common/text.h"
#include "config/config.h"
#include "config/helpers.h"
#include "settings_fixture.h"
#include "support/process.h"

namespace fleet::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace test_settings;

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;  // set for the case; the other variables are unset
  // The settings Load makes of them, when they are accepted.
  std::string port = "5222";
  std::string file = "input.json";
  std::int64_t presence = 120000;
  std::int64_t reply = 10;
  std::int64_t statsInterval = 0;
  std::string summaryFile = {};
  std::string metricsAddress = {};
  bool requireTls = false;
  // The message of the fatal line, when they are refused.
  std::string fatal = {};
  // Accepted settings are also given to the program, which must get as far as reading
  // the credentials file.
  bool endToEnd = false;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kPresenceRange =
    "variable `PRESENCE_STATUS_DELAY` must be a whole number of minutes from 1 to "
    "153722867280912";
const std::string kReplyRange =
    "variable `COMMAND_REPLY_DELAY` must be a whole number of seconds from 1 to 9223372037";

const std::string kStatsRange =
    "variable `STATS_INTERVAL` must be a whole number of seconds from 1 to 86400";
const std::string kMetricsForm =
    "variable `METRICS_ADDRESS` must be an IPv4 address and a port from 1 to 65535, such as "
    "127.0.0.1:9464";

const SettingsCase kCases[] = {
    {.name = "NothingSet", .env = {}, .endToEnd = true},
    {.name = "EmptyIsUnset",
     .env = {{"OPENFIRE_PORT", ""}, {"PRESENCE_STATUS_DELAY", ""}, {"COMMAND_REPLY_DELAY", ""}}},
    {.name = "PresenceOneMinute", .env = {{"PRESENCE_STATUS_DELAY", "1"}}, .presence = 60000},
    {.name = "PresencePlusSign", .env = {{"PRESENCE_STATUS_DELAY", "+5"}}, .presence = 300000},
    {.name = "LeadingZeros",
     .env = {{"PRESENCE_STATUS_DELAY", "007"}, {"COMMAND_REPLY_DELAY", "0003"}},
     .presence = 420000,
     .reply = 3},
    {.name = "PresenceLargestAccepted",
     .env = {{"PRESENCE_STATUS_DELAY", "153722867280912"}},
     .presence = 153722867280912 * 60000},
    {.name = "OpenfirePortAnyText",
     .env = {{"OPENFIRE_PORT", " not a port! "}},
     .port = " not a port! ",
     .endToEnd = true},
    {.name = "CredentialsFileEmptyUsesInputJson",
     .env = {{"CREDENTIALS_FILE_LOCATION", ""}},
     .endToEnd = true},
    {.name = "CredentialsFileTakenVerbatim",
     .env = {{"CREDENTIALS_FILE_LOCATION", " ./my units.json "}},
     .file = " ./my units.json "},
    {.name = "RequireTlsAnyValueIsOn", .env = {{"REQUIRE_TLS", "0"}}, .requireTls = true},
    {.name = "RequireTlsEmptyIsOff", .env = {{"REQUIRE_TLS", ""}}, .endToEnd = true},

    {.name = "PresenceMinusZero",
     .env = {{"PRESENCE_STATUS_DELAY", "-0"}},
     .fatal = kPresenceRange},
    {.name = "PresenceNegative",
     .env = {{"PRESENCE_STATUS_DELAY", "-9223372036854775808"}},
     .fatal = kPresenceRange},
    {.name = "PresenceProductBeyondInt64",
     .env = {{"PRESENCE_STATUS_DELAY", "153722867280913"}},
     .fatal = kPresenceRange},
    {.name = "ReplyZero", .env = {{"COMMAND_REPLY_DELAY", "0"}}, .fatal = kReplyRange},
    {.name = "BlankBefore",
     .env = {{"PRESENCE_STATUS_DELAY", " 5"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "BlankAfter",
     .env = {{"PRESENCE_STATUS_DELAY", "5 "}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "Fraction",
     .env = {{"PRESENCE_STATUS_DELAY", "1.5"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "Hexadecimal",
     .env = {{"PRESENCE_STATUS_DELAY", "0x10"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "DigitGroupComma",
     .env = {{"PRESENCE_STATUS_DELAY", "1,000"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "DigitGroupUnderscore",
     .env = {{"PRESENCE_STATUS_DELAY", "1_000"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "OneAboveInt64",
     .env = {{"PRESENCE_STATUS_DELAY", "9223372036854775808"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "OneBelowInt64",
     .env = {{"PRESENCE_STATUS_DELAY", "-9223372036854775809"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "PlusAlone",
     .env = {{"PRESENCE_STATUS_DELAY", "+"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "MinusAlone",
     .env = {{"PRESENCE_STATUS_DELAY", "-"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "TwoSigns",
     .env = {{"PRESENCE_STATUS_DELAY", "+-5"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "ReplyDelayLetters",
     .env = {{"PRESENCE_STATUS_DELAY", "1"}, {"COMMAND_REPLY_DELAY", "ten"}},
     .fatal = unparsable("COMMAND_REPLY_DELAY")},
    {.name = "BothMalformedNamesPresenceOnly",
     .env = {{"PRESENCE_STATUS_DELAY", "two"}, {"COMMAND_REPLY_DELAY", "ten"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    // The settings of statistics and metrics.
    {.name = "Observers",
     .env = {{"STATS_INTERVAL", "5"},
             {"SUMMARY_FILE", "out/summary.json"},
             {"METRICS_ADDRESS", "127.0.0.1:9464"}},
     .statsInterval = 5,
     .summaryFile = "out/summary.json",
     .metricsAddress = "127.0.0.1:9464"},
    {.name = "ObserversEmptyAreUnset",
     .env = {{"STATS_INTERVAL", ""}, {"SUMMARY_FILE", ""}, {"METRICS_ADDRESS", ""}}},
    {.name = "MetricsAnyAddressHighestPort",
     .env = {{"METRICS_ADDRESS", "0.0.0.0:65535"}},
     .metricsAddress = "0.0.0.0:65535"},
    {.name = "MetricsIpv6", .env = {{"METRICS_ADDRESS", "[::1]:9464"}}, .fatal = kMetricsForm},
    {.name = "MetricsHostName",
     .env = {{"METRICS_ADDRESS", "localhost:9464"}},
     .fatal = kMetricsForm},
    {.name = "StatsZero", .env = {{"STATS_INTERVAL", "0"}}, .fatal = kStatsRange},
    {.name = "StatsAboveADay", .env = {{"STATS_INTERVAL", "86401"}}, .fatal = kStatsRange},
    {.name = "StatsFraction",
     .env = {{"STATS_INTERVAL", "1.5"}},
     .fatal = unparsable("STATS_INTERVAL")},
    {.name = "StatsAfterTheFourVariables",
     .env = {{"STATS_INTERVAL", "x"}, {"COMMAND_REPLY_DELAY", "y"}},
     .fatal = unparsable("COMMAND_REPLY_DELAY")},
    {.name = "MetricsNoPort", .env = {{"METRICS_ADDRESS", "127.0.0.1"}}, .fatal = kMetricsForm},
    {.name = "MetricsPortOnly", .env = {{"METRICS_ADDRESS", "9464"}}, .fatal = kMetricsForm},
    {.name = "MetricsNoHost", .env = {{"METRICS_ADDRESS", ":9464"}}, .fatal = kMetricsForm},
    {.name = "MetricsPortZero", .env = {{"METRICS_ADDRESS", "127.0.0.1:0"}}, .fatal = kMetricsForm},
    {.name = "MetricsPortTooLarge",
     .env = {{"METRICS_ADDRESS", "127.0.0.1:65536"}},
     .fatal = kMetricsForm},
    {.name = "MetricsPortLetters",
     .env = {{"METRICS_ADDRESS", "127.0.0.1:94a4"}},
     .fatal = kMetricsForm},
    {.name = "MetricsIpv6WithoutBrackets",
     .env = {{"METRICS_ADDRESS", "::1:9464"}},
     .fatal = kMetricsForm},
};

test::ProcessOptions programOptions(const SettingsCase& c) {
  return test_settings::programOptions("config-run", c.name, c.env);
}

using Settings = SettingsTable<SettingsCase>;

TEST_P(Settings, AcceptedOrRefusedAtStart) {
  const SettingsCase& c = GetParam();

  if (c.fatal.empty()) {
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    AppConfig = {};
    Load();
    EXPECT_EQ(AppConfig.Service.Port, c.port);
    EXPECT_EQ(AppConfig.Service.Address, "");
    EXPECT_EQ(AppConfig.Service.Domain, "");
    EXPECT_EQ(AppConfig.Credentials.CredentialsFileLocation, c.file);
    EXPECT_EQ(AppConfig.GeneralOptions.PresenceStatusDelay, c.presence);
    EXPECT_EQ(AppConfig.GeneralOptions.CommandReplyDelay, c.reply);
    EXPECT_EQ(AppConfig.Extensions.StatsInterval, c.statsInterval);
    EXPECT_EQ(AppConfig.Extensions.SummaryFile, c.summaryFile);
    EXPECT_EQ(AppConfig.Extensions.MetricsAddress, c.metricsAddress);
    EXPECT_EQ(AppConfig.Extensions.RequireTls, c.requireTls);
    if (!c.endToEnd) return;

    // The program goes on to the credentials file ("input.json" in its folder, which holds
    // no accounts) and then into its rounds, where it is stopped.
    test::Process program(FLEET_BINARY, programOptions(c));
    ASSERT_TRUE(program.started()) << program.startError();
    const bool reached = program.waitFor(test::Stream::Err, "Client credentials length 0\n", 10s);
    program.signal(SIGTERM);
    const test::ProcessResult result = program.wait(5s);
    EXPECT_TRUE(reached) << "stderr: " << result.err;
    EXPECT_EQ(result.err.find("cannot be parsed"), std::string::npos) << result.err;
    return;
  }

  // The named variable's value is malformed, or well-formed but out of range.
  const auto open = c.fatal.find('`');
  const std::string variable = c.fatal.substr(open + 1, c.fatal.find('`', open + 1) - open - 1);
  ASSERT_TRUE(c.env.count(variable)) << variable;
  const bool malformed = c.fatal.find("cannot be parsed") != std::string::npos;
  if (variable != "METRICS_ADDRESS") {
    EXPECT_EQ(parseInteger(c.env.at(variable)).has_value(), !malformed) << c.env.at(variable);
  }

  expectRefused("config-run", c.name, c.env, c.fatal);
}

INSTANTIATE_TEST_SUITE_P(Cases, Settings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
