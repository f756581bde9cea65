// Address texts shared by the settings, the metrics endpoint and the connection: host:port
// splitting, IP literals, and the trial bind that tells whether an address is this host's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::net {

// "host:port" or "[v6]:port" split at its last colon: the host without the brackets of a
// bracketed one, and the port's text as written. nullopt without a colon or with an empty
// port; nothing else is checked.
struct AddressParts {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;  // the host was written in brackets
};
std::optional<AddressParts> splitAddress(std::string_view address);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port", with a non-empty host (an IPv6 one in brackets, none with a
// blank, tab or slash) and a decimal port from 1 to 65535.
std::optional<HostPort> splitHostPort(std::string_view text);

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four bytes.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const;
};

// An IP literal as the system's inet_pton reads one (dotted IPv4, or IPv6 text without
// brackets), or nullopt for anything else, a DNS name among them.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The canonical text of an address ("2001:db8::1", "10.0.0.1").
std::string ipText(const IpAddress& address);

// Binds a throwaway TCP socket to `address` and `port` and closes it again: empty when the
// bind succeeded, else the system's reason. Port 0 checks the address alone, taking no port
// (IP_BIND_ADDRESS_NO_PORT); another port is bound as a listener would (SO_REUSEADDR).
Error trialBind(const IpAddress& address, std::uint16_t port);

}  // namespace fleet::net
