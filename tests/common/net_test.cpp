// The shared address helpers: host:port splitting, loose for the dialer and strict for the
// settings; IP literals; the trial bind.
#include "common/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace fleet::net {
namespace {

TEST(Address, SplitsAtTheLastColonLooselyAndStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> host, port;  // splitAddress; nullopt: refused
    bool strict;                            // splitHostPort takes it (host as above)
  } cases[] = {
      {"example.org:5222", "example.org", "5222", true},
      {"127.0.0.1:1", "127.0.0.1", "1", true},
      {"[::1]:65535", "::1", "65535", true},
      {"[2001:db8::1]:5222", "2001:db8::1", "5222", true},
      // Loose only: what the dialer hands the resolver.
      {"example.org:xmpp-client", "example.org", "xmpp-client", false},
      {"example.org:-1", "example.org", "-1", false},
      {"example.org:0", "example.org", "0", false},
      {"example.org:65536", "example.org", "65536", false},
      {"example.org:+5222", "example.org", "+5222", false},
      {"example.org:005222", "example.org", "005222", false},
      {":5222", "", "5222", false},
      {"[]:5222", "", "5222", false},
      {"::1:5222", "::1", "5222", false},  // an IPv6 address needs its brackets
      {"[::1:5222", "[::1", "5222", false},
      {"a]:5222", "a]", "5222", false},
      {"exa mple:5222", "exa mple", "5222", false},
      {"a/b:5222", "a/b", "5222", false},
      // Refused by both.
      {"example.org", std::nullopt, std::nullopt, false},
      {"example.org:", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = splitAddress(c.text);
    ASSERT_EQ(parts.has_value(), c.host.has_value());
    if (parts) {
      EXPECT_EQ(parts->host, *c.host);
      EXPECT_EQ(parts->port, *c.port);
    }
    const auto strict = splitHostPort(c.text);
    ASSERT_EQ(strict.has_value(), c.strict);
    if (strict) {
      EXPECT_EQ(strict->host, *c.host);
      EXPECT_EQ(std::to_string(strict->port), *c.port);
    }
  }
}

TEST(Address, ReadsIpLiteralsAndNothingElse) {
  struct Case {
    std::string text;
    int family;  // 0: not a literal
    std::string canonical;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"10.0.0.255", AF_INET, "10.0.0.255"},
      {"::1", AF_INET6, "::1"},
      {"2001:0db8:0000::0001", AF_INET6, "2001:db8::1"},
      {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
      {"example.org", 0, ""},
      {"[::1]", 0, ""},
      {"10.0.0", 0, ""},
      {"10.0.0.256", 0, ""},
      {" 10.0.0.1", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parseIpAddress(c.text);
    ASSERT_EQ(address.has_value(), c.family != 0);
    if (!address) continue;
    EXPECT_EQ(address->family, c.family);
    EXPECT_EQ(address->size(), c.family == AF_INET ? 4u : 16u);
    EXPECT_EQ(ipText(*address), c.canonical);
  }
  // The bytes are in network order.
  EXPECT_EQ(parseIpAddress("1.2.3.4")->bytes[0], 1);
  EXPECT_EQ(parseIpAddress("1.2.3.4")->bytes[3], 4);
}

TEST(Address, TrialBindTellsAPortInUseAndAForeignAddress) {
  // A port of the tests' own range rather than an ephemeral one, which a loaded machine's
  // other connections may have used up.
  const auto port = static_cast<std::uint16_t>(test::portBase() + 700);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << errno;
  ASSERT_EQ(::listen(listener, 1), 0);
  const auto loopback = *parseIpAddress("127.0.0.1");

  EXPECT_EQ(trialBind(loopback, port).text(), "address already in use");
  EXPECT_FALSE(trialBind(loopback, 0));  // the address alone is free to use
  ::close(listener);
  EXPECT_FALSE(trialBind(loopback, port));  // the port is free again, the bind undone
  EXPECT_EQ(trialBind(*parseIpAddress("192.0.2.1"), 0).text(), "cannot assign requested address");
}

}  // namespace
}  // namespace fleet::net
