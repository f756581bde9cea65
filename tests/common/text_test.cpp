// The shared text helpers: UTF-8 decoding at the edges of well-formedness, and the strict
// decimal syntax that the settings and the stanza decoder use.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fleet {
namespace {

// The cases sit on both sides of each limit. E0 A0 80 is U+0800, the first to need three bytes,
// while E0 9F BF would be U+07FF in one byte too many. ED 9F BF is U+D7FF, and one step further,
// ED A0 80, begins the surrogates. F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be U+110000.
TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    // A std::string and not a C string, so that the case holding a NUL keeps its one byte and
    // differs from the empty text.
    std::string text;
    std::size_t length;  // 0: refused
    char32_t code;
  } cases[] = {
      {"", 0, 0},
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9tail", 2, 0xe9},  // only the first character is taken
      // Refused: stray continuation, bad leads, overlong forms, surrogates, beyond
      // U+10FFFF, cut short, a continuation byte missing.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3(", 0, 0},
      {"\xe2(\xac", 0, 0},
      {"\xe2\x82(", 0, 0},
      {"\xf0\x9f\x98(", 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decodeUtf8(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    // For refused input only the length of 0 is checked; the code is left open.
    if (c.length != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(got.code), static_cast<std::uint32_t>(c.code))
          << testing::PrintToString(c.text);
    }
  }
}

// The negative side reaches one further than the positive: -9223372036854775808 is accepted though
// its magnitude alone would overflow. Blanks are refused at either end, and the whole text must be
// used up. The last case passes its length explicitly, since a parser that stopped at the NUL
// would wrongly accept it as 1.
TEST(Integer, StrictDecimalSyntaxWithinInt64) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parseInteger(text), value) << testing::PrintToString(text);
}

// The second argument is a set of characters, not a sequence: "\r\n" goes from the front and "\n"
// from the back with the same set. Text made up only of such characters becomes empty.
TEST(Trim, TakesTheGivenCharactersOffBothEndsOnly) {
  struct Case {
    std::string_view text, chars, trimmed;
  } cases[] = {
      {" \tPLAIN \t", " \t", "PLAIN"},
      {" \tPLAIN\t", " ", "\tPLAIN\t"},  // a tab stays when only blanks go
      {"a b", " ", "a b"},               // inside stays
      {"   ", " ", ""},
      {"", " ", ""},
      {"\r\n<x/>\n", " \t\r\n", "<x/>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim(c.text, c.chars), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace fleet
