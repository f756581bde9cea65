// The usage text of `fleetload --help`, built from one table of the environment settings.
// The man page (docs/fleetload.1) and the README list the same settings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fleet::config {

struct Setting {
  std::string_view name;
  std::string_view defaultValue;  // as the user would write it, or how "unset" behaves
  std::string_view meaning;
};

// Every environment setting, in the order Load reads them. A new setting gets its row here.
std::span<const Setting> settingsTable();

// The text that --help prints.
std::string usageText();

// "fleetload VERSION".
std::string versionText();

// The first of the arguments that is --help / -h or --version prints its text on standard
// output and gives the exit status (0). Every other argument is ignored: with none of
// those, nullopt, and the program runs as usual.
std::optional<int> handleArguments(int argc, const char* const* argv);

}  // namespace fleet::config
