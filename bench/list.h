// The comma-separated lists of the benchmark programs' options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The items of "a,b,c", empty items dropped.
inline std::vector<std::string> splitList(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace bench
