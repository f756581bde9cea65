// JID splitting and refusal, and the default port rule for server addresses.
#include <gtest/gtest.h>

#include <string>

#include "session/session.h"

namespace fleet::session {
namespace {

// Runs a table of JIDs through parseJid and a table of server addresses through applyPortRule and
// compares the results exactly. A JID row with ok false states only that parsing yields nothing,
// so its empty parts are not compared. An address row gives the input and the whole expected text,
// brackets included.
TEST(JidRules, SplitsAndRefuses) {
  // Some literals are split after an escape because the b that follows is a hex digit and would be
  // read as part of the escape.
  struct Case {
    std::string jid;
    bool ok;
    std::string local, domain, resource;
  } cases[] = {
      {"unit1@localhost", true, "unit1", "localhost", ""},
      {"unit1@localhost/desk/2", true, "unit1", "localhost", "desk/2"},
      {"localhost", true, "", "localhost", ""},
      {"caf\xc3\xa9@example.org", true, "caf\xc3\xa9", "example.org", ""},
      {"", false, "", "", ""},
      {"@localhost", false, "", "", ""},
      {"unit1@", false, "", "", ""},
      {"unit1@/res", false, "", "", ""},
      {"a\"b@localhost", false, "", "", ""},
      {"a:b@localhost", false, "", "", ""},
      {"a<b@localhost", false, "", "", ""},
      {"a/b@localhost", false, "", "", ""},
      {"a\xc2\xa0"
       "b@localhost",
       false, "", "", ""},  // no-break space
      {"unit1@local\thost", false, "", "", ""},
      {"unit1@a@b", false, "", "", ""},
      // Parts that are not well-formed UTF-8: a stray byte, a sequence cut short, an
      // overlong '/', an encoded surrogate.
      {"a\xff"
       "b@localhost",
       false, "", "", ""},
      {"unit1@local\xc3", false, "", "", ""},
      {"a\xc0\xaf"
       "b@localhost",
       false, "", "", ""},
      {"unit1@\xed\xa0\x80"
       "host",
       false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseJid(c.jid);
    // Has to stop the test on a mismatch: the comparisons below dereference the result, which
    // holds nothing for a refused JID.
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.jid;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->local, c.local) << c.jid;
    EXPECT_EQ(parsed->domain, c.domain) << c.jid;
    EXPECT_EQ(parsed->resource, c.resource) << c.jid;
  }
}

TEST(PortRule, AddsTheDefaultPortWhereTheAddressHasNone) {
  // Without brackets, several colons make the whole text an IPv6 address: ::1:5223 is not split
  // into ::1 and a port but becomes [::1:5223]:5222.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:5223", "localhost:5223"},
      {"localhost", "localhost:5222"},
      {"10.0.0.1:1", "10.0.0.1:1"},
      {"::1", "[::1]:5222"},
      {"::1:5223", "[::1:5223]:5222"},
      {"[::1]", "[::1]:5222"},
      {"[::1]:5223", "[::1]:5223"},
      {"[abc", "[abc:5222"},
      {"[a:b", "[a:b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(applyPortRule(in), out) << in;
}

}  // namespace
}  // namespace fleet::session
