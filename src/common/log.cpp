// The program log: the date and time prefix, whole lines to standard error, and the fatal
// line that ends the process.
#include "common/log.h"

#include <unistd.h>

#include <ctime>

#include "common/output.h"

namespace fleet::log {

std::string formatLine(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n);
  text.append(message);
  if (message.empty() || message.back() != '\n') text.push_back('\n');
  return text;
}

void line(std::string_view message) {
  out::standardError().write(formatLine(message, std::time(nullptr)));
}

void fatal(std::string_view message) {
  line(message);
  out::flushAll();
  ::_exit(1);
}

}  // namespace fleet::log
