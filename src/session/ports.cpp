// Slices of the ephemeral port range for the connections' sockets.
#include "session/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>

namespace fleet::session::ports {
namespace {

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

// Wide enough that a slice seldom runs out while other programs hold ports too, narrow
// enough that a walk over a full slice costs little.
constexpr unsigned kSliceWidth = 512;

// The system's ephemeral range, read once; empty when it cannot be read.
Range systemRange() {
  static const Range range = [] {
    Range r;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      unsigned low = 0, high = 0;
      if (std::fscanf(f, "%u %u", &low, &high) == 2 && low >= 1 && low <= high && high <= 65535)
        r = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
      std::fclose(f);
    }
    return r;
  }();
  return range;
}

std::atomic<std::uint64_t> nextSlice{0};

bool setRange(int fd, std::uint32_t value) {
  return ::setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &value, sizeof value) == 0;
}

}  // namespace

Range slice(Range whole, unsigned width, std::uint64_t index) {
  const unsigned size = static_cast<unsigned>(whole.high) - whole.low + 1;
  const unsigned count = width ? size / width : 0;
  if (count < 2) return whole;
  const unsigned i = static_cast<unsigned>(index % count);
  const unsigned low = whole.low + i * width;
  const unsigned high = i + 1 == count ? whole.high : low + width - 1;
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

bool narrow(int fd) {
  const Range whole = systemRange();
  if (whole.high == 0) return false;
  const Range part = slice(whole, kSliceWidth, nextSlice.fetch_add(1, std::memory_order_relaxed));
  if (part.low == whole.low && part.high == whole.high) return false;
  return setRange(fd, static_cast<std::uint32_t>(part.high) << 16 | part.low);
}

void widen(int fd) {
  setRange(fd, 0);
}

}  // namespace fleet::session::ports
