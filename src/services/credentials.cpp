// Reading the credentials file: the whole file is read, checked for well-formed JSON by a
// scanner of our own (which also words the syntax errors), then decoded record by record
// through nlohmann's SAX interface without building a document tree.
//
// Syntax errors name the offending character and what was expected in its place, e.g.
// "invalid character 'x' looking for beginning of value (line 3, column 7)", or read
// "unexpected end of JSON input" when the text stops early. Strings must be well-formed
// UTF-8, and numbers beyond the range of a double are refused. Type mismatches read
// "cannot decode <kind> into field ClientCredentials.<key> of type <type>" for a field, and
// "cannot decode <kind> into value of type ClientCredentials" / "[]ClientCredentials" for
// an array element / the whole file.
#include "services/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace fleet::services {

namespace {

// ---------------------------------------------------------------------------------------
// File access

// Closes the descriptor when the reader leaves, whatever the path; close errors are ignored.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads everything up to end of file. Returns the OS error number on failure.
std::optional<int> readAll(int fd, std::string& data) {
  std::size_t capacity = 64 * 1024;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    capacity = static_cast<std::size_t>(info.st_size) + 1;  // +1: end of file seen at once
  data.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      data.clear();
      return err;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Syntax check

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  // The syntax error of the whole text, if any.
  std::optional<std::string> run() {
    if (!value()) return error_;
    return std::nullopt;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool endOfInput() {
    error_ = std::string(kEndOfInput);
    return false;
  }

  // "invalid character 'c' <context>" for the byte at the current position.
  bool invalid(std::string_view context) {
    if (atEnd()) return endOfInput();
    error_ = fmt::format("invalid {} {}{}", describeAt(pos_), context, where(pos_));
    return false;
  }

  bool fail(std::string message, std::size_t at) {
    error_ = message + where(at);
    return false;
  }

  // How the character at `at` is named in an error: printable ASCII quoted, control
  // characters as escapes, other characters by code point, stray bytes by value.
  std::string describeAt(std::size_t at) const {
    const auto c = static_cast<unsigned char>(text_[at]);
    constexpr std::string_view kEscaped = "'\\\a\b\f\n\r\t\v", kEscapes = "'\\abfnrtv";
    if (const auto e = kEscaped.find(static_cast<char>(c)); e != std::string_view::npos)
      return fmt::format("character '\\{}'", kEscapes[e]);
    if (c >= 0x20 && c < 0x7f) return fmt::format("character '{}'", static_cast<char>(c));
    if (c < 0x80) return fmt::format("character '\\x{:02x}'", c);
    std::size_t length = utf8Length(at);
    if (length == 0) return fmt::format("byte 0x{:02x} (not UTF-8)", c);
    std::uint32_t code = c & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
      code = (code << 6) | (static_cast<unsigned char>(text_[at + i]) & 0x3f);
    return fmt::format("character U+{:04X}", code);
  }

  // Length of the well-formed UTF-8 sequence starting at `at`, or 0.
  std::size_t utf8Length(std::size_t at) const {
    auto byte = [&](std::size_t i) -> int {
      return at + i < text_.size() ? static_cast<unsigned char>(text_[at + i]) : -1;
    };
    auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    const int b0 = byte(0);
    if (in(b0, 0xc2, 0xdf)) return in(byte(1), 0x80, 0xbf) ? 2 : 0;
    if (in(b0, 0xe0, 0xef)) {
      const int lo = b0 == 0xe0 ? 0xa0 : 0x80;
      const int hi = b0 == 0xed ? 0x9f : 0xbf;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) ? 3 : 0;
    }
    if (in(b0, 0xf0, 0xf4)) {
      const int lo = b0 == 0xf0 ? 0x90 : 0x80;
      const int hi = b0 == 0xf4 ? 0x8f : 0xbf;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) && in(byte(3), 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
  }

  // " (line L, column C)", columns counted in characters from 1.
  std::string where(std::size_t at) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xc0) != 0x80) {
        ++column;
      }
    }
    return fmt::format(" (line {}, column {})", line, column);
  }

  // The whole text as one value. Nesting is kept on an explicit stack, so depth costs
  // memory, not call stack.
  bool value() {
    for (;;) {
      // A value starts here.
      skipSpace();
      if (atEnd()) return endOfInput();
      switch (peek()) {
        case '{':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == '}') {
            ++pos_;
            break;
          }
          if (!objectKey()) return false;
          stack_.push_back('{');
          continue;
        case '[':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == ']') {
            ++pos_;
            break;
          }
          stack_.push_back('[');
          continue;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            if (!number()) return false;
            break;
          }
          return invalid("looking for beginning of value");
      }
      // A value ended: close the containers that end with it, then go on with the next
      // element or member, or finish.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (atEnd()) return true;
          return invalid("after top-level value");
        }
        if (atEnd()) return endOfInput();
        const char c = static_cast<char>(peek());
        if (stack_.back() == '[') {
          if (c == ',') {
            ++pos_;
            break;
          }
          if (c != ']') return invalid("after array element");
        } else {
          if (c == ',') {
            ++pos_;
            skipSpace();
            if (!objectKey()) return false;
            break;
          }
          if (c != '}') return invalid("after object key:value pair");
        }
        ++pos_;
        stack_.pop_back();
      }
    }
  }

  // A member's key and its colon; the position is at the key's opening quote.
  bool objectKey() {
    if (atEnd()) return endOfInput();
    if (peek() != '"') return invalid("looking for beginning of object key string");
    if (!string()) return false;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (peek() != ':') return invalid("after object key");
    ++pos_;
    return true;
  }

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; the position is at the first of them.
  bool hex4(int& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return endOfInput();
      const int digit = hexValue(peek());
      if (digit < 0) return invalid("in \\u hexadecimal character escape");
      code = code * 16 + digit;
      ++pos_;
    }
    return true;
  }

  // A string literal; the position is at its opening quote. Strings must be well-formed
  // UTF-8 and a \u escape of a surrogate must be part of a pair.
  bool string() {
    ++pos_;
    for (;;) {
      if (atEnd()) return endOfInput();
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        const std::size_t escape = pos_;
        ++pos_;
        if (atEnd()) return endOfInput();
        const unsigned char e = peek();
        if (e == 'u') {
          ++pos_;
          int code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xdc00 && code <= 0xdfff) return unpaired(escape);
          if (code >= 0xd800 && code <= 0xdbff) {
            if (atEnd()) return endOfInput();
            if (peek() != '\\') return unpaired(escape);
            ++pos_;
            if (atEnd()) return endOfInput();
            if (peek() != 'u') return unpaired(escape);
            ++pos_;
            int low = 0;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return unpaired(escape);
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos)
          return invalid("in string escape code");
        ++pos_;
        continue;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = utf8Length(pos_);
      if (length == 0) return invalid("in string literal");
      pos_ += length;
    }
  }

  bool unpaired(std::size_t escape) {
    return fail(fmt::format("invalid escape {} in string literal: unpaired surrogate",
                            text_.substr(escape, 6)),
                escape);
  }

  bool literal(std::string_view word) {
    ++pos_;  // the first letter chose the literal
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (atEnd()) return endOfInput();
      if (peek() != static_cast<unsigned char>(word[i]))
        return invalid(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      ++pos_;
    }
    return true;
  }

  bool digit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return endOfInput();
      if (!digit()) return invalid("in numeric literal");
    }
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool plain = true;
    if (!atEnd() && peek() == '.') {
      plain = false;
      ++pos_;
      if (atEnd()) return endOfInput();
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      plain = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd()) return endOfInput();
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    // Numbers beyond the range of a double are refused: the decoder cannot hold them, not
    // even to skip them.
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!plain || token.size() > 19) {
      const std::string copy(token);
      if (!std::isfinite(std::strtod(copy.c_str(), nullptr)))
        return fail(fmt::format("number {} is out of range", token), start);
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string stack_;  // '[' or '{' per open container
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// Decoding

enum class Field { None, Jid, Credential, Host, Port, Ping };

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"username", Field::Jid}, {"password", Field::Credential}, {"host", Field::Host},
    {"port", Field::Port},    {"ping", Field::Ping},
};

