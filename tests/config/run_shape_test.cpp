// The run's shape: RECONNECT_BACKOFF, SESSION_LIFETIME, RUN_DURATION and IO_THREADS, as
// Load accepts them and as the program refuses them at start.
#include <gtest/gtest.h>

#include <string>

#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

// One message covers malformed pairs and bad values alike: `5`, `1-`, `1 - 2`, `5-1` and `1-86401`
// all get it, with no separate parse line as RUN_DURATION and IO_THREADS have. Equal ends are
// allowed, so `5-5` is accepted.
const std::string kBackoff =
    "variable `RECONNECT_BACKOFF` must be MIN-MAX, two numbers of seconds with 0 < MIN <= MAX <= "
    "86400, such as 1-60";
// The row that expects this line also sets a backoff, so that the refusal for a missing
// RECONNECT_BACKOFF cannot be reported in its place.
const std::string kLifetimeRange =
    "variable `SESSION_LIFETIME` must be the mean lifetime of a session, a number of seconds "
    "above 0 and at most 86400";
// Fractions of a second count, so 0.5 is accepted, while 0 is refused and does not mean a run
// without end; leaving the variable unset is the way to set no length.
const std::string kRunRange =
    "variable `RUN_DURATION` must be the length of the run, a number of seconds above 0 and at "
    "most 31536000";
// Whole numbers outside the range get this line: 0, -1 and 1025. `2.5` and `x` are not whole
// numbers, so they get the parse line for INTEGER instead.
const std::string kIoThreadsRange =
    "variable `IO_THREADS` must be a whole number of threads from 1 to 1024";

// Unset variables leave 0 in the backoff, lifetime, run length and thread fields. Zero is refused
// as a given value for each of them, so in the configuration it can stand for "not set" without
// being mistaken for a choice. The last row sets two faulty variables and expects the line for
// COMMAND_COUNT, which pins the order of the checks: moving the backoff check ahead of the
// commanders' would fail it. Rows with `program` set also start the real program, which costs far
// more time than Load alone, so only three of them do.
const StartCase kCases[] = {
    {.name = "NothingSetNeverReconnects", .env = {}},
    {.name = "Backoff",
     .env = {{"RECONNECT_BACKOFF", "0.2-1.6"}},
     .reconnectMin = 0.2,
     .reconnectMax = 1.6},
    {.name = "BackoffOfOneValue",
     .env = {{"RECONNECT_BACKOFF", "5-5"}},
     .reconnectMin = 5,
     .reconnectMax = 5},
    {.name = "LifetimeWithBackoffAndARunLength",
     .env = {{"RECONNECT_BACKOFF", "1-60"}, {"SESSION_LIFETIME", "30"}, {"RUN_DURATION", "0.5"}},
     .reconnectMin = 1,
     .reconnectMax = 60,
     .lifetime = 30,
     .runDuration = 0.5},
    {.name = "EmptyIsUnset",
     .env = {{"RECONNECT_BACKOFF", ""},
             {"SESSION_LIFETIME", ""},
             {"RUN_DURATION", ""},
             {"IO_THREADS", ""}}},
    {.name = "OneIoThread",
     .env = {{"IO_THREADS", "1"}},
     .ioThreads = 1,
     .program = Program::Starts},
    {.name = "FourIoThreads", .env = {{"IO_THREADS", "4"}}, .ioThreads = 4},
    {.name = "MostIoThreads", .env = {{"IO_THREADS", "1024"}}, .ioThreads = 1024},

    {.name = "BackoffFromZero", .env = {{"RECONNECT_BACKOFF", "0-5"}}, .fatal = kBackoff},
    {.name = "BackoffBackwards", .env = {{"RECONNECT_BACKOFF", "5-1"}}, .fatal = kBackoff},
    {.name = "BackoffOneNumber", .env = {{"RECONNECT_BACKOFF", "5"}}, .fatal = kBackoff},
    {.name = "BackoffNoMax", .env = {{"RECONNECT_BACKOFF", "1-"}}, .fatal = kBackoff},
    {.name = "BackoffNegative", .env = {{"RECONNECT_BACKOFF", "-1-2"}}, .fatal = kBackoff},
    {.name = "BackoffBlanks", .env = {{"RECONNECT_BACKOFF", "1 - 2"}}, .fatal = kBackoff},
    {.name = "BackoffAboveADay",
     .env = {{"RECONNECT_BACKOFF", "1-86401"}},
     .fatal = kBackoff,
     .program = Program::Refused},
    {.name = "LifetimeWithoutBackoff",
     .env = {{"SESSION_LIFETIME", "5"}},
     .fatal = "variable `SESSION_LIFETIME` needs `RECONNECT_BACKOFF`: units whose sessions close "
              "must be told when to come back"},
    {.name = "LifetimeZero",
     .env = {{"RECONNECT_BACKOFF", "1-2"}, {"SESSION_LIFETIME", "0"}},
     .fatal = kLifetimeRange},
    {.name = "RunZero", .env = {{"RUN_DURATION", "0"}}, .fatal = kRunRange},
    {.name = "RunLetters",
     .env = {{"RUN_DURATION", "five"}},
     .fatal = unparsable("RUN_DURATION", "NUMBER")},
    {.name = "NoIoThreads", .env = {{"IO_THREADS", "0"}}, .fatal = kIoThreadsRange},
    {.name = "NegativeIoThreads", .env = {{"IO_THREADS", "-1"}}, .fatal = kIoThreadsRange},
    {.name = "TooManyIoThreads",
     .env = {{"IO_THREADS", "1025"}},
     .fatal = kIoThreadsRange,
     .program = Program::Refused},
    {.name = "IoThreadsLetters", .env = {{"IO_THREADS", "x"}}, .fatal = unparsable("IO_THREADS")},
    {.name = "IoThreadsFraction",
     .env = {{"IO_THREADS", "2.5"}},
     .fatal = unparsable("IO_THREADS")},
    // Read after the commanders' settings.
    {.name = "AfterTheCommands",
     .env = {{"COMMAND_COUNT", "-1"}, {"RECONNECT_BACKOFF", "x"}},
     .fatal = "variable `COMMAND_COUNT` needs `COMMANDER_CREDENTIALS`, the commanders' accounts"},
};

// The prefix must differ from those of the other StartSettings tables. Row names repeat between
// tables, as EmptyIsUnset does, and only the prefix keeps the full test names apart.
INSTANTIATE_TEST_SUITE_P(RunShape, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
