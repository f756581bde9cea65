// The program log's line format: the local date and time prefix, the line break added only
// where the message lacks one, and control characters escaped.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "common/log.h"
#include "common/output.h"

namespace fleet {
namespace {

TEST(ProgramLog, PrefixIsLocalDateAndTimeAndLineBreakAddedOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string body;
  } cases[] = {
      {"Client credentials length 2", "Client credentials length 2\n"},
      {"already ends\n", "already ends\n"},
      {"", "\n"},
      // Control characters within a message are escaped, so that a line stays one line;
      // every other byte, UTF-8 and backslashes among them, stays as it is.
      {"two\nlines", "two\\nlines\n"},
      {"forged\n2026/01/01 00:00:00 line\n", "forged\\n2026/01/01 00:00:00 line\n"},
      {"a\rb\tc", "a\\rb\\tc\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m\n"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f\n"},
      {"caf\xc3\xa9 \\n \xff", "caf\xc3\xa9 \\n \xff\n"},
  };
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    std::string text = log::formatLine(c.message, std::time(nullptr));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, prefix)) << text;
    EXPECT_EQ(text.substr(m.length()), c.body);
  }
  // A fixed instant in local time, so the fields are placed right.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  when.tm_isdst = -1;
  EXPECT_EQ(log::formatLine("x", std::mktime(&when)), "2026/01/02 03:04:05 x\n");
}

// A batch of lines is one entry holding each line exactly as `line` writes it, in order.
TEST(ProgramLog, ABatchWritesItsLinesInOneEntryAsSingleLinesWouldBe) {
  const std::string messages[] = {"<a@x> sent online status", "ends\n", "", "<b@x> sent"};
  out::MemorySink sink;
  const std::time_t before = std::time(nullptr);
  {
    log::LineBatch batch(&sink);
    for (const auto& m : messages) batch.add(m);
    EXPECT_EQ(sink.writes(), 0u);  // nothing before the batch ends
  }
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(sink.writes(), 1u);
  const std::string text = sink.contents();
  std::size_t at = 0;
  for (const auto& m : messages) {
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
      const std::string line = log::formatLine(m, t);
      matched = text.compare(at, line.size(), line) == 0;
      if (matched) at += line.size();
    }
    EXPECT_TRUE(matched) << m << " in:\n" << text;
  }
  EXPECT_EQ(at, text.size());
}

}  // namespace
}  // namespace fleet
