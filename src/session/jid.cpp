// JIDs as the sessions take them: split into local part, domain and resource, with the
// characters a local part or domain may not hold refused; and the default port rule for
// server addresses.
#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "session/session.h"

namespace fleet::session {
namespace {

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A part is refused when it is not well-formed UTF-8 or holds white space or a forbidden
// character.
bool refused(std::string_view part, std::u32string_view forbidden) {
  while (!part.empty()) {
    const Utf8Char c = decodeUtf8(part);
    if (c.length == 0) return true;
    if (isUnicodeSpace(c.code) || forbidden.find(c.code) != std::u32string_view::npos) return true;
    part.remove_prefix(c.length);
  }
  return false;
}

}  // namespace

Result<ParsedJid> parseJid(std::string_view jid) {
  const Error refusedJid("invalid jid");
  if (jid.empty()) return refusedJid;
  ParsedJid parsed;
  std::string_view rest = jid;
  if (auto at = jid.find('@'); at != std::string_view::npos) {
    if (at == 0 || at + 1 == jid.size()) return refusedJid;
    parsed.local = std::string(jid.substr(0, at));
    rest = jid.substr(at + 1);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    parsed.resource = std::string(rest.substr(slash + 1));
    rest = rest.substr(0, slash);
  }
  parsed.domain = std::string(rest);
  if (refused(parsed.local, U"@/'\":<>")) return refusedJid;
  if (parsed.domain.empty() || refused(parsed.domain, U"@/")) return refusedJid;
  return parsed;
}

std::string applyPortRule(std::string address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.rfind(']');
    bool hasPort = close == std::string::npos ? address.find(':') != std::string::npos
                                              : address.find(':', close) != std::string::npos;
    if (!hasPort) address += ":5222";
    return address;
  }
  auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 0) return address + ":5222";
  if (colons == 1) return address;
  return "[" + address + "]:5222";
}

}  // namespace fleet::session
