#include "config/helpers.h"

#include <charconv>
#include <cstdlib>

#include "common/log.h"

namespace fleet::config {

std::string getEnv(const std::string& key, const std::string& defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (char c : text) {
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::int64_t getEnvInt(const std::string& key, std::int64_t defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  auto parsed = parseInteger(value);
  if (!parsed) log::fatalf("variable `{}` cannot be parsed to INTEGER", key);
  return *parsed;
}

}  // namespace fleet::config
