// Fuzz target for the credentials decoder: the input is the whole file's text.
//
// Checks, each aborting with a description when it fails:
//   - decoding never throws, and a reported error has a text;
//   - the text is refused as a syntax error exactly when nlohmann's own parser refuses it
//     (a leading byte-order mark is always a syntax error, and so is a NUL byte, at which
//     nlohmann's parser stops as if the text ended there);
//   - a syntax error names its place as "(line L, column C)", or reads "unexpected end of
//     JSON input" for white space alone, and its text is well-formed UTF-8;
//   - a well-formed text gives one record per element of a top-level array and none for
//     anything else; for a record whose keys each select a different field (or none), the
//     fields hold what the element gives, and a value of the wrong kind is reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "services/credentials.h"

namespace {

using fleet::services::ClientCredentials;
using json = nlohmann::ordered_json;

[[noreturn]] void violated(const char* what, std::string_view input, std::string_view detail = {}) {
  constexpr std::size_t kShown = 2000;
  std::fprintf(stderr, "\n*** invariant violated: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  const std::size_t n = input.size() < kShown ? input.size() : kShown;
  std::fprintf(stderr, "input (%zu bytes): %.*s\n", input.size(), static_cast<int>(n),
               input.data());
  std::abort();
}

bool isMismatch(const fleet::Error& err) {
  return err && err.text().starts_with("cannot decode ");
}

enum class Field { None, Jid, Credential, Host, Port, Ping, Certificate, Key, Count };

// The field a key selects, by ASCII letters in either case. Keys with other non-ASCII bytes
// may fold onto a field name in ways this does not model: `known` turns false for them.
Field fieldOf(std::string_view key, bool& known) {
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"username", Field::Jid}, {"password", Field::Credential},
      {"host", Field::Host},    {"port", Field::Port},
      {"ping", Field::Ping},    {"certificate", Field::Certificate},
      {"key", Field::Key}};
  for (unsigned char c : key)
    if (c >= 0x80) known = false;
  for (const auto& [name, field] : kNames) {
    if (name.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == name[i];
    }
    if (same) return field;
  }
  return Field::None;
}

// What one element of the array gives, when every field is named at most once.
struct Expected {
  ClientCredentials record;
  bool mismatch = false;
};

// Fills `out` from an object whose keys (in file order, duplicates included) are `keys`;
// false when the keys are ambiguous (a field named twice, or a key this does not model).
bool expectFromObject(const json& object, const std::vector<std::string>& keys, Expected& out) {
  bool known = true;
  bool named[static_cast<int>(Field::Count)] = {};
  for (const auto& key : keys) {
    const Field f = fieldOf(key, known);
    if (f == Field::None) continue;
    if (named[static_cast<int>(f)]) return false;
    named[static_cast<int>(f)] = true;
  }
  if (!known) return false;
  for (const auto& [key, value] : object.items()) {
    bool ignored = true;
    const Field f = fieldOf(key, ignored);
    if (f == Field::None || value.is_null()) continue;
    if (f == Field::Port || f == Field::Ping) {
      std::int64_t v = 0;
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        v = value.get<std::int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        v = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else {
        out.mismatch = true;
        continue;
      }
      (f == Field::Port ? out.record.Port : out.record.Ping) = v;
    } else if (value.is_string()) {
      std::string& field = f == Field::Jid           ? out.record.Jid
                           : f == Field::Credential  ? out.record.Credential
                           : f == Field::Certificate ? out.record.Certificate
                           : f == Field::Key         ? out.record.Key
                                                     : out.record.Host;
      field = value.get<std::string>();
    } else {
      out.mismatch = true;
    }
  }
  return true;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = fleet::decodeUtf8(s).length;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// A syntax error reads "unexpected end of JSON input" for white space alone, and otherwise
// ends with its place; it is well-formed UTF-8 whatever bytes the input holds.
void checkSyntaxText(std::string_view input, std::string_view text) {
  const bool blank = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank != (text == "unexpected end of JSON input"))
    violated("end of input misreported", input, text);
  if (!validUtf8(text)) violated("syntax error text is not UTF-8", input, text);
  if (blank) return;
  // Of the text read, only the offending character is shown: a string's earlier bytes (a
  // password, say) never are.
  constexpr std::string_view kLastRead = "; last read: '";
  if (const auto at = text.find(kLastRead); at != std::string_view::npos) {
    const std::string_view shown = text.substr(at + kLastRead.size());
    const auto end = shown.find('\'', 1);
    if (end == std::string_view::npos || end > 8)
      violated("more than one character shown", input, text);
  }
  const auto open = text.rfind(" (line ");
  unsigned line = 0, column = 0;
  char close = 0;
  if (open == std::string_view::npos ||
      std::sscanf(std::string(text.substr(open)).c_str(), " (line %u, column %u%c", &line, &column,
                  &close) != 3 ||
      close != ')' || line == 0 || column == 0 || !text.ends_with(")"))
    violated("syntax error without its place", input, text);
}

