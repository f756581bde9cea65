// Environment access for Load: the only reads of the environment in the program.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace fleet::config {

// The variable's value, or nullopt when it is unset or empty: the one read of the
// environment, which the helpers below go through.
std::optional<std::string> envValue(const std::string& key);

// The variable's value, or `defaultValue` when it is unset or empty.
std::string getEnv(const std::string& key, const std::string& defaultValue);

// The variable's integer value, or `defaultValue` when it is unset or empty. Fails with
// "variable `KEY` cannot be parsed to INTEGER" when the value is not one by parseInteger's
// strict syntax (common/text.h).
Result<std::int64_t> getEnvInt(const std::string& key, std::int64_t defaultValue);

// The variable's value as a decimal number, or nullopt when it is unset or empty. Fails with
// "variable `KEY` cannot be parsed to NUMBER" when the value is malformed.
Result<std::optional<double>> getEnvNumber(const std::string& key);

// A setting refused: the error whose text is the fatal line's message.
template <class... Args>
Error refused(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Decimal syntax with an optional fraction: an optional sign, one or more digits, and
// optionally a point followed by one or more digits; nothing else (no blanks, exponent,
// "inf" or "nan").
std::optional<double> parseNumber(std::string_view text);

}  // namespace fleet::config
