// The common module: the program log's line format, wrapped errors, whole writes to a
// memory sink, and the pseudo-random source.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/output.h"
#include "common/random.h"

namespace fleet {
namespace {

TEST(ProgramLog, PrefixIsLocalDateAndTimeAndLineBreakAddedOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string body;
  } cases[] = {
      {"Client credentials length 2", "Client credentials length 2\n"},
      {"already ends\n", "already ends\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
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

TEST(Errors, WrappedErrorPrintsColonBlankAndCause) {
  Error cause("auth failure: not-authorized");
  Error wrapped = Error::wrap(cause);
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(wrapped.wrapped());
  EXPECT_EQ(wrapped.text(), ": auth failure: not-authorized");
  EXPECT_FALSE(Error{});
  Result<int> bad(Error("nope"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

TEST(MemorySink, ConcurrentWritesStayWhole) {
  out::MemorySink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&sink, t] {
      std::string block(100, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) sink.write(block);
    });
  for (auto& th : threads) th.join();
  std::string all = sink.contents();
  ASSERT_EQ(all.size(), 8u * 200 * 100);
  for (std::size_t i = 0; i < all.size(); i += 100)
    EXPECT_EQ(all.substr(i, 100), std::string(100, all[i])) << "write split at " << i;
}

TEST(RandomSource, DrawsStayBelowBoundAndCoverIt) {
  random::seedFromClock();
  std::vector<int> seen(10);
  for (int i = 0; i < 2000; ++i) {
    auto v = random::below(10);
    ASSERT_LT(v, 10u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 100);
  EXPECT_EQ(random::below(1), 0u);
}

}  // namespace
}  // namespace fleet
