// The settings that shape the load: CONNECT_RATE, PRESENCE_SPREAD and PRESENCE_STYLE, as
// Load accepts them and as the program refuses them at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "config/config.h"
#include "config/helpers.h"
#include "settings_fixture.h"

namespace fleet::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::PresenceStyle;

using namespace test_settings;

// The rows compare an error's whole text with this, so a change in Load's wording must be made
// here too. Both bounds belong to the range: 0.001 and 1000000 are taken below, while 0.0009 and
// 1000000.5 get this line.
const std::string kRateRange =
    "variable `CONNECT_RATE` must be a number of sessions per second from 0.001 to 1000000";
// The limit in the message follows the presence interval, which PRESENCE_STATUS_DELAY sets in
// minutes: a delay of 1 gives 60 seconds, and with nothing set it is 120. The limit itself is
// refused, so a spread of 120 fails against the default interval, while 119.999 with a delay of 2
// is accepted.
std::string spreadRange(int seconds) {
  return "variable `PRESENCE_SPREAD` must be a number of seconds from 0 to below the " +
         std::to_string(seconds) + " seconds between presence rounds";
}
// A known word in the wrong case, such as `Standard`, gets this line as well. An empty value does
// not, since it counts as unset.
const std::string kStyle = "variable `PRESENCE_STYLE` must be `standard` or unset";

// Fields that a row leaves out keep StartCase's defaults, and the whole configuration is compared,
// so a row also shows that its variables change nothing else. Spreads are given in seconds but
// expected in milliseconds: 2.5 becomes 2500. Refusals come in two kinds. Text that does not read
// as a plain decimal (`1e3`, `5.`, `.5`, `inf`, a trailing blank) gets the parse line, and a
// readable number out of range gets the range line. The message strings must stay defined above
// this table, because it copies them while globals are being initialized in order.
const StartCase kCases[] = {
    {.name = "NothingSetIsTodaysShape", .env = {}},
    {.name = "EmptyIsUnset",
     .env = {{"CONNECT_RATE", ""}, {"PRESENCE_SPREAD", ""}, {"PRESENCE_STYLE", ""}}},
    {.name = "RateWhole", .env = {{"CONNECT_RATE", "50"}}, .connectRate = 50},
    {.name = "RateFraction", .env = {{"CONNECT_RATE", "0.5"}}, .connectRate = 0.5},
    {.name = "RateBounds", .env = {{"CONNECT_RATE", "+0.001"}}, .connectRate = 0.001},
    {.name = "RateLargest", .env = {{"CONNECT_RATE", "1000000.0"}}, .connectRate = 1000000},
    {.name = "SpreadWholeSeconds", .env = {{"PRESENCE_SPREAD", "30"}}, .spreadMs = 30000},
    {.name = "SpreadFraction", .env = {{"PRESENCE_SPREAD", "2.5"}}, .spreadMs = 2500},
    {.name = "SpreadZeroIsAtOnce", .env = {{"PRESENCE_SPREAD", "0"}}, .spreadMs = 0},
    {.name = "SpreadJustBelowTheInterval",
     .env = {{"PRESENCE_STATUS_DELAY", "2"}, {"PRESENCE_SPREAD", "119.999"}},
     .spreadMs = 119999},
    {.name = "StyleStandard",
     .env = {{"PRESENCE_STYLE", "standard"}},
     .style = PresenceStyle::Standard},
    {.name = "AllThree",
     .env = {{"CONNECT_RATE", "200"}, {"PRESENCE_SPREAD", "10"}, {"PRESENCE_STYLE", "standard"}},
     .connectRate = 200,
     .spreadMs = 10000,
     .style = PresenceStyle::Standard},

    {.name = "RateZero", .env = {{"CONNECT_RATE", "0"}}, .fatal = kRateRange},
    {.name = "RateNegative", .env = {{"CONNECT_RATE", "-5"}}, .fatal = kRateRange},
    {.name = "RateTooSlow", .env = {{"CONNECT_RATE", "0.0009"}}, .fatal = kRateRange},
    {.name = "RateTooFast", .env = {{"CONNECT_RATE", "1000000.5"}}, .fatal = kRateRange},
    {.name = "RateLetters",
     .env = {{"CONNECT_RATE", "fast"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateExponent",
     .env = {{"CONNECT_RATE", "1e3"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateBlank",
     .env = {{"CONNECT_RATE", "50 "}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateBarePoint",
     .env = {{"CONNECT_RATE", "5."}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateNoWholePart",
     .env = {{"CONNECT_RATE", ".5"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateInfinity",
     .env = {{"CONNECT_RATE", "inf"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "RateComma",
     .env = {{"CONNECT_RATE", "0,5"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
    {.name = "SpreadWholeInterval", .env = {{"PRESENCE_SPREAD", "120"}}, .fatal = spreadRange(120)},
    {.name = "SpreadBeyondAShortInterval",
     .env = {{"PRESENCE_STATUS_DELAY", "1"}, {"PRESENCE_SPREAD", "61"}},
     .fatal = spreadRange(60)},
    {.name = "SpreadNegative", .env = {{"PRESENCE_SPREAD", "-1"}}, .fatal = spreadRange(120)},
    {.name = "SpreadWithUnit",
     .env = {{"PRESENCE_SPREAD", "10s"}},
     .fatal = unparsable("PRESENCE_SPREAD", "NUMBER")},
    {.name = "StyleOther", .env = {{"PRESENCE_STYLE", "chat"}}, .fatal = kStyle},
    {.name = "StyleCaseMatters", .env = {{"PRESENCE_STYLE", "Standard"}}, .fatal = kStyle},
    // The four variables are read and checked first.
    {.name = "IntegerSettingsReportedFirst",
     .env = {{"PRESENCE_STATUS_DELAY", "x"}, {"CONNECT_RATE", "x"}},
     .fatal = "variable `PRESENCE_STATUS_DELAY` cannot be parsed to INTEGER"},
    {.name = "RateBeforeSpread",
     .env = {{"CONNECT_RATE", "x"}, {"PRESENCE_SPREAD", "x"}},
     .fatal = unparsable("CONNECT_RATE", "NUMBER")},
};

// The test body is the single TEST_P of StartSettings in settings_test.cpp; this only feeds it
// rows. A row's name becomes part of the test's name, so it must be unique within the table and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(LoadShape, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
