// SASL_MECHANISMS: the mechanisms that units may log in with, as Load takes them and as the
// program refuses them at start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

struct MechanismsCase {
  const char* name;
  std::map<std::string, std::string> env;  // the other variables are unset
  std::vector<std::string> mechanisms = {};
  std::string fatal = {};  // the fatal line's message, when refused
};

void PrintTo(const MechanismsCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kList =
    "variable `SASL_MECHANISMS` must be a comma-separated list of SCRAM-SHA-256, SCRAM-SHA-1, "
    "PLAIN and EXTERNAL, each at most once";

const MechanismsCase kCases[] = {
    {.name = "UnsetIsPlainAlone", .env = {}},
    {.name = "EmptyIsUnset", .env = {{"SASL_MECHANISMS", ""}}},
    {.name = "InTheOrderGiven",
     .env = {{"SASL_MECHANISMS", "SCRAM-SHA-256,SCRAM-SHA-1,PLAIN"}},
     .mechanisms = {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"}},
    {.name = "BlanksAroundNames",
     .env = {{"SASL_MECHANISMS", " EXTERNAL , SCRAM-SHA-1"}},
     .mechanisms = {"EXTERNAL", "SCRAM-SHA-1"}},
    {.name = "CaseMatters", .env = {{"SASL_MECHANISMS", "scram-sha-1"}}, .fatal = kList},
    {.name = "Unknown", .env = {{"SASL_MECHANISMS", "PLAIN,DIGEST-MD5"}}, .fatal = kList},
    {.name = "Twice", .env = {{"SASL_MECHANISMS", "PLAIN,PLAIN"}}, .fatal = kList},
    {.name = "EmptyEntry", .env = {{"SASL_MECHANISMS", "PLAIN,,SCRAM-SHA-1"}}, .fatal = kList},
    {.name = "TrailingComma", .env = {{"SASL_MECHANISMS", "PLAIN,"}}, .fatal = kList},
    {.name = "ChannelBinding", .env = {{"SASL_MECHANISMS", "SCRAM-SHA-1-PLUS"}}, .fatal = kList},
};

using MechanismsSettings = SettingsTable<MechanismsCase>;

TEST_P(MechanismsSettings, AcceptedOrRefusedAtStart) {
  const MechanismsCase& c = GetParam();
  if (c.fatal.empty()) {
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    AppConfig = {};
    AppConfig.Extensions.SaslMechanisms = {"stale"};
    Load();
    EXPECT_EQ(AppConfig.Extensions.SaslMechanisms, c.mechanisms);
    return;
  }
  expectRefused("sasl-mechanisms", c.name, c.env, c.fatal);
}

INSTANTIATE_TEST_SUITE_P(Cases, MechanismsSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
