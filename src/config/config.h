// The configuration's entry point: Load makes the configuration from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/models.h"

namespace fleet::config {

// Reads the four environment variables, then the settings beyond them (shards, source
// addresses, the load's shape), into one configuration. Fails, with the message of the
// fatal line that main then writes, when an integer or number variable is malformed or out
// of range, or a setting beyond the four is unusable; the first such setting in the order
// of reading is the one named.
Result<Config> Load();

// SASL_MECHANISMS's value: names from SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and EXTERNAL, each at
// most once, separated by commas (blanks around a name allowed), in order of preference.
Result<std::vector<std::string>> parseSaslMechanisms(std::string_view list);

}  // namespace fleet::config
