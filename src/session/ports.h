// Ephemeral ports for many connections to one server. The kernel picks a connection's local
// port by walking its ephemeral range from a point that depends only on the source address
// and the destination; once thousands of connections to the same server hold ports, every
// further connect walks past all of them, and the walk costs more than the connection's whole
// TLS handshake. Giving each socket a slice of the range of its own (IP_LOCAL_PORT_RANGE,
// rotating over the slices) keeps each walk within one slice.
#pragma once

#include <cstdint>

namespace fleet::session::ports {

struct Range {
  std::uint16_t low = 0;
  std::uint16_t high = 0;  // inclusive
};

// Slice number `index` (taken modulo the number of slices) of `whole`, cut into slices of
// `width` ports; the last slice also takes the ports that do not fill a slice of their own.
// A range narrower than two slices stays whole.
Range slice(Range whole, unsigned width, std::uint64_t index);

// Gives the socket `fd` the next slice of the system's ephemeral range to pick its local port
// from at connect. False when the system has no per-socket range or the option was refused:
// the socket then uses the whole range, as without this.
bool narrow(int fd);

// Gives the socket the whole system range back, for a second connect after the slice had no
// free port (EADDRNOTAVAIL).
void widen(int fd);

}  // namespace fleet::session::ports
