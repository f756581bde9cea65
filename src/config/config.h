// The configuration's entry point: Load fills AppConfig from the environment.
#pragma once

#include "config/models.h"

namespace fleet::config {

// Reads the four environment variables, then the settings beyond them (shards, source
// addresses, the load's shape), into AppConfig. Ends the process with a fatal log line when
// an integer or number variable is malformed or out of range, or a setting beyond the four
// is unusable.
void Load();

}  // namespace fleet::config