void check(std::string_view text) {
  std::vector<ClientCredentials> records;
  fleet::Error err;
  try {
    auto decoded = fleet::services::decodeClientConfigs(text);
    records = std::move(decoded.first);
    err = std::move(decoded.second);
  } catch (const std::exception& e) {
    violated("decoding threw", text, e.what());
  } catch (...) {
    violated("decoding threw", text);
  }
  if (err && err.text().empty()) violated("error without a text", text);

  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool syntaxError = err && !isMismatch(err);
  const bool wellFormed = !bom && !nul && json::accept(text);
  if (syntaxError == wellFormed)
    violated(wellFormed ? "well-formed text refused" : "malformed text accepted", text,
             err ? err.text() : std::string_view("no error"));
  if (syntaxError) checkSyntaxText(text, err.text());
  if (!wellFormed) return;

  // The keys of each object element of a top-level array, in file order.
  std::vector<std::vector<std::string>> keys;
  const json::parser_callback_t collect = [&keys](int depth, json::parse_event_t event,
                                                  json& parsed) {
    if (depth == 1 && event == json::parse_event_t::object_start) keys.emplace_back();
    if (depth == 2 && event == json::parse_event_t::key && !keys.empty())
      keys.back().push_back(parsed.get<std::string>());
    return true;
  };
  const json doc = json::parse(text, collect);

  if (!doc.is_array()) {
    if (!records.empty()) violated("records from a file that is not an array", text);
    if (doc.is_null() == static_cast<bool>(err))
      violated(doc.is_null() ? "null file reported" : "non-array file not reported", text,
               err ? err.text() : std::string_view("no error"));
    return;
  }
  if (records.size() != doc.size())
    violated("one record per element expected", text,
             std::to_string(records.size()) + " records for " + std::to_string(doc.size()));
  bool anyMismatch = false;
  bool allKnown = true;
  std::size_t object = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& element = doc[i];
    Expected expected;
    if (element.is_null()) {
      // An empty record.
    } else if (!element.is_object()) {
      expected.mismatch = true;
    } else if (!expectFromObject(element, keys.at(object++), expected)) {
      allKnown = false;
      continue;
    }
    anyMismatch = anyMismatch || expected.mismatch;
    const ClientCredentials& got = records[i];
    const ClientCredentials& want = expected.record;
    if (got.Jid != want.Jid || got.Credential != want.Credential || got.Host != want.Host ||
        got.Port != want.Port || got.Ping != want.Ping || got.Certificate != want.Certificate ||
        got.Key != want.Key)
      violated("record does not hold what its element gives", text,
               "record " + std::to_string(i) + ": username \"" + got.Jid + "\" host \"" + got.Host +
                   "\" port " + std::to_string(got.Port) + " ping " + std::to_string(got.Ping));
  }
  if (anyMismatch && !err) violated("type mismatch not reported", text);
  if (allKnown && !anyMismatch && err)
    violated("mismatch reported for a valid file", text, err.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
