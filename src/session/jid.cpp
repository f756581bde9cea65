#include <algorithm>
#include <cstdint>

#include "session/session.h"

namespace fleet::session {
namespace {

// Decodes one UTF-8 sequence at the front of `s`; invalid bytes are taken one at a time.
char32_t takeCodePoint(std::string_view& s) {
  const auto b = static_cast<unsigned char>(s[0]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || static_cast<std::size_t>(len) > s.size()) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  s.remove_prefix(static_cast<std::size_t>(len));
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool refused(std::string_view part, std::u32string_view forbidden) {
  while (!part.empty()) {
    char32_t c = takeCodePoint(part);
    if (isUnicodeSpace(c) || forbidden.find(c) != std::u32string_view::npos) return true;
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
