// Small text helpers that several modules share: UTF-8 sequences, decimal integers with the
// strict syntax of the settings, control characters, trimming, and the marker shown in place
// of a password.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fleet {

// An ASCII control character: below U+0020, or DEL.
constexpr bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

constexpr bool holdsControl(std::string_view text) {
  for (char c : text)
    if (isControl(c)) return true;
  return false;
}

// The text without the characters of `chars` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Shown in the program log and the traffic log wherever a password would stand.
inline constexpr std::string_view kRedactionMarker = "[redacted]";

// One character decoded from the front of a text: `length` bytes, 0 when the text is empty
// or does not start with a well-formed UTF-8 sequence (a stray or bad lead byte, a sequence
// cut short, an overlong form, a surrogate, a value above U+10FFFF).
struct Utf8Char {
  std::size_t length = 0;
  char32_t code = 0;
};

constexpr Utf8Char decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {1, b0};
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below
    if (b0 == 0xED) hi = 0x9F;  // surrogates above
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return {};
  }
  if (s.size() < length || at(1) < lo || at(1) > hi) return {};
  char32_t code = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (at(i) & 0x3F);
  }
  return {length, code};
}

// A decimal integer: an optional sign ('+' or '-'), one or more digits and nothing else,
// within the signed 64-bit range.
inline std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace fleet
