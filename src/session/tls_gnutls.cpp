// The TLS layer with GnuTLS: a verifying client context (the system roots, or the file and
// folder of the settings, or one PEM file) and a client engine over
// the byte stream below it, reached through push and pull functions of our own.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "session/memory.h"
#include "session/tls_engine.h"

namespace fleet::session {
namespace {

// GnuTLS's exit handler frees the library's global state while the I/O threads may still be
// inside a TLS call or ending. The initialisation is counted: one reference more than the
// library's own keeps that state until the process is gone.
[[maybe_unused]] const bool kLibraryKeptToExit = gnutls_global_init() == 0;

std::string libraryText(int code) {
  return gnutls_strerror(code);
}

// The verification status in the library's words, without the trailing blank it adds.
std::string statusText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
    return "the certificate could not be verified";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// The chains a context has verified and found good, each with the name it was verified for.
// A fleet's sessions log in to a few servers, every one shown the same chain: a session
// shown byte for byte a chain that verified for its name within the last few seconds takes
// that outcome instead of verifying the chain again (the trust roots are the context's own,
// the same for every session). Only good outcomes are kept, and a chain is verified again
// once its entry is kVerifiedFor old, so a certificate's expiry is seen within that time.
class VerifiedChains {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kVerifiedFor = std::chrono::seconds(10);
  static constexpr std::size_t kMaxEntries = 32;

  // The name (or address) and every certificate of the chain, each with its length.
  static std::string keyOf(std::string_view name, const gnutls_datum_t* chain, unsigned count) {
    std::string key(name);
    key.push_back('\0');
    for (unsigned i = 0; i < count; ++i) {
      const auto size = static_cast<std::uint32_t>(chain[i].size);
      key.append(reinterpret_cast<const char*>(&size), sizeof size);
      key.append(reinterpret_cast<const char*>(chain[i].data), chain[i].size);
    }
    return key;
  }

  bool contains(std::string_view key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.key == key) return now - e.verifiedAt < kVerifiedFor;
    return false;
  }

