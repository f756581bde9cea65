// OpenSSL helpers of the stream connection: the socket BIO, failure texts, name checks.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace fleet::session::tls {

// A BIO over a non-blocking socket that never raises SIGPIPE (send with MSG_NOSIGNAL).
// Reads return `early` first: bytes of the connection that were read before the BIO took
// it over.
BIO* newSocketBio(int fd, std::string_view early = {});

// The library's text for a failed SSL call (`sslError` from SSL_get_error), including
// the certificate verification result when that failed. Clears the thread's error queue.
std::string errorText(const SSL* ssl, int sslError);

bool isIpLiteral(std::string_view name);

// Checks the peer's certificate once more: verified, present and valid for `name`.
// Returns an empty string when it is, else the failure's text.
std::string checkPeer(const SSL* ssl, const std::string& name);

}  // namespace fleet::session::tls
