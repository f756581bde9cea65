// Address texts and the trial bind.
#include "common/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace fleet::net {

std::optional<AddressParts> splitAddress(std::string_view address) {
  // The last colon is the separator because an IPv6 host holds colons itself: "[::1]:80" gives
  // "[::1]" and "80". A bare "::1" splits into ":" and "1", which splitHostPort then refuses for
  // the colon left in the host.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both parts are views into the caller's text, which must outlive them.
  AddressParts parts{address.substr(0, colon), address.substr(colon + 1)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.bracketed = true;
  }
  if (parts.port.empty()) return std::nullopt;
  return parts;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  const auto parts = splitAddress(text);
  if (!parts) return std::nullopt;
  // An IPv6 address needs its brackets, and brackets hold nothing else.
  if (!parts->bracketed && parts->host.find_first_of("[]:") != std::string_view::npos)
    return std::nullopt;
  if (parts->host.empty() || parts->host.find_first_of(" \t/") != std::string_view::npos)
    return std::nullopt;
  const std::string_view port = parts->port;
  // Digits alone pass, so no sign or blank reaches parseInteger. Five digits still allow 99999,
  // hence the range check that follows.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto value = parseInteger(port);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return HostPort{std::string(parts->host), static_cast<std::uint16_t>(*value)};
}

std::size_t IpAddress::size() const {
  // Every family but AF_INET counts as 16 bytes, the unset 0 included.
  return family == AF_INET ? 4 : 16;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string terminated(text);
  IpAddress a;
  if (::inet_pton(AF_INET, terminated.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, terminated.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string ipText(const IpAddress& address) {
  // Zeroed so that the text is empty if inet_ntop refuses the family and writes nothing.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

Error trialBind(const IpAddress& address, std::uint16_t port) {
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(systemReason(errno));
  const int one = 1;
  if (port == 0)
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  else
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (address.family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&sin.sin_addr, address.bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, address.bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
  }
  // Saved before close, which may overwrite errno; it has meaning only when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error(systemReason(err));
  return Error{};
}

}  // namespace fleet::net
