// The program log: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ", a line break added when the message lacks one. Control
// characters within a message are written escaped (\n, \r, \t, \xHH), so that a line is
// always one line.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace fleet::out {
class Sink;
}

namespace fleet::log {

void line(std::string_view message);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The text of one log line as `line` writes it, for the given local time.
std::string formatLine(std::string_view message, std::time_t when);

// Lines gathered by one handler and written in one entry when flushed (or at the end of the
// batch): each line as `line` would have written it at the time of its add, in order. The
// lines go to standard error, or to `sink` when given.
class LineBatch {
 public:
  explicit LineBatch(out::Sink* sink = nullptr) : sink_(sink) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch() { flush(); }

  void add(std::string_view message);
  void flush();
  std::size_t bytes() const { return lines_.size(); }

 private:
  out::Sink* sink_;
  std::string lines_;
  std::time_t prefixTime_ = -1;
  std::string prefix_;  // the date and time of prefixTime_, as a line starts with it
};

}  // namespace fleet::log
