// The settings for bigger fleets: shard count and index (explicit, or from a cluster
// engine's variables) and the source addresses, accepted or refused at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/scale.h"
#include "settings_fixture.h"

namespace fleet::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace test_settings;

// The message names the variable that the count was taken from, so a bad count from Slurm is
// reported as SLURM_ARRAY_TASK_COUNT and not as SHARD_COUNT. The upper limit is the largest signed
// 64-bit integer, the type that holds the count.
std::string countRange(const std::string& variable) {
  return "variable `" + variable + "` must be a whole number from 1 to 9223372036854775807";
}
// `last` is the shard count less one, because indexes start at 0. With 2 shards an index of 2 is
// refused with "from 0 to 1".
std::string indexRange(const std::string& variable, int last) {
  return "variable `" + variable + "` must be a whole number from 0 to " + std::to_string(last);
}
// The details are worded as the errors of parseSourceAddresses, which the SourceAddressList test
// below checks without this opening.
std::string badList(const std::string& detail) {
  return "variable `SOURCE_ADDRESSES` must list IP addresses or ranges FIRST-LAST, separated by "
         "commas: " +
         detail;
}

// The count and the index are chosen separately. SHARD_COUNT goes before SLURM_ARRAY_TASK_COUNT,
// and SHARD_INDEX before SLURM_ARRAY_TASK_ID before JOB_COMPLETION_INDEX. So SHARD_COUNT=6 joins
// Slurm's index 5 even though Slurm's own count is 3. A variable that is passed over is not
// parsed, which is why `many` does no harm beside explicit settings. A count without an index, or
// an index without a count, is refused and gets no default. A count of 0 in the configuration
// means no sharding, which differs from the 1 of a single shard.
const StartCase kCases[] = {
    {.name = "NothingSetIsUnsharded", .env = {}},
    {.name = "EmptyIsUnset",
     .env = {{"SHARD_COUNT", ""}, {"SHARD_INDEX", ""}, {"SOURCE_ADDRESSES", ""}}},
    {.name = "Explicit",
     .env = {{"SHARD_COUNT", "3"}, {"SHARD_INDEX", "1"}},
     .shardCount = 3,
     .shardIndex = 1},
    {.name = "ExplicitSignAndZeros",
     .env = {{"SHARD_COUNT", "+03"}, {"SHARD_INDEX", "002"}},
     .shardCount = 3,
     .shardIndex = 2},
    {.name = "OneShardOfOne", .env = {{"SHARD_COUNT", "1"}, {"SHARD_INDEX", "0"}}, .shardCount = 1},
    {.name = "SlurmArray",
     .env = {{"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_ID", "3"}},
     .shardCount = 4,
     .shardIndex = 3},
    {.name = "KubernetesIndexWithCount",
     .env = {{"SHARD_COUNT", "5"}, {"JOB_COMPLETION_INDEX", "2"}},
     .shardCount = 5,
     .shardIndex = 2},
    {.name = "ExplicitWinsOverEngines",
     .env = {{"SHARD_COUNT", "2"},
             {"SHARD_INDEX", "1"},
             {"SLURM_ARRAY_TASK_COUNT", "9"},
             {"SLURM_ARRAY_TASK_ID", "7"},
             {"JOB_COMPLETION_INDEX", "8"}},
     .shardCount = 2,
     .shardIndex = 1},
    {.name = "ExplicitWinsAndEngineValuesAreNotParsed",
     .env = {{"SHARD_COUNT", "2"},
             {"SHARD_INDEX", "0"},
             {"SLURM_ARRAY_TASK_COUNT", "many"},
             {"JOB_COMPLETION_INDEX", "first"}},
     .shardCount = 2},
    {.name = "ExplicitCountWithSlurmIndex",
     .env = {{"SHARD_COUNT", "6"}, {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_ID", "5"}},
     .shardCount = 6,
     .shardIndex = 5},
    {.name = "SlurmIndexBeforeKubernetes",
     .env = {{"SLURM_ARRAY_TASK_COUNT", "3"},
             {"SLURM_ARRAY_TASK_ID", "1"},
             {"JOB_COMPLETION_INDEX", "2"}},
     .shardCount = 3,
     .shardIndex = 1},
    {.name = "SourceAddressRangeAndSingle",
     .env = {{"SOURCE_ADDRESSES", "127.0.0.2-127.0.0.4, 127.0.0.9"}},
     .sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9"}},

    {.name = "CountMalformed", .env = {{"SHARD_COUNT", "3x"}}, .fatal = unparsable("SHARD_COUNT")},
    {.name = "IndexMalformed",
     .env = {{"SHARD_COUNT", "3"}, {"SHARD_INDEX", " 1"}},
     .fatal = unparsable("SHARD_INDEX")},
    {.name = "SlurmIdMalformed",
     .env = {{"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_ID", "1.0"}},
     .fatal = unparsable("SLURM_ARRAY_TASK_ID")},
    {.name = "KubernetesIndexMalformed",
     .env = {{"SHARD_COUNT", "3"}, {"JOB_COMPLETION_INDEX", "0x1"}},
     .fatal = unparsable("JOB_COMPLETION_INDEX")},
    {.name = "PresenceNamedBeforeShards",
     .env = {{"PRESENCE_STATUS_DELAY", "two"}, {"SHARD_COUNT", "three"}},
     .fatal = unparsable("PRESENCE_STATUS_DELAY")},
    {.name = "CountZero",
     .env = {{"SHARD_COUNT", "0"}, {"SHARD_INDEX", "0"}},
     .fatal = countRange("SHARD_COUNT")},
    {.name = "CountNegative",
     .env = {{"SHARD_COUNT", "-2"}, {"SHARD_INDEX", "0"}},
     .fatal = countRange("SHARD_COUNT")},
    {.name = "SlurmCountZero",
     .env = {{"SLURM_ARRAY_TASK_COUNT", "0"}, {"SLURM_ARRAY_TASK_ID", "0"}},
     .fatal = countRange("SLURM_ARRAY_TASK_COUNT")},
    {.name = "IndexNegative",
     .env = {{"SHARD_COUNT", "2"}, {"SHARD_INDEX", "-1"}},
     .fatal = indexRange("SHARD_INDEX", 1)},
    {.name = "IndexEqualsCount",
     .env = {{"SHARD_COUNT", "2"}, {"SHARD_INDEX", "2"}},
     .fatal = indexRange("SHARD_INDEX", 1)},
    // An array numbered from 1 (--array=1-3) ends at the count: refused, not wrapped.
    {.name = "SlurmArrayFromOne",
     .env = {{"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_ID", "3"}},
     .fatal = indexRange("SLURM_ARRAY_TASK_ID", 2)},
    {.name = "CountWithoutIndex",
     .env = {{"SHARD_COUNT", "3"}},
     .fatal = "variable `SHARD_INDEX` must be set when `SHARD_COUNT` is"},
    {.name = "KubernetesIndexWithoutCount",
     .env = {{"JOB_COMPLETION_INDEX", "0"}},
     .fatal = "variable `SHARD_COUNT` must be set when `JOB_COMPLETION_INDEX` is"},
    {.name = "SourceNotLocal",
     .env = {{"SOURCE_ADDRESSES", "127.0.0.2,192.0.2.1"}},
     .fatal = "variable `SOURCE_ADDRESSES` must name addresses of this host: cannot bind "
              "192.0.2.1: cannot assign requested address",
     .program = Program::Refused},
    {.name = "SourceHostName",
     .env = {{"SOURCE_ADDRESSES", "localhost"}},
     .fatal = badList("`localhost` is not an IP address")},
    {.name = "SourceBackwardsRange",
     .env = {{"SOURCE_ADDRESSES", "127.0.0.4-127.0.0.2"}},
     .fatal = badList("range `127.0.0.4-127.0.0.2` runs backwards")},
};

// The prefix also names the folder group in which the SourceNotLocal row runs the program.
INSTANTIATE_TEST_SUITE_P(Scale, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// One text for parseSourceAddresses, with either the addresses it expands to or the error it
// gives.
struct ListCase {
  const char* text;
  std::vector<std::string> addresses;  // empty: refused
  // This field picks the branch in the test: when it is not empty, the text must be refused with
  // exactly this error.
  std::string error = {};
};

TEST(SourceAddressList, ExpandsRangesInOrderOrNamesTheFault) {
  const ListCase cases[] = {
      {"127.0.0.2", {"127.0.0.2"}},
      {" 127.0.0.2 ,127.0.0.3\t", {"127.0.0.2", "127.0.0.3"}},
      {"127.0.0.3-127.0.0.3", {"127.0.0.3"}},
      // A range carries across bytes, and a later item may repeat an earlier address.
      {"127.0.0.254-127.0.1.1,127.0.0.255",
       {"127.0.0.254", "127.0.0.255", "127.0.1.0", "127.0.1.1", "127.0.0.255"}},
      {"::1", {"::1"}},
      {"fd00::ffff-fd00::1:1", {"fd00::ffff", "fd00::1:0", "fd00::1:1"}},
      {"0:0:0:0:0:0:0:1", {"::1"}},
      {"127.0.0.1-127.0.255.255", std::vector<std::string>(65535)},
      {"127.0.0.1,,127.0.0.2", {}, "an item is empty"},
      {"127.0.0.1,", {}, "an item is empty"},
      {"127.0.0.256", {}, "`127.0.0.256` is not an IP address"},
      {"127.0.0.2-", {}, "`` is not an IP address"},
      {"127.0.0.1/8", {}, "`127.0.0.1/8` is not an IP address"},
      {"127.0.0.1-::1", {}, "range `127.0.0.1-::1` mixes IPv4 and IPv6"},
      {"::2-::1", {}, "range `::2-::1` runs backwards"},
      {"127.0.0.0-127.1.0.0", {}, "the list holds more than 65536 addresses"},
      {"10.0.0.0-10.0.255.255,10.1.0.0", {}, "the list holds more than 65536 addresses"},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure message, since all rows share the same assertions. An
    // ASSERT that fails ends the test, and the rows after it are not tried.
    SCOPED_TRACE(c.text);
    auto parsed = parseSourceAddresses(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The large row's expected vector is 65535 empty strings that serve only for their number, so
    // comparing elements would fail. The threshold of 100 merely has to lie between that row and
    // the small ones, which expect at most five addresses.
    if (c.addresses.size() > 100) {
      // The large range: its size and both ends.
      ASSERT_EQ(parsed->size(), c.addresses.size());
      EXPECT_EQ(parsed->front(), "127.0.0.1");
      EXPECT_EQ(parsed->back(), "127.0.255.255");
      continue;
    }
    EXPECT_EQ(parsed.value(), c.addresses);
  }
}

// checkBindable returns an error object that is true when binding failed, so EXPECT_FALSE here
// means that the address can be used.
TEST(SourceAddressList, OnlyAddressesOfThisHostCanBeBound) {
  EXPECT_FALSE(checkBindable("127.0.0.1"));
  EXPECT_FALSE(checkBindable("127.0.0.77"));  // all of 127/8 is on the loopback device
  // This line needs a host with IPv6 enabled on its loopback device.
  EXPECT_FALSE(checkBindable("::1"));
  EXPECT_EQ(checkBindable("192.0.2.1").text(), "cannot assign requested address");
  EXPECT_EQ(checkBindable("2001:db8::1").text(), "cannot assign requested address");
}

}  // namespace
}  // namespace fleet::config