std::string_view keyOf(Field field) {
  for (const auto& f : kFields)
    if (f.field == field) return f.key;
  return {};
}

bool isText(Field field) {
  return field == Field::Jid || field == Field::Credential || field == Field::Host;
}

// `key` equals `name` (lower-case ASCII) under simple case folding: ASCII letters in
// either case, and the two non-ASCII characters that fold to ASCII letters (U+017F long s
// to 's', U+212A Kelvin sign to 'k').
bool equalsFolded(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != n) return false;
      ++i;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Field fieldFor(std::string_view key) {
  for (const auto& f : kFields)
    if (key == f.key) return f.field;
  for (const auto& f : kFields)
    if (equalsFolded(key, f.key)) return f.field;
  return Field::None;
}

// SAX handler that fills the list in file order. A value that does not fit its place is
// skipped whole (with everything nested in it) and the first such mismatch is kept.
class RecordsDecoder {
 public:
  using json = nlohmann::json;

  std::vector<ClientCredentials> records;
  Error mismatch;
  std::string syntaxError;

  bool null() {
    if (skipping()) return true;
    if (place_ == Place::List) records.emplace_back();
    return true;  // null anywhere else leaves things as they are
  }

  bool boolean(bool) { return scalar("bool"); }

  bool number_integer(json::number_integer_t value) {
    if (skipping()) return true;
    if (place_ == Place::Record && (field_ == Field::Port || field_ == Field::Ping)) {
      integerField() = value;
      return true;
    }
    return scalar(fmt::format("number {}", value));
  }

