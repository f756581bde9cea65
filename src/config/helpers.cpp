// Environment access for Load: text values, and integers and numbers by their strict
// decimal syntax, with the text of the fatal line for a malformed value.
#include "config/helpers.h"

#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace fleet::config {

std::optional<std::string> envValue(const std::string& key) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string getEnv(const std::string& key, const std::string& defaultValue) {
  return envValue(key).value_or(defaultValue);
}

std::optional<double> parseNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const auto point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
  auto isDigits = [](std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!isDigits(whole) || !isDigits(fraction)) return std::nullopt;
  // from_chars takes no leading "+"; the syntax is settled above, so only the range is left.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::optional<double>> getEnvNumber(const std::string& key) {
  const auto value = envValue(key);
  if (!value) return std::optional<double>();
  auto parsed = parseNumber(*value);
  if (!parsed) return Error("variable `" + key + "` cannot be parsed to NUMBER");
  return parsed;
}

Result<std::int64_t> getEnvInt(const std::string& key, std::int64_t defaultValue) {
  const auto value = envValue(key);
  if (!value) return defaultValue;
  auto parsed = parseInteger(*value);
  if (!parsed) return Error("variable `" + key + "` cannot be parsed to INTEGER");
  return *parsed;
}

}  // namespace fleet::config
