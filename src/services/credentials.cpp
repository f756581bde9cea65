// Reading the credentials file: parsed and decoded record by record as it is read, in one
// pass through nlohmann's SAX interface, without building a document tree or keeping the
// text: only the records, the token being read and a small window of the bytes before it
// are held, and at most a bound of bytes is read, so a file without end (/dev/zero, a FIFO
// whose writer never stops) ends at its first byte that cannot be JSON or at the bound. The
// reader keeps nesting on a stack of its own, so depth costs memory, not call stack.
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
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/io.h"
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

// The bytes of the credentials text as the reader takes them, from a file descriptor read as
// the reader goes or from text in memory. It keeps the last kKeep bytes before the read
// position and counts the lines and columns of everything before them, which is what a
// syntax error needs to show its place and its character.
class Source : public std::streambuf {
 public:
  static constexpr std::size_t kKeep = 16;
  static constexpr std::size_t kChunk = 64 * 1024;

  Source(int fd, std::size_t maxBytes) : fd_(fd), max_(maxBytes), buffer_(kKeep + kChunk) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
  }
  explicit Source(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // read only, never written through
    setg(begin, begin, begin + text.size());
    total_ = text.size();
  }

  // The OS error number of a failed read, or the bound passed; 0 when neither.
  int readError() const { return readError_; }
  bool tooLarge() const { return tooLarge_; }

  // Bytes taken from the source so far (those the reader read, and those buffered after
  // them).
  std::size_t total() const { return total_; }

  // The text from `offset` on, as far as it is held (reading a few bytes more when the
  // offset is at the end of what was read), up to `count` bytes.
  std::string_view at(std::size_t offset, std::size_t count) {
    if (offset + count > total_) fill(offset + count);
    if (offset < base_ || offset >= total_) return {};
    const std::size_t from = offset - base_;
    return std::string_view(eback() + from, std::min(count, total_ - offset));
  }

  // " (line L, column C)" for the byte at `offset` (the end of the text when past it);
  // columns count characters from 1.
  std::string where(std::size_t offset) {
    offset = std::min(offset, total_);
    std::size_t line = line_, column = column_;
    const std::size_t from = offset > base_ ? offset - base_ : 0;
    count(eback(), eback() + from, line, column);
    return fmt::format(" (line {}, column {})", line, column);
  }

  // Whether every byte read so far is white space (none at all counts).
  bool onlySpace() {
    if (!onlySpace_) return false;
    const std::string_view held(eback(), static_cast<std::size_t>(egptr() - eback()));
    return held.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd_ < 0 || !fill(total_ + 1)) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }

 private:
  static void count(const char* from, const char* to, std::size_t& line, std::size_t& column) {
    for (const char* p = from; p < to; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xc0) != 0x80) {
        ++column;
      }
    }
  }

  // Reads until `wanted` bytes in all have been taken, or the end, a failure or the bound;
  // the bytes before the read position but the last kKeep are counted and let go. True when
  // any byte was added.
  bool fill(std::size_t wanted) {
    if (fd_ < 0 || readError_ || atEnd_) return false;
    bool added = false;
    while (total_ < wanted) {
      if (egptr() == buffer_.data() + buffer_.size()) {
        // Let go of what lies before the kept window, or grow when the window is all there is.
        const std::size_t read = static_cast<std::size_t>(gptr() - eback());
        const std::size_t drop = read > kKeep ? read - kKeep : 0;
        if (drop == 0) {
          const std::size_t used = static_cast<std::size_t>(egptr() - eback());
          buffer_.resize(buffer_.size() + kChunk);
          setg(buffer_.data(), buffer_.data() + read, buffer_.data() + used);
        } else {
          const std::string_view held(eback(), drop);
          if (held.find_first_not_of(" \t\r\n") != std::string_view::npos) onlySpace_ = false;
          count(eback(), eback() + drop, line_, column_);
          const std::size_t used = static_cast<std::size_t>(egptr() - eback()) - drop;
          std::memmove(buffer_.data(), buffer_.data() + drop, used);
          base_ += drop;
          setg(buffer_.data(), buffer_.data() + (read - drop), buffer_.data() + used);
        }
      }
      if (total_ >= max_) {
        tooLarge_ = true;
        return added;
      }
      char* end = egptr();
      const std::size_t room =
          std::min<std::size_t>(buffer_.data() + buffer_.size() - end, max_ - total_);
      const ssize_t n = io::retryInterrupted([&] { return ::read(fd_, end, room); });
      if (n < 0) {
        readError_ = errno;
        return added;
      }
      if (n == 0) {
        atEnd_ = true;
        return added;
      }
      total_ += static_cast<std::size_t>(n);
      setg(eback(), gptr(), end + n);
      added = true;
    }
    return added;
  }

  int fd_ = -1;
  std::size_t max_ = 0;
  std::vector<char> buffer_;
  std::size_t base_ = 0;               // the offset of eback() in the whole text
  std::size_t total_ = 0;              // the offset just past egptr()
  std::size_t line_ = 1, column_ = 1;  // the place of base_
  bool onlySpace_ = true;              // of the bytes before base_
  bool atEnd_ = false;
  bool tooLarge_ = false;
  int readError_ = 0;
};

// ---------------------------------------------------------------------------------------
// Syntax errors

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The character that starts at `at`, as a syntax error shows it: control characters as
// "<U+0009>" (as nlohmann writes them), a byte that starts no UTF-8 character as "<0xFF>",
// anything else as itself.
std::string shownCharacter(Source& text, std::size_t at) {
  const std::string_view here = text.at(at, 4);
  if (here.empty()) return {};
  const auto c = static_cast<unsigned char>(here[0]);
  if (c < 0x20 || c == 0x7f) return fmt::format("<U+{:04X}>", c);
  const std::size_t length = decodeUtf8(here).length;
  if (length == 0) return fmt::format("<0x{:02X}>", c);
  return std::string(here.substr(0, length));
}

