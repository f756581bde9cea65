// Errors as values: an Error is either empty (no error) or carries the text that the
// user sees. A wrapped error prints as ": " followed by its cause's text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace fleet {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // An error that wraps `cause`: it has no text of its own and prints as ": " + cause.
  static Error wrap(const Error& cause) {
    Error e(": " + cause.text());
    e.wrapped_ = true;
    return e;
  }

  explicit operator bool() const noexcept { return set_; }
  const std::string& text() const noexcept { return text_; }
  bool wrapped() const noexcept { return wrapped_; }

 private:
  std::string text_;
  bool set_ = false;
  bool wrapped_ = false;
};

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// A system's reason text in the lower-case style of the tool's failure texts: "Connection
// refused" becomes "connection refused"; a leading acronym stays as it is.
std::string lowerInitial(std::string text);

// The operating system's reason for errno value `err`, through lowerInitial.
std::string systemReason(int err);
// The same for an error code (asio's errors among them).
std::string systemReason(const std::error_code& ec);

}  // namespace fleet
