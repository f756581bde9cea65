// The four variables of every run and the observers' settings, accepted or refused at start
// with the fatal lines for bad values.
#include <gtest/gtest.h>

#include <string>

#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

// The upper limit comes from holding the delay as milliseconds in an int64. 153722867280912
// minutes times 60000 is 9223372036854720000, which still fits; one minute more gives
// 9223372036854780000, above the largest value, 9223372036854775807. The table tries both sides of
// this edge.
const std::string kPresenceRange =
    "variable `PRESENCE_STATUS_DELAY` must be a whole number of minutes from 1 to "
    "153722867280912";
// The table reaches this line with 0, just below the range. The delay is expected back in seconds,
// so "0003" gives 3, unlike the presence delay, which is converted to milliseconds.
const std::string kReplyRange =
    "variable `COMMAND_REPLY_DELAY` must be a whole number of seconds from 1 to 9223372037";

// The top of the range is one day in seconds; the rows try 0 and 86401, the nearest whole numbers
// outside it.
const std::string kStatsRange =
    "variable `STATS_INTERVAL` must be a whole number of seconds from 1 to 86400";
// A single message covers every way to get the address wrong: a host name, IPv6 with or without
// brackets, a missing host or port, letters in the port, and the ports 0 and 65536 just outside
// the range. A row that breaks the form in a new way expects this same line, not the unparsable
// one.
const std::string kMetricsForm =
    "variable `METRICS_ADDRESS` must be an IPv4 address and a port from 1 to 65535, such as "
    "127.0.0.1:9464";

// Two kinds of refusal must be kept apart. Text that is a valid int64 but outside the range gets
// the range line: "-0" parses to 0, and 153722867280913 parses though its product would overflow.
// Text that is no int64 at all, such as "1.5" or 9223372036854775808, gets the unparsable line.
// Only the first fault is reported, in a fixed order: the presence delay before the reply delay,
// and that before the statistics interval. An empty value counts as unset, while for REQUIRE_TLS
// any other text, even "0", switches it on.
const StartCase kCases[] = {
    {.name = "NothingSet", .env = {}, .program = Program::Starts},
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
     .program = Program::Starts},
    {.name = "CredentialsFileEmptyUsesInputJson",
     .env = {{"CREDENTIALS_FILE_LOCATION", ""}},
     .program = Program::Starts},
    {.name = "CredentialsFileTakenVerbatim",
     .env = {{"CREDENTIALS_FILE_LOCATION", " ./my units.json "}},
     .file = " ./my units.json "},
    {.name = "RequireTlsAnyValueIsOn", .env = {{"REQUIRE_TLS", "0"}}, .requireTls = true},
    {.name = "RequireTlsEmptyIsOff", .env = {{"REQUIRE_TLS", ""}}, .program = Program::Starts},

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
     .fatal = unparsable("PRESENCE_STATUS_DELAY"),
     .program = Program::Refused},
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
     .fatal = kMetricsForm,
     .program = Program::Refused},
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

// The row's name becomes part of the test's name, so a new row needs one that is unique in this
// table and has only letters, digits and underscores. A different prefix than other instantiations
// of StartSettings is needed to keep the full test names distinct.
INSTANTIATE_TEST_SUITE_P(General, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
