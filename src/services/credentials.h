// The credentials file: a JSON array of accounts, one per simulated unit.
#pragma once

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
};

// Reads and decodes the file. On error the list is not to be used. Errors: "open PATH:
// reason", "read PATH: reason", "unexpected end of JSON input", the JSON syntax error, or
// the first type mismatch (decoding goes on past mismatches).
std::pair<std::vector<ClientCredentials>, Error> getClientConfigsFromFile(
    const std::string& filePath);

// The decoding step alone, over text already read.
std::pair<std::vector<ClientCredentials>, Error> decodeClientConfigs(std::string_view text);

}  // namespace fleet::services
