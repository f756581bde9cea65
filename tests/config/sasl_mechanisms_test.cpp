// SASL_MECHANISMS: the mechanisms that units may log in with, as Load takes them and as the
// program refuses them at start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace fleet::config {
namespace {

using namespace test_settings;

// The same message answers an unknown name, a name in the wrong case, a repeated name and an empty
// entry. `PLAIN,` is refused for the last reason, since the comma starts a second item with
// nothing in it.
const std::string kList =
    "variable `SASL_MECHANISMS` must be a comma-separated list of SCRAM-SHA-256, SCRAM-SHA-1, "
    "PLAIN and EXTERNAL, each at most once";

// The lists are compared element by element, so the order given must survive. Blanks around a name
// are dropped: ` EXTERNAL , SCRAM-SHA-1` gives two bare names. Unset and empty both leave the
// configuration's list empty; PLAIN is not filled in there.
const StartCase kCases[] = {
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

INSTANTIATE_TEST_SUITE_P(Mechanisms, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fleet::config
