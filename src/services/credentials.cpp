// Reading the credentials file: the whole file is read, then parsed and decoded record by
// record in one pass through nlohmann's SAX interface, without building a document tree.
// The reader keeps nesting on a stack of its own, so depth costs memory, not call stack.
//
// Syntax errors are nlohmann's texts with the place appended, e.g. "syntax error while
// parsing value - unexpected ']'; expected '[', '{', or a literal (line 1, column 4)"; an
// empty file, or one of white space only, reads "unexpected end of JSON input". Strings
// must be well-formed UTF-8 with paired surrogate escapes, and numbers beyond the range of
// a double are refused. Type mismatches read
// "cannot decode <kind> into field ClientCredentials.<key> of type <type>" for a field, and
// "cannot decode <kind> into value of type ClientCredentials" / "[]ClientCredentials" for
// an array element / the whole file.
#include "services/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"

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
// Syntax errors

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The character that starts at `at`, as a syntax error shows it: control characters as
// "<U+0009>" (as nlohmann writes them), a byte that starts no UTF-8 character as "<0xFF>",
// anything else as itself.
std::string shownCharacter(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7f) return fmt::format("<U+{:04X}>", c);
  const std::size_t length = decodeUtf8(text.substr(at)).length;
  if (length == 0) return fmt::format("<0x{:02X}>", c);
  return std::string(text.substr(at, length));
}

// " (line L, column C)" for the byte at `at` (the end of the text when `at` is past it);
// columns count characters from 1.
std::string where(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xc0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" (line {}, column {})", line, column);
}

// nlohmann's syntax error in the form "reason (line L, column C)". `read` is the count of
// bytes the reader had taken when it failed, the offending one last, and `token` the text it
// shows after "last read:". That text runs back to the start of the token (a whole string
// literal, so perhaps a password), so only the offending character is kept of it, and
// nothing at the end of the input.
std::string syntaxError(std::string_view text, std::size_t read, const std::string& token,
                        std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 4: reason" or
  // "[json.exception.out_of_range.406] reason"
  if (const auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != what.npos)
    what.remove_prefix(tag + 2);
  if (what.starts_with("parse error"))
    if (const auto colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
  std::string reason(what);

  const std::size_t at = read > 0 ? read - 1 : 0;
  constexpr std::string_view kLastRead = "; last read: '";
  if (const auto found = reason.find(kLastRead); found != std::string::npos) {
    const std::string shown =
        at < text.size() ? std::string(kLastRead) + shownCharacter(text, at) + "'" : "";
    const std::string quoted = std::string(kLastRead) + token + "'";
    if (reason.compare(found, quoted.size(), quoted) == 0)
      reason.replace(found, quoted.size(), shown);
    else
      reason = reason.substr(0, found) + shown;  // never more of the text than that
  }
  // The reader takes a NUL byte for the end of the input; it is a character that JSON does
  // not allow anywhere.
  constexpr std::string_view kEnd = "unexpected end of input";
  if (at < text.size() && text[at] == '\0')
    if (const auto found = reason.find(kEnd); found != std::string::npos)
      reason.replace(found, kEnd.size(), "unexpected NUL byte");
  return reason + where(text, at);
}

// ---------------------------------------------------------------------------------------
// Decoding

enum class Field { None, Jid, Credential, Host, Port, Ping, Certificate, Key };

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"username", Field::Jid}, {"password", Field::Credential}, {"host", Field::Host},
    {"port", Field::Port},    {"ping", Field::Ping},           {"certificate", Field::Certificate},
    {"key", Field::Key},
};

std::string_view keyOf(Field field) {
  for (const auto& f : kFields)
    if (f.field == field) return f.key;
  return {};
}

bool isText(Field field) {
  return field == Field::Jid || field == Field::Credential || field == Field::Host ||
         field == Field::Certificate || field == Field::Key;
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

  explicit RecordsDecoder(std::string_view text) : text_(text) {}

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

  bool parse_error(std::size_t read, const std::string& token,
                   const nlohmann::detail::exception& e) {
    syntaxError = services::syntaxError(text_, read, token, e.what());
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
    if (field_ == Field::Certificate) return record.Certificate;
    if (field_ == Field::Key) return record.Key;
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

  std::string_view text_;
  Place place_ = Place::Top;
  Field field_ = Field::None;
  int skip_ = 0;
};

}  // namespace

std::pair<std::vector<ClientCredentials>, Error> decodeClientConfigs(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return {{}, Error(std::string(kEndOfInput))};
  // nlohmann's reader passes over a byte-order mark; JSON text has none.
  if (text.starts_with(kByteOrderMark))
    return {{},
            Error("syntax error while parsing value - unexpected byte-order mark; expected "
                  "'[', '{', or a literal" +
                  where(text, 0))};

  RecordsDecoder decoder(text);
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &decoder))
    return {{}, Error(std::move(decoder.syntaxError))};
  // The reader stops at a NUL byte as if the text ended there; after a complete value, the
  // byte is trailing text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return {{},
            Error("syntax error while parsing value - unexpected NUL byte; expected end of "
                  "input" +
                  where(text, nul))};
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