  bool number_unsigned(json::number_unsigned_t value) {
    if (skipping()) return true;
    if (place_ == Place::Record && (field_ == Field::Port || field_ == Field::Ping) &&
        value <= static_cast<json::number_unsigned_t>(INT64_MAX)) {
      integerField() = static_cast<std::int64_t>(value);
      return true;
    }
    return scalar(fmt::format("number {}", value));
  }

  bool number_float(json::number_float_t, const std::string& raw) {
    if (skipping()) return true;
    return scalar("number " + raw);
  }

  bool string(std::string& value) {
    if (skipping()) return true;
    if (place_ == Place::Record && isText(field_)) {
      textField() = std::move(value);
      return true;
    }
    return scalar("string");
  }

  bool binary(json::binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    if (place_ == Place::List) {
      records.emplace_back();
      place_ = Place::Record;
      field_ = Field::None;
      return true;
    }
    return container("object");
  }

  bool key(std::string& name) {
    if (!skipping()) field_ = fieldFor(name);
    return true;
  }

  bool end_object() {
    if (skipping()) {
      --skip_;
      return true;
    }
    place_ = Place::List;  // only a record's object ends outside a skip
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    if (place_ == Place::Top) {
      place_ = Place::List;
      return true;
    }
    return container("array");
  }

  bool end_array() {
    if (skipping()) {
      --skip_;
      return true;
    }
    place_ = Place::Top;  // only the list's array ends outside a skip
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The syntax check runs first, so this is not expected; keep the reader's text
    // without its exception tag.
    std::string_view text = e.what();
    if (const auto tag = text.find("] "); text.starts_with("[json.exception.") && tag != text.npos)
      text.remove_prefix(tag + 2);
    syntaxError = std::string(text);
    return false;
  }

 private:
  enum class Place { Top, List, Record };

  bool skipping() const { return skip_ > 0; }

  std::int64_t& integerField() {
    auto& record = records.back();
    return field_ == Field::Port ? record.Port : record.Ping;
  }

  std::string& textField() {
    auto& record = records.back();
    if (field_ == Field::Jid) return record.Jid;
    if (field_ == Field::Credential) return record.Credential;
    return record.Host;
  }

  // A scalar that is not taken as it stands.
  bool scalar(const std::string& kind) {
    if (skipping()) return true;
    misplaced(kind);
    return true;
  }

  // An object or array that is not a record or the list: skipped with its contents.
  bool container(const char* kind) {
    misplaced(kind);
    skip_ = 1;
    return true;
  }

  void misplaced(const std::string& kind) {
    switch (place_) {
      case Place::Top:
        note(fmt::format("cannot decode {} into value of type []ClientCredentials", kind));
        break;
      case Place::List:
        records.emplace_back();  // the element stays an empty record
        note(fmt::format("cannot decode {} into value of type ClientCredentials", kind));
        break;
      case Place::Record:
        if (field_ != Field::None)
          note(fmt::format("cannot decode {} into field ClientCredentials.{} of type {}", kind,
                           keyOf(field_), isText(field_) ? "string" : "int64"));
        break;
    }
  }

  void note(std::string text) {
    if (!mismatch) mismatch = Error(std::move(text));
  }

  Place place_ = Place::Top;
  Field field_ = Field::None;
  int skip_ = 0;
};

}  // namespace

std::pair<std::vector<ClientCredentials>, Error> decodeClientConfigs(std::string_view text) {
  if (auto syntax = SyntaxChecker(text).run()) return {{}, Error(std::move(*syntax))};

  RecordsDecoder decoder;
  const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &decoder);
  if (!parsed) return {{}, Error(decoder.syntaxError)};
  return {std::move(decoder.records), std::move(decoder.mismatch)};
}

std::pair<std::vector<ClientCredentials>, Error> getClientConfigsFromFile(
    const std::string& filePath) {
  FileHandle file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {{}, Error("open " + filePath + ": " + systemReason(errno))};

  std::string text;
  if (auto err = readAll(file.get(), text))
    return {{}, Error("read " + filePath + ": " + systemReason(*err))};
  return decodeClientConfigs(text);
}

}  // namespace fleet::services