  void add(std::string key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_)
      if (e.key == key) {
        e.verifiedAt = now;
        return;
      }
    if (entries_.size() < kMaxEntries) {
      entries_.push_back({std::move(key), now});
      return;
    }
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](auto& a, auto& b) { return a.verifiedAt < b.verifiedAt; });
    *oldest = {std::move(key), now};
  }

 private:
  struct Entry {
    std::string key;
    Clock::time_point verifiedAt;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class GnuTlsEngine final : public TlsEngine, public memory::Pooled {
 public:
  GnuTlsEngine(gnutls_session_t session, ByteStream& lower, const ClientCertificate* certificate,
               std::shared_ptr<VerifiedChains> verified)
      : TlsEngine(lower),
        session_(session),
        certificate_(certificate),
        verified_(std::move(verified)) {
    gnutls_transport_set_ptr(session_, this);
    gnutls_session_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, &GnuTlsEngine::pull);
    gnutls_transport_set_pull_timeout_function(session_, &GnuTlsEngine::pullTimeout);
    gnutls_transport_set_vec_push_function(session_, &GnuTlsEngine::push);
  }
  ~GnuTlsEngine() override { gnutls_deinit(session_); }
  GnuTlsEngine(const GnuTlsEngine&) = delete;
  GnuTlsEngine& operator=(const GnuTlsEngine&) = delete;

  // The name the handshake verifies: the library keeps a pointer to it, not a copy, so the
  // engine holds it for its life.
  Error expect(const std::string& serverName) {
    name_ = serverName;
    if (const auto ip = net::parseIpAddress(name_)) {
      // An IP literal: matched against the certificate's IP addresses, and no SNI.
      ip_ = *ip;
      vdata_ = {GNUTLS_DT_IP_ADDRESS, ip_.bytes.data(), static_cast<unsigned>(ip_.size())};
    } else {
      if (int r = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name_.data(), name_.size());
          r < 0)
        return Error("tls: " + libraryText(r));
      vdata_ = {GNUTLS_DT_DNS_HOSTNAME,
                reinterpret_cast<unsigned char*>(const_cast<char*>(name_.c_str())), 0};
    }
    gnutls_session_set_verify_function(session_, &GnuTlsEngine::verifyPeer);
    return Error{};
  }

  TlsIo handshake(std::string& error) override {
    for (;;) {
      lowerFailure_.clear();
      const int r = gnutls_handshake(session_);
      if (r == GNUTLS_E_SUCCESS) return TlsIo::Done;
      if (r == GNUTLS_E_AGAIN) return wanted();
      if (r == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(r)) continue;
      error = failureText(r);
      // The server learns why, as it would from any other client (if the socket takes the
      // alert now).
      gnutls_alert_send_appropriate(session_, r);
      return TlsIo::Failed;
    }
  }

  std::string checkPeer(const std::string& name) const override {
    const unsigned status = status_;
    if (status == kNotVerified) return "tls: the certificate was not verified";
    if (status != 0) return statusText(status);
    // The handshake's verification checked the certificate for this very name; decoding
    // the certificate again would only repeat it.
    if (name == name_) return {};
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_, &count);
    if (!chain || count == 0) return "tls: the server sent no certificate";
    gnutls_x509_crt_t cert;
    if (gnutls_x509_crt_init(&cert) < 0) return "tls: out of memory";
    bool valid = false;
    if (gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
      const auto ip = net::parseIpAddress(name);
      valid = ip ? gnutls_x509_crt_check_ip(cert, ip->bytes.data(), ip->size(), 0) != 0
                 : gnutls_x509_crt_check_hostname2(cert, name.c_str(), 0) != 0;
    }
    gnutls_x509_crt_deinit(cert);
    if (!valid) return "x509: certificate is not valid for " + name;
    return {};
  }

  TlsIo readSome(char* buffer, std::size_t size, std::size_t& got, std::string& error) override {
    for (;;) {
      lowerFailure_.clear();
      const ssize_t n = gnutls_record_recv(session_, buffer, size);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return TlsIo::Done;
      }
      // A peer that drops TCP without close-notify ends the input like a close-notify.
      if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return TlsIo::Closed;
      if (n == GNUTLS_E_AGAIN) return wanted();
      // Interruptions, warning alerts and a server's renegotiation request (declined by
      // reading on) are not failures.
      if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) continue;
      error = failureText(static_cast<int>(n));
      return TlsIo::Failed;
    }
  }

  TlsIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                  std::string& error) override {
    const std::string_view bytes = firstPiece(pieces);
    for (;;) {
      lowerFailure_.clear();
      const ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
      if (n > 0) {
        written = static_cast<std::size_t>(n);
        return TlsIo::Done;
      }
      if (n == GNUTLS_E_AGAIN) return wanted();
      if (n == GNUTLS_E_INTERRUPTED) continue;
      error = n == 0 ? "tls: nothing was written" : failureText(static_cast<int>(n));
      return TlsIo::Failed;
    }
  }

  void shutdown() override {
    // Close-notify goes out if the socket takes it now; the peer's is not awaited.
    gnutls_bye(session_, GNUTLS_SHUT_WR);
  }

  // The context's answer to a server's certificate request: this engine's certificate, or
  // none. The library neither changes nor frees what it is given.
  static int retrieve(gnutls_session_t session, const gnutls_datum_t*, int,
                      const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                      unsigned int* pcertLength, gnutls_privkey_t* key);

 private:
  TlsIo wanted() const {
    return gnutls_record_get_direction(session_) == 1 ? TlsIo::WantWrite : TlsIo::WantRead;
  }

  // The library's text; a failed socket call adds the system's reason.
  std::string failureText(int code) const {
    std::string text = libraryText(code);
    if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      if (status_ != 0 && status_ != kNotVerified) text += ": " + statusText(status_);
    } else if ((code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR) &&
               !lowerFailure_.empty()) {
      text += ": " + lowerFailure_;
    }
    return text;
  }

  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, std::size_t size) {
    auto* self = static_cast<GnuTlsEngine*>(ptr);
    std::size_t got = 0;
    std::string error;
    switch (self->lower_.readSome(static_cast<char*>(data), size, got, error)) {
      case StreamIo::Done:
        return static_cast<ssize_t>(got);
      case StreamIo::Closed:
        return 0;
      case StreamIo::WantRead:
      case StreamIo::WantWrite:
        gnutls_transport_set_errno(self->session_, EAGAIN);
        return -1;
      case StreamIo::Failed:
        break;
    }
    self->failed(std::move(error));
    return -1;
  }

  static ssize_t push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int count) {
    auto* self = static_cast<GnuTlsEngine*>(ptr);
    constexpr int kMaxPieces = 16;
    std::string_view pieces[kMaxPieces];
    const int n = std::min(count, kMaxPieces);
    for (int i = 0; i < n; ++i)
      pieces[i] = std::string_view(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    std::size_t written = 0;
    std::string error;
    switch (self->lower_.writeSome(std::span<const std::string_view>(pieces, n), written, error)) {
      case StreamIo::Done:
        return static_cast<ssize_t>(written);
      case StreamIo::WantRead:
      case StreamIo::WantWrite:
        gnutls_transport_set_errno(self->session_, EAGAIN);
        return -1;
      case StreamIo::Closed:
      case StreamIo::Failed:
        break;
    }
    self->failed(std::move(error));
    return -1;
  }

  // Called by the handshake once the server's certificates have arrived: the chain and the
  // name verified against the context's roots, unless the same chain verified for the same
  // name a moment ago. A chain that comes with a stapled OCSP answer is verified every time,
  // with it. A failure ends the handshake with the library's verification error.
  static int verifyPeer(gnutls_session_t session) {
    auto* self = static_cast<GnuTlsEngine*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    gnutls_datum_t stapled{};
    std::string key;
    const auto now = VerifiedChains::Clock::now();
    if (chain && count > 0 && gnutls_ocsp_status_request_get(session, &stapled) < 0) {
      key = VerifiedChains::keyOf(self->name_, chain, count);
      if (self->verified_->contains(key, now)) {
        self->status_ = 0;
        return 0;
      }
    }
    unsigned status = 0;
    if (gnutls_certificate_verify_peers(session, &self->vdata_, 1, &status) < 0)
      return GNUTLS_E_CERTIFICATE_ERROR;
    self->status_ = status;
    if (status != 0) return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    if (!key.empty()) self->verified_->add(std::move(key), now);
    return 0;
  }

  // Only consulted with a time limit set, which this engine never sets; it never waits, and
  // a pull that finds nothing says so.
  static int pullTimeout(gnutls_transport_ptr_t, unsigned /*ms*/) { return 1; }

  // The lower stream failed: the library learns its system error, the failure's text its
  // reason.
  void failed(std::string reason) {
    const int code = lower_.failureCode();
    gnutls_transport_set_errno(session_, code != 0 ? code : EIO);
    lowerFailure_ = std::move(reason);
  }

  static constexpr unsigned kNotVerified = static_cast<unsigned>(-1);

  gnutls_session_t session_;
  const ClientCertificate* certificate_;
  std::shared_ptr<VerifiedChains> verified_;  // the context's
  std::string name_;
  net::IpAddress ip_;
  gnutls_typed_vdata_st vdata_{};
  unsigned status_ = kNotVerified;  // the verification's outcome, once the chain has come
};

