#pragma once

#include "config/models.h"

namespace fleet::config {

// Reads the four environment variables into AppConfig. Ends the process with a fatal log
// line when an integer variable is malformed or below 1.
void Load();

}  // namespace fleet::config
