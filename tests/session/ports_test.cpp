// Slices of the ephemeral port range: how the range is cut and walked, that a connection takes
// its port from its slice, and that a full slice fails the connect while the whole range works.
#include "session/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace fleet::session::ports {
namespace {

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

TEST(PortSlices, CutTheRangeIntoWholeSlicesAndWrapAround) {
  struct Case {
    Range whole;
    unsigned width;
    std::uint64_t index;
    Range want;
  };
  const Case cases[] = {
      {{32768, 60999}, 512, 0, {32768, 33279}},
      {{32768, 60999}, 512, 1, {33280, 33791}},
      // The last of the 55 slices takes the 72 ports left over.
      {{32768, 60999}, 512, 54, {60416, 60999}},
      {{32768, 60999}, 512, 55, {32768, 33279}},
      {{32768, 60999}, 512, 55 * 1000 + 3, {34304, 34815}},
      {{1000, 2023}, 512, 1, {1512, 2023}},
      // Too narrow for two slices, or no width: the range stays whole.
      {{1000, 2022}, 512, 1, {1000, 2022}},
      {{1000, 1000}, 512, 7, {1000, 1000}},
      {{1000, 60000}, 0, 3, {1000, 60000}},
      {{1, 65535}, 512, 126, {64513, 65535}},
      {{1, 65535}, 512, 127, {1, 512}},
  };
  for (const Case& c : cases) {
    const Range got = slice(c.whole, c.width, c.index);
    EXPECT_EQ(got.low, c.want.low) << c.whole.low << "-" << c.whole.high << " #" << c.index;
    EXPECT_EQ(got.high, c.want.high) << c.whole.low << "-" << c.whole.high << " #" << c.index;
  }
}

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listener on a port the kernel picks.
struct Listener : Socket {
  std::uint16_t port = 0;
  Listener() {
    const sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0)
      port = localPort(fd);
  }
};

int connectTo(int fd, std::uint16_t port) {
  const sockaddr_in a = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

std::uint32_t rangeOf(int fd) {
  std::uint32_t value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &value, &len);
  return value;
}

TEST(PortSlices, AConnectionTakesItsPortFromItsSliceOfTheSystemRange) {
  unsigned low = 0, high = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = high = 0;
    std::fclose(f);
  }
  Listener server;
  ASSERT_NE(server.port, 0);
  for (int i = 0; i < 3; ++i) {
    Socket client;
    if (!narrow(client.fd)) GTEST_SKIP() << "no per-socket port range on this system";
    const std::uint32_t range = rangeOf(client.fd);
    const unsigned sliceLow = range & 0xffff, sliceHigh = range >> 16;
    EXPECT_GE(sliceLow, low);
    EXPECT_LE(sliceHigh, high);
    EXPECT_GE(sliceHigh - sliceLow + 1, 512u);
    EXPECT_LT(sliceHigh - sliceLow + 1, 1024u);
    ASSERT_EQ(connectTo(client.fd, server.port), 0);
    const std::uint16_t port = localPort(client.fd);
    EXPECT_GE(port, sliceLow);
    EXPECT_LE(port, sliceHigh);
  }
}

// The connection's second attempt relies on this: a socket whose range has no free port fails
// its connect with EADDRNOTAVAIL and stays usable; with the whole range back it connects.
TEST(PortSlices, AFullSliceFailsTheConnectAndTheWholeRangeConnects) {
  Listener server;
  ASSERT_NE(server.port, 0);
  Socket taken;  // holds the one port of the client's range
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(taken.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const std::uint16_t port = localPort(taken.fd);

  Socket client;
  const std::uint32_t one = static_cast<std::uint32_t>(port) << 16 | port;
  if (::setsockopt(client.fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &one, sizeof one) != 0)
    GTEST_SKIP() << "no per-socket port range on this system";
  EXPECT_EQ(connectTo(client.fd, server.port), EADDRNOTAVAIL);
  widen(client.fd);
  EXPECT_EQ(rangeOf(client.fd), 0u);
  ASSERT_EQ(connectTo(client.fd, server.port), 0);
  EXPECT_NE(localPort(client.fd), port);
}

}  // namespace
}  // namespace fleet::session::ports