// A chain as the library presents it, and a private key.
struct GnuTlsChain final : TlsCredential {
  static constexpr unsigned kMax = 16;
  gnutls_pcert_st certs[kMax];
  unsigned count = 0;
  ~GnuTlsChain() override {
    for (unsigned i = 0; i < count; ++i) gnutls_pcert_deinit(&certs[i]);
  }
};

struct GnuTlsKey final : TlsCredential {
  gnutls_privkey_t key = nullptr;
  ~GnuTlsKey() override { gnutls_privkey_deinit(key); }
};

int GnuTlsEngine::retrieve(gnutls_session_t session, const gnutls_datum_t*, int,
                           const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                           unsigned int* pcertLength, gnutls_privkey_t* key) {
  const auto* self = static_cast<const GnuTlsEngine*>(gnutls_session_get_ptr(session));
  *pcertLength = 0;
  *pcert = nullptr;
  *key = nullptr;
  if (!self || !self->certificate_) return 0;
  const auto* chain = static_cast<const GnuTlsChain*>(self->certificate_->chain.get());
  const auto* own = static_cast<const GnuTlsKey*>(self->certificate_->key.get());
  *pcert = const_cast<gnutls_pcert_st*>(chain->certs);
  *pcertLength = chain->count;
  *key = own->key;
  return 0;
}

