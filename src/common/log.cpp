// The program log: the date and time prefix, whole lines to standard error, and the fatal
// line that ends the process.
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/output.h"
#include "common/text.h"

namespace fleet::log {

namespace {

std::size_t formatPrefix(char (&prefix)[32], std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
}

// The message and its line break. Control characters within it (text from outside, a user
// name or a server's message, may hold any) are written visibly escaped, as \n, \r, \t or
// \xHH, so that no text can break a line or forge one; every other byte stays.
void appendMessage(std::string& text, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const auto first = std::find_if(message.begin(), message.end(), isControl);
  if (first == message.end()) {
    text.append(message);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    text.append(message.begin(), first);
    for (auto it = first; it != message.end(); ++it) {
      const auto byte = static_cast<unsigned char>(*it);
      if (!isControl(*it)) {
        text.push_back(*it);
      } else if (byte == '\n') {
        text.append("\\n");
      } else if (byte == '\r') {
        text.append("\\r");
      } else if (byte == '\t') {
        text.append("\\t");
      } else {
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        text.append(escaped, sizeof escaped);
      }
    }
  }
  text.push_back('\n');
}

}  // namespace

std::string formatLine(std::string_view message, std::time_t when) {
  char prefix[32];
  const std::size_t n = formatPrefix(prefix, when);
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n);
  appendMessage(text, message);
  return text;
}

void LineBatch::add(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  if (now != prefixTime_) {
    char prefix[32];
    prefix_.assign(prefix, formatPrefix(prefix, now));
    prefixTime_ = now;
  }
  lines_.append(prefix_);
  appendMessage(lines_, message);
}

void LineBatch::flush() {
  if (!lines_.empty()) (sink_ ? *sink_ : out::standardError()).write(lines_);
  lines_.clear();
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
