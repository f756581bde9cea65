// Error texts in the tool's lower-case style, and the system's reasons for errno values and
// error codes.
#include "common/error.h"

#include <cstring>

namespace fleet {

std::string lowerInitial(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string systemReason(int err) {
  char buffer[256];
  return lowerInitial(::strerror_r(err, buffer, sizeof buffer));
}

std::string systemReason(const std::error_code& ec) {
  return lowerInitial(ec.message());
}

}  // namespace fleet
