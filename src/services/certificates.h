// The fleet's client certificates: each distinct certificate file and key file read once at
// start, and one shared pair per distinct combination of the two, so that units given the
// same files share what the TLS library made of them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "session/tls_engine.h"

namespace fleet::services {

class ClientCertificates {
 public:
  explicit ClientCertificates(std::shared_ptr<session::TlsContext> context)
      : context_(std::move(context)) {}

  // The certificate of the PEM file `certificatePath` with the private key of `keyPath`.
  // Failures name the file and what is wrong with it: it cannot be read, holds no
  // certificate or key, or the key is not the certificate's.
  Result<std::shared_ptr<const session::ClientCertificate>> get(const std::string& certificatePath,
                                                                const std::string& keyPath);

  std::size_t files() const { return chains_.size() + keys_.size(); }

 private:
  using Credential = Result<std::shared_ptr<const session::TlsCredential>>;
  std::shared_ptr<session::TlsContext> context_;
  std::map<std::string, Credential> chains_;
  std::map<std::string, Credential> keys_;
  std::map<std::pair<std::string, std::string>,
           Result<std::shared_ptr<const session::ClientCertificate>>>
      pairs_;
};

}  // namespace fleet::services
