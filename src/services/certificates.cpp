// Reading the client certificates once per file.
#include "services/certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/io.h"

namespace fleet::services {
namespace {

// The whole file, or the system's reason why not.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open: " + systemReason(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = io::retryInterrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      // close may change errno, so the reason is saved before the descriptor is released.
      const int err = errno;
      ::close(fd);
      std::fill(text.begin(), text.end(), '\0');
      return Error("read: " + systemReason(err));
    }
    // A read of zero bytes is the end of the file. An empty file therefore gives an empty string
    // and no error here; the TLS context decides what to make of it.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::fill(buffer, buffer + sizeof buffer, '\0');
  ::close(fd);
  return text;
}

}  // namespace

Result<std::shared_ptr<const session::ClientCertificate>> ClientCertificates::get(
    const std::string& certificatePath, const std::string& keyPath) {
  if (certificatePath.empty()) return Error("private key " + keyPath + " without a certificate");
  if (keyPath.empty()) return Error("client certificate " + certificatePath + " without a key");
  const auto pair = std::make_pair(certificatePath, keyPath);
  // A pair asked for before gets its stored result, success or failure, so equal paths lead to one
  // shared object. The maps are read and filled without a lock, so calls must not overlap.
  if (auto found = pairs_.find(pair); found != pairs_.end()) return found->second;
  if (!context_) return Error("client certificate " + certificatePath + ": TLS is not set up");

  // Each file once, its failure too.
  auto load = [&](std::map<std::string, Credential>& cache, const std::string& path,
                  const char* what, bool key) -> const Credential& {
    // The returned reference points into a std::map, whose elements stay in place when others are
    // added. Chains and keys have separate caches, so one PEM file named for both roles is read
    // twice.
    if (auto found = cache.find(path); found != cache.end()) return found->second;
    auto text = readFile(path);
    Credential made = Error("");
    if (!text) {
      made = Error(std::string(what) + " " + path + ": " + text.error().text());
    } else {
      made = key ? context_->privateKey(*text) : context_->certificateChain(*text);
      if (!made) made = Error(std::string(what) + " " + path + ": " + made.error().text());
      std::fill(text->begin(), text->end(), '\0');
    }
    return cache.emplace(path, std::move(made)).first->second;
  };
  const Credential& chain = load(chains_, certificatePath, "client certificate", false);
  const Credential& key = load(keys_, keyPath, "private key", true);

  Result<std::shared_ptr<const session::ClientCertificate>> made = Error("");
  // Both files are loaded by now. When both are bad the certificate's error is returned, and the
  // key's stays in keys_ for the next pair that names it.
  if (!chain) {
    made = chain.error();
  } else if (!key) {
    made = key.error();
  } else {
    auto both = std::make_shared<session::ClientCertificate>(
        session::ClientCertificate{chain.value(), key.value()});
    // An Error that tests true is a failed check; the message then names both paths, as either
    // file may be the wrong one.
    if (Error mismatch = context_->checkPair(*both))
      made = Error("client certificate " + certificatePath + " and private key " + keyPath + ": " +
                   mismatch.text());
    else
      made = std::shared_ptr<const session::ClientCertificate>(std::move(both));
  }
  return pairs_.emplace(pair, std::move(made)).first->second;
}

}  // namespace fleet::services