// nlohmann's syntax error in the form "reason (line L, column C)". `read` is the count of
// bytes the reader had taken when it failed, the offending one last, and `token` the text it
// shows after "last read:". That text runs back to the start of the token (a whole string
// literal, so perhaps a password), so only the offending character is kept of it, and
// nothing at the end of the input.
std::string syntaxError(Source& text, std::size_t read, const std::string& token,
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
    const std::string character = shownCharacter(text, at);
    const std::string shown = character.empty() ? "" : std::string(kLastRead) + character + "'";
    const std::string quoted = std::string(kLastRead) + token + "'";
    if (reason.compare(found, quoted.size(), quoted) == 0)
      reason.replace(found, quoted.size(), shown);
    else
      reason = reason.substr(0, found) + shown;  // never more of the text than that
  }
  // The reader takes a NUL byte for the end of the input; it is a character that JSON does
  // not allow anywhere.
  constexpr std::string_view kEnd = "unexpected end of input";
  if (text.at(at, 1) == std::string_view("\0", 1))
    if (const auto found = reason.find(kEnd); found != std::string::npos)
      reason.replace(found, kEnd.size(), "unexpected NUL byte");
  return reason + text.where(at);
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

  explicit RecordsDecoder(Source& text) : text_(text) {}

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

  Source& text_;
  Place place_ = Place::Top;
  Field field_ = Field::None;
  int skip_ = 0;
};

}  // namespace

namespace {

// Decodes the text of `source` as it is read. The reader stops at a failed read or at the
// bound as if the text ended there; the caller tells those apart.
std::pair<std::vector<ClientCredentials>, Error> decode(Source& source) {
  // nlohmann's reader passes over a byte-order mark; JSON text has none.
  if (source.at(0, kByteOrderMark.size()) == kByteOrderMark)
    return {{},
            Error("syntax error while parsing value - unexpected byte-order mark; expected "
                  "'[', '{', or a literal" +
                  source.where(0))};

  RecordsDecoder decoder(source);
  std::istream in(&source);
  if (!nlohmann::json::sax_parse(in, &decoder)) {
    if (source.onlySpace() && source.at(source.total(), 1).empty())
      return {{}, Error(std::string(kEndOfInput))};
    return {{}, Error(std::move(decoder.syntaxError))};
  }
  // The reader stops at a NUL byte as if the text ended there; after a complete value, the
  // byte is trailing text.
  const std::size_t next = source.total() - static_cast<std::size_t>(source.in_avail());
  if (next > 0 && source.at(next - 1, 1) == std::string_view("\0", 1))
    return {{},
            Error("syntax error while parsing value - unexpected NUL byte; expected end of "
                  "input" +
                  source.where(next - 1))};
  return {std::move(decoder.records), std::move(decoder.mismatch)};
}

}  // namespace

std::string describeDuplicates(const std::vector<ClientCredentials>& records) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto same = [&](const ClientCredentials& a, const ClientCredentials& b) {
    const auto eq = [&](const std::string& x, const std::string& y) {
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [&](char p, char q) {
               return lower(p) == lower(q);
             });
    };
    return eq(a.Jid, b.Jid) && eq(a.Host, b.Host);
  };
  // One hash and position per record, sorted, so that equal keys lie side by side; 16 bytes a
  // record for the moment of the check.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over "user\0host", folded
    const auto mix = [&](char c) {
      h ^= static_cast<unsigned char>(lower(c));
      h *= 1099511628211ull;
    };
    for (char c : records[i].Jid) mix(c);
    mix('\0');
    for (char c : records[i].Host) mix(c);
    keys.emplace_back(h, i);
  }
  std::sort(keys.begin(), keys.end());
  std::size_t repeats = 0;
  std::pair<std::size_t, std::size_t> first{records.size(), 0};  // (repeat, original)
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t b = a + 1;
    while (b < keys.size() && keys[b].first == keys[a].first) ++b;
    // Within a run of equal hashes (in file order), each record that matches an earlier one.
    for (std::size_t j = a + 1; j < b; ++j) {
      for (std::size_t i = a; i < j; ++i) {
        if (!same(records[keys[i].second], records[keys[j].second])) continue;
        ++repeats;
        if (keys[j].second < first.first) first = {keys[j].second, keys[i].second};
        break;
      }
    }
    a = b;
  }
  if (repeats == 0) return {};
  const auto& r = records[first.first];
  return fmt::format(
      "Credentials file: {} record{} the user name and host of an earlier record (the first: "
      "record {} repeats record {}, {}@{})",
      repeats, repeats == 1 ? " repeats" : "s repeat", first.first + 1, first.second + 1, r.Jid,
      r.Host);
}

std::pair<std::vector<ClientCredentials>, Error> decodeClientConfigs(std::string_view text) {
  Source source(text);
  return decode(source);
}

std::pair<std::vector<ClientCredentials>, Error> getClientConfigsFromFile(
    const std::string& filePath, std::size_t maxBytes) {
  FileHandle file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {{}, Error("open " + filePath + ": " + systemReason(errno))};

  Source source(file.get(), maxBytes);
  auto decoded = decode(source);
  if (source.readError())
    return {{}, Error("read " + filePath + ": " + systemReason(source.readError()))};
  if (source.tooLarge())
    return {{}, Error(fmt::format("read {}: larger than {} bytes", filePath, maxBytes))};
  return decoded;
}

}  // namespace fleet::services