gnutls_datum_t datumOf(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// The public key in DER, to compare a certificate's with a private key's.
std::string publicKeyDer(gnutls_pubkey_t key) {
  gnutls_datum_t out{};
  if (gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &out) < 0) return {};
  std::string der(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return der;
}

class GnuTlsContext final : public TlsContext {
 public:
  GnuTlsContext(gnutls_certificate_credentials_t credentials, gnutls_priority_t priority)
      : credentials_(credentials), priority_(priority) {}
  ~GnuTlsContext() override {
    gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(credentials_);
  }
  GnuTlsContext(const GnuTlsContext&) = delete;
  GnuTlsContext& operator=(const GnuTlsContext&) = delete;

  Result<std::unique_ptr<TlsEngine>> client(ByteStream& lower, const std::string& serverName,
                                            const ClientCertificate* certificate) override {
    gnutls_session_t session;
    // No session tickets: nothing is kept for resumption, and the server is not asked for
    // tickets that an idle session would hold. One key share, for the first of the groups
    // offered: a server that wants another group asks for it.
    int r = gnutls_init(&session,
                        GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP);
    if (r < 0) return Error("tls: " + libraryText(r));
    auto engine = std::make_unique<GnuTlsEngine>(session, lower, certificate, verified_);
    if ((r = gnutls_priority_set(session, priority_)) < 0 ||
        (r = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0)
      return Error("tls: " + libraryText(r));
    // The connection bounds its waits; the handshake itself has no time limit.
    gnutls_handshake_set_timeout(session, 0);
    if (Error e = engine->expect(serverName); e) return e;
    return std::unique_ptr<TlsEngine>(std::move(engine));
  }

  Result<std::shared_ptr<const TlsCredential>> certificateChain(std::string_view pem) override {
    auto chain = std::make_shared<GnuTlsChain>();
    unsigned count = GnuTlsChain::kMax;
    const gnutls_datum_t data = datumOf(pem);
    const int r =
        gnutls_pcert_list_import_x509_raw(chain->certs, &count, &data, GNUTLS_X509_FMT_PEM, 0);
    if (r < 0) return Error("not a PEM certificate chain: " + libraryText(r));
    chain->count = count;
    if (count == 0) return Error("not a PEM certificate chain: no certificate in it");
    return std::shared_ptr<const TlsCredential>(std::move(chain));
  }

  Result<std::shared_ptr<const TlsCredential>> privateKey(std::string_view pem) override {
    auto key = std::make_shared<GnuTlsKey>();
    int r = gnutls_privkey_init(&key->key);
    const gnutls_datum_t data = datumOf(pem);
    if (r >= 0)
      r = gnutls_privkey_import_x509_raw(key->key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (r < 0) return Error("not a PEM private key: " + libraryText(r));
    return std::shared_ptr<const TlsCredential>(std::move(key));
  }

  Error checkPair(const ClientCertificate& certificate) override {
    const auto* chain = dynamic_cast<const GnuTlsChain*>(certificate.chain.get());
    const auto* own = dynamic_cast<const GnuTlsKey*>(certificate.key.get());
    if (!chain || !own) return Error("the certificate and key were not read for this library");
    gnutls_pubkey_t pub;
    if (gnutls_pubkey_init(&pub) < 0) return Error("tls: out of memory");
    std::string fromKey;
    if (gnutls_pubkey_import_privkey(pub, own->key, 0, 0) >= 0) fromKey = publicKeyDer(pub);
    gnutls_pubkey_deinit(pub);
    if (fromKey.empty() || fromKey != publicKeyDer(chain->certs[0].pubkey))
      return Error("the private key is not the certificate's");
    return {};
  }

 private:
  gnutls_certificate_credentials_t credentials_;
  gnutls_priority_t priority_;
  std::shared_ptr<VerifiedChains> verified_ = std::make_shared<VerifiedChains>();
};

// The floor of every session's priorities (see gnuTlsContext), and the order of the groups.
constexpr std::string_view kFloor =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:%PROFILE_MEDIUM:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:"
    "-SIGN-DSA-SHA1:-SIGN-RSA-MD5:-ARCFOUR-128:-MD5";
constexpr std::string_view kX25519First = ":-GROUP-ALL:+GROUP-X25519:+GROUP-ALL";

// The trust roots: the CA file alone when given; else the file and the folder (either or
// both), and the system's store when neither is given. Empty when they loaded, else the
// failure's text.
std::string loadRoots(gnutls_certificate_credentials_t credentials, const TrustRoots& roots) {
  auto fail = [](const std::string& what, int r) {
    return "tls: cannot load the trust roots: " + what + ": " + libraryText(r);
  };
  if (!roots.caFile.empty()) {
    int r = gnutls_certificate_set_x509_trust_file(credentials, roots.caFile.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
    return r < 0 ? fail(roots.caFile, r) : std::string();
  }
  if (roots.file.empty() && roots.folder.empty()) {
    int r = gnutls_certificate_set_x509_system_trust(credentials);
    return r < 0 ? fail("the system store", r) : std::string();
  }
  if (!roots.file.empty()) {
    int r = gnutls_certificate_set_x509_trust_file(credentials, roots.file.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
    if (r < 0) return fail(roots.file, r);
  }
  if (!roots.folder.empty()) {
    int r = gnutls_certificate_set_x509_trust_dir(credentials, roots.folder.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (r < 0) return fail(roots.folder, r);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> gnuTlsContext(const TrustRoots& roots) {
  gnutls_certificate_credentials_t credentials;
  int r = gnutls_certificate_allocate_credentials(&credentials);
  if (r < 0) return Error("tls: cannot create a context: " + libraryText(r));
  if (std::string problem = loadRoots(credentials, roots); !problem.empty()) {
    gnutls_certificate_free_credentials(credentials);
    return Error(problem);
  }
  // A server that asks for a certificate gets the session's own, if it has one.
  gnutls_certificate_set_retrieve_function2(credentials, &GnuTlsEngine::retrieve);
  // The floor, spelled out rather than taken from the system's settings: TLS 1.2 or later;
  // the medium profile (112 bits of security: RSA and DH of 2048 bits or more, for the key
  // exchange and the server's chain alike); no SHA-1 or MD5 signatures; no export, NULL or
  // RC4 cipher suites (NORMAL has none). Of the groups, X25519 comes first, so that the one
  // key share a client hello carries is X25519's (the cheapest to make, and the group most
  // servers choose); the others follow in the library's order.
  gnutls_priority_t priority;
  const char* refused = nullptr;
  const std::string ordered = std::string(kFloor).append(kX25519First);
  if ((r = gnutls_priority_init2(&priority, ordered.c_str(), &refused, 0)) < 0 &&
      (r = gnutls_priority_init2(&priority, std::string(kFloor).c_str(), &refused, 0)) < 0) {
    gnutls_certificate_free_credentials(credentials);
    return Error("tls: cannot create a context: " + libraryText(r));
  }
  return std::shared_ptr<TlsContext>(std::make_shared<GnuTlsContext>(credentials, priority));
}

}  // namespace fleet::session
