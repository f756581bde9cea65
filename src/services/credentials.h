// The credentials file: a JSON array of accounts, one per simulated unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace fleet::services {

struct ClientCredentials {
  std::string Jid;         // "username": the local part only
  std::string Credential;  // "password"
  std::string Host;        // "host": server address and XMPP domain
  std::int64_t Port = 0;   // "port"
  std::int64_t Ping = 0;   // "ping": kept, unused
  // "certificate" and "key": paths of the PEM files of the unit's client certificate (with
  // any intermediates behind it) and its private key, for SASL EXTERNAL. Empty: none.
  std::string Certificate{};
  std::string Key{};

  // The server's address: the host, a colon and the port in decimal (a negative port keeps
  // its minus sign).
  std::string address() const { return Host + ":" + std::to_string(Port); }
};

// The most of a credentials file that is read: far above any fleet's (a record takes about
// 100 bytes), far below what would exhaust memory.
inline constexpr std::size_t kMaxCredentialsBytes = std::size_t{1} << 30;

// Reads and decodes the file, as it is read: a file without end (/dev/zero, a FIFO whose
// writer never stops) fails at its first byte that cannot be JSON, or after `maxBytes`.
// On error the list is not to be used. Errors: "open PATH: reason", "read PATH: reason",
// "read PATH: larger than N bytes", "unexpected end of JSON input", the JSON syntax error,
// or the first type mismatch (decoding goes on past mismatches).
std::pair<std::vector<ClientCredentials>, Error> getClientConfigsFromFile(
    const std::string& filePath, std::size_t maxBytes = kMaxCredentialsBytes);

// Records that repeat the user name and host of an earlier record (ASCII letters in either
// case, as servers compare them): a line for the program log that says how many there are
// and names the first, e.g. "Credentials file: 2 records repeat the user name and host of an
// earlier record (the first: record 3 repeats record 1, unit1@localhost)". Empty when none do.
std::string describeDuplicates(const std::vector<ClientCredentials>& records);

// The decoding step alone, over text already read.
std::pair<std::vector<ClientCredentials>, Error> decodeClientConfigs(std::string_view text);

}  // namespace fleet::services
