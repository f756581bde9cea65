// The client side of a SCRAM exchange (RFC 5802; SHA-256 by RFC 7677) without channel
// binding: the client's first message, its final message with the proof computed from the
// server's first message, and the check of the server's signature. OpenSSL's PBKDF2 and
// HMAC do the hashing. Every intermediate key is wiped once it is no longer needed, and the
// whole state when the client is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fleet::session::scram {

enum class Hash { Sha1, Sha256 };

// The mechanism's name for the hash: "SCRAM-SHA-1" or "SCRAM-SHA-256".
std::string_view mechanismName(Hash hash);

// A client nonce of 24 printable characters from 18 bytes of the system's random source.
Result<std::string> makeNonce();

std::string base64Encode(std::string_view data);
// Strict standard-alphabet base64 with its "=" fill; nothing else (no white space).
Result<std::string> base64Decode(std::string_view text);

class Client {
 public:
  // `user` is the authentication identity as it is given (escaped here); `password` is used
  // as its bytes. The views must outlive the client.
  Client(Hash hash, std::string_view user, std::string_view password, std::string nonce);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "n,,n=<user>,r=<nonce>".
  std::string clientFirst() const;

  // From the server's first message, the client's final message with its proof. This is
  // where the salted password is derived: the costly part of the exchange. A first message
  // that does not extend the client's nonce, lacks a salt or an iteration count, or asks for
  // a mandatory extension fails with a text saying so.
  Result<std::string> clientFinal(std::string_view serverFirst);

  // The server's final message: empty when its signature is the one that the password
  // gives; else the failure's text.
  Error verifyServerFinal(std::string_view serverFinal);

 private:
  static constexpr std::size_t kMaxDigest = 32;
  Hash hash_;
  std::string_view user_;
  std::string_view password_;
  std::string nonce_;
  std::array<unsigned char, kMaxDigest> serverSignature_{};
  bool signed_ = false;  // serverSignature_ holds the signature to expect
};

}  // namespace fleet::session::scram
