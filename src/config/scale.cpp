// Shard settings and source addresses: parsing, the engines' variables, the start-up checks.
#include "config/scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "config/helpers.h"

namespace fleet::config {
namespace {

// An address in network byte order; IPv4 uses the first four bytes.
struct RawAddress {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<RawAddress> parseAddress(const std::string& text) {
  RawAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string addressText(const RawAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes.data(), text, sizeof text);
  return text;
}

int compare(const RawAddress& a, const RawAddress& b) {
  return std::memcmp(a.bytes.data(), b.bytes.data(), a.size());
}

void increment(RawAddress& a) {
  for (std::size_t i = a.size(); i-- > 0;)
    if (++a.bytes[i] != 0) return;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One shard setting: the explicit variable, else the first engine variable that is set.
struct Source {
  const char* name = nullptr;  // the variable the value came from; null: none set
  std::int64_t value = 0;
};

Source readFirst(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!getEnv(name, "").empty()) return {name, getEnvInt(name, 0)};
  return {};
}

}  // namespace

ShardSettings readShardSettings() {
  const Source count = readFirst({"SHARD_COUNT", "SLURM_ARRAY_TASK_COUNT"});
  const Source index = readFirst({"SHARD_INDEX", "SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"});
  if (!count.name && !index.name) return {};
  if (!count.name) log::fatalf("variable `SHARD_COUNT` must be set when `{}` is", index.name);
  if (count.value < 1)
    log::fatalf("variable `{}` must be a whole number from 1 to {}", count.name, INT64_MAX);
  if (!index.name) log::fatalf("variable `SHARD_INDEX` must be set when `{}` is", count.name);
  if (index.value < 0 || index.value >= count.value)
    log::fatalf("variable `{}` must be a whole number from 0 to {}", index.name, count.value - 1);
  return {count.value, index.value};
}

Result<std::vector<std::string>> parseSourceAddresses(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trimBlanks(text.substr(0, comma));
    if (item.empty()) return Error("an item is empty");
    const auto dash = item.find('-');
    const std::string firstText(trimBlanks(item.substr(0, dash)));
    const auto first = parseAddress(firstText);
    if (!first) return Error("`" + firstText + "` is not an IP address");
    if (dash == std::string_view::npos) {
      if (out.size() == kMaxSourceAddresses)
        return Error("the list holds more than " + std::to_string(kMaxSourceAddresses) +
                     " addresses");
      out.push_back(addressText(*first));
    } else {
      const std::string lastText(trimBlanks(item.substr(dash + 1)));
      const auto last = parseAddress(lastText);
      if (!last) return Error("`" + lastText + "` is not an IP address");
      const std::string range = "range `" + std::string(item) + "`";
      if (first->family != last->family) return Error(range + " mixes IPv4 and IPv6");
      if (compare(*first, *last) > 0) return Error(range + " runs backwards");
      for (RawAddress a = *first;; increment(a)) {
        if (out.size() == kMaxSourceAddresses)
          return Error("the list holds more than " + std::to_string(kMaxSourceAddresses) +
                       " addresses");
        out.push_back(addressText(a));
        if (compare(a, *last) == 0) break;
      }
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

Error checkBindable(const std::string& address) {
  const auto a = parseAddress(address);
  if (!a) return Error("not an IP address");
  const int fd = ::socket(a->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(systemReason(errno));
  // The check takes no port: the address alone decides.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  int rc;
  if (a->family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, a->bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, a->bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error(systemReason(err));
  return Error{};
}

std::vector<std::string> readSourceAddresses() {
  const std::string text = getEnv("SOURCE_ADDRESSES", "");
  if (text.empty()) return {};
  auto parsed = parseSourceAddresses(text);
  if (!parsed)
    log::fatalf(
        "variable `SOURCE_ADDRESSES` must list IP addresses or ranges FIRST-LAST, separated by "
        "commas: {}",
        parsed.error().text());
  for (const auto& address : parsed.value())
    if (Error err = checkBindable(address))
      log::fatalf(
          "variable `SOURCE_ADDRESSES` must name addresses of this host: cannot bind {}: {}",
          address, err.text());
  return std::move(parsed).value();
}

}  // namespace fleet::config
