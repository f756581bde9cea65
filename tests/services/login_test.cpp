// The whole program logging in with SASL_MECHANISMS against real servers that keep salted
// passwords: the mechanism each unit chose, the server's refusal of a wrong password, the
// logins counted by mechanism, and no secret of the exchange in either output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "session/scram.h"
#include "support/fleet_run.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"
#include "support/traffic_log.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::scram::base64Decode;
using session::scram::base64Encode;

using test::Account;

// The tests give a unit a wrong password by putting "not-" before its own.
bool wrongPassword(const Account& a) {
  return a.password.starts_with("not-");
}

std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// What a unit's SCRAM exchange must never show: from the client's nonce in its first
// message and the server's first message (both in the traffic log), the salted password
// (base64 and hex) and the client's final message with its proof, as the client made them.
std::vector<std::string> scramSecrets(const std::string& traffic, const Account& a,
                                      session::scram::Hash hash) {
  const std::string mechanism(session::scram::mechanismName(hash));
  std::vector<std::string> secrets;
  const std::regex auth("mechanism=\"" + mechanism + "\">([^<]+)</auth>");
  const std::regex challenge("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>([^<]+)<");
  for (std::sregex_iterator m(traffic.begin(), traffic.end(), auth), end; m != end; ++m) {
    auto first = base64Decode((*m)[1].str());
    if (!first || first->find("n=" + a.user + ",") == std::string::npos) continue;
    const std::string nonce = first->substr(first->find(",r=") + 3);
    for (std::sregex_iterator c(traffic.begin(), traffic.end(), challenge); c != end; ++c) {
      auto serverFirst = base64Decode((*c)[1].str());
      if (!serverFirst || serverFirst->rfind("r=" + nonce, 0) != 0) continue;
      session::scram::Client client(hash, a.user, a.password, nonce);
      auto final = client.clientFinal(*serverFirst);
      EXPECT_TRUE(final) << final.error().text();
      if (!final) continue;
      secrets.push_back(base64Encode(*final));
      secrets.push_back(final->substr(final->find(",p=") + 3));
      // The salted password: s= and i= of the server's first message.
      const std::regex fields(",s=([^,]+),i=([0-9]+)");
      std::smatch f;
      EXPECT_TRUE(std::regex_search(*serverFirst, f, fields)) << *serverFirst;
      auto salt = base64Decode(f[1].str());
      EXPECT_TRUE(salt);
      const EVP_MD* md = hash == session::scram::Hash::Sha1 ? EVP_sha1() : EVP_sha256();
      unsigned char salted[32];
      const int size = EVP_MD_get_size(md);
      EXPECT_EQ(PKCS5_PBKDF2_HMAC(a.password.data(), static_cast<int>(a.password.size()),
                                  reinterpret_cast<const unsigned char*>(salt->data()),
                                  static_cast<int>(salt->size()), std::stoi(f[2].str()), md, size,
                                  salted),
                1);
      secrets.push_back(
          base64Encode(std::string_view(reinterpret_cast<const char*>(salted), size)));
      secrets.push_back(hex(salted, static_cast<std::size_t>(size)));
    }
  }
  return secrets;
}

// The program with SASL_MECHANISMS=SCRAM-SHA-256,SCRAM-SHA-1,PLAIN and `accounts` (on two
// servers, the one's CA in `caFile`, the other's in `caDir`, whose SCRAM hash is `hashOf` by
// port): the right passwords log in with their server's SCRAM, the wrong ones are refused
// with the server's condition, the logins are counted by mechanism, and no secret of any
// exchange is in either output.
void expectScramLogins(const std::vector<Account>& accounts, const std::string& caFile,
                       const std::string& caDir,
                       const std::map<long, session::scram::Hash>& hashOf) {
  test::FleetRun run(accounts, {{"SASL_MECHANISMS", "SCRAM-SHA-256,SCRAM-SHA-1,PLAIN"},
                                {"SUMMARY_FILE", "summary.json"},
                                // Each server has a test CA of its own: the tool trusts both,
                                // and no system roots.
                                {"SSL_CERT_FILE", caFile},
                                {"SSL_CERT_DIR", caDir}});
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (wrongPassword(accounts[i]))
      EXPECT_TRUE(run.process().waitFor(test::Stream::Out, "auth failure: not-authorized", 30s));
    else
      EXPECT_TRUE(run.waitOnline({i})) << accounts[i].jid();
  }
  run.stopAndCheckSecrets();
  const std::string& out = run.process().out();
  const std::string& err = run.process().err();

  // Each unit took the first of the list that its server offers.
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.jid());
    const auto hash = hashOf.at(a.port);
    const auto secrets = scramSecrets(out, a, hash);
    ASSERT_EQ(secrets.size(), 4u) << "the unit's exchange is not in the traffic log";
    for (const std::string* text : {&out, &err})
      for (const auto& secret : secrets) EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  const std::size_t refused =
      test::countOf(out, "XMPP connection failed: : auth failure: not-authorized");
  std::map<session::scram::Hash, int> logins;
  int wrong = 0;
  for (const auto& a : accounts) wrongPassword(a) ? ++wrong : ++logins[hashOf.at(a.port)];
  EXPECT_EQ(refused, static_cast<std::size_t>(wrong));
  EXPECT_NE(out.find("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">[redacted]</response>"),
            std::string::npos);

  const auto summary = run.summary();
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["counts"]["logins_scram_sha_1"], logins[session::scram::Hash::Sha1]);
  EXPECT_EQ(summary["counts"]["logins_scram_sha_256"], logins[session::scram::Hash::Sha256]);
  EXPECT_EQ(summary["counts"]["logins_plain"], 0);
  EXPECT_EQ(summary["settings"]["SASL_MECHANISMS"],
            nlohmann::json({"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"}));
  EXPECT_EQ(summary["histograms"]["sasl"]["count"], accounts.size() - wrong);
}

TEST(Login, ScramWithEachHashAgainstProsodysSaltedStorage) {
  const int base = test::portBase();
  test::PrivateProsody sha1("prosody-scram-sha1", base + 500,
                            {{"PROSODY_AUTHENTICATION", "internal_hashed"}});
  test::PrivateProsody sha256(
      "prosody-scram-sha256", base + 501,
      {{"PROSODY_AUTHENTICATION", "internal_hashed"}, {"PROSODY_PASSWORD_HASH", "SHA-256"}});
  ASSERT_TRUE(sha1.started());
  ASSERT_TRUE(sha256.started());

  std::vector<Account> accounts;
  for (const auto* server : {&sha1, &sha256})
    for (bool wrong : {false, false, true}) {
      Account a{test::Prosody::uniqueName("scram"), "pw-" + test::Prosody::uniqueName("s"),
                "localhost", server->port()};
      ASSERT_TRUE(server->createAccount("localhost", a.user, a.password));
      if (wrong) a.password = "not-" + a.password;
      accounts.push_back(a);
    }

  expectScramLogins(
      accounts, sha1.caFile(), sha256.caDir(),
      {{sha1.port(), session::scram::Hash::Sha1}, {sha256.port(), session::scram::Hash::Sha256}});
}

// ejabberd with its accounts stored as salted SCRAM keys, with each hash.
class PrivateEjabberd {
 public:
  // With the accounts unit1..unit3 (passwords secret1..secret3) stored as SCRAM keys.
  PrivateEjabberd(const std::string& name, int port,
                  std::map<std::string, std::optional<std::string>> env)
      : dir_(test::workDir() + "/" + name), port_(port) {
    test::ProcessOptions options;
    options.args = {std::string(FLEET_SOURCE_DIR) + "/scripts/ejabberd.sh", "start", dir_,
                    std::to_string(port)};
    options.env = std::move(env);
    options.env["EJABBERD_ACCOUNTS"] = "3";
    options.timeLimit = std::chrono::seconds(120);
    started_ = test::runProcess("/bin/bash", options).exitCode == 0;
  }
  ~PrivateEjabberd() {
    test::ProcessOptions options;
    options.args = {std::string(FLEET_SOURCE_DIR) + "/scripts/ejabberd.sh", "stop", dir_};
    test::runProcess("/bin/bash", options);
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string caDir() const { return dir_ + "/ca-dir"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_;
  bool started_ = false;
};

TEST(Login, ScramWithEachHashAgainstEjabberdsStoredKeys) {
  // Each with its Erlang distribution on the port above its own.
  PrivateEjabberd sha1("ejabberd-scram-sha1", test::portBase() + 510,
                       {{"EJABBERD_SCRAM_HASH", "sha"}});
  PrivateEjabberd sha256("ejabberd-scram-sha256", test::portBase() + 512,
                         {{"EJABBERD_SCRAM_HASH", "sha256"}});
  ASSERT_TRUE(sha1.started());
  ASSERT_TRUE(sha256.started());
  std::vector<Account> accounts;
  for (const auto* server : {&sha1, &sha256}) {
    accounts.push_back({"unit1", "secret1", "localhost", server->port()});
    accounts.push_back({"unit2", "secret2", "localhost", server->port()});
    accounts.push_back({"unit3", "not-secret3", "localhost", server->port()});
  }
  expectScramLogins(
      accounts, sha1.caFile(), sha256.caDir(),
      {{sha1.port(), session::scram::Hash::Sha1}, {sha256.port(), session::scram::Hash::Sha256}});
}

// A server that logs units in by their client certificates, and its accounts for the units
// of the EXTERNAL test.
struct CertificateServer {
  std::string name;
  int port;
  std::string dir;  // where its test CA is
  std::string caFile, caDir;
  std::string own, other, borrower, missing, plain, plainPassword;
  bool plainOffered;  // whether the server offers PLAIN beside EXTERNAL
};

// SASL_MECHANISMS=EXTERNAL,PLAIN with each TLS library: a unit with its own certificate logs
// in, one with another unit's is refused, a unit without a certificate does not try
// EXTERNAL, and a file that cannot be read fails the unit's creation.
void expectExternalLogins(const CertificateServer& server) {
  // The certificates, made once for both libraries' runs.
  const fs::path dir = fs::path(test::workDir()) / ("external-" + test::Prosody::uniqueName("run"));
  fs::create_directories(dir);
  for (const auto& user : {server.own, server.other}) {
    test::ProcessOptions make;
    make.args = {std::string(FLEET_SOURCE_DIR) + "/scripts/test-ca.sh", "client", server.dir,
                 user + "@localhost", (dir / user).string()};
    ASSERT_EQ(test::runProcess("/bin/bash", make).exitCode, 0);
  }
  auto unit = [&](const std::string& user, const std::string& certificate, const std::string& key) {
    return Account{
        user, "", "localhost", server.port, (dir / certificate).string(), (dir / key).string()};
  };
  const std::vector<Account> units = {
      unit(server.own, server.own + ".pem", server.own + ".key"),
      // Another unit's certificate, which the server trusts, for this unit's account.
      unit(server.borrower, server.other + ".pem", server.other + ".key"),
      unit(server.missing, "nothing.pem", server.own + ".key"),
      {server.plain, server.plainPassword, "localhost", server.port},
  };

  for (const char* library : {"gnutls", "openssl"}) {
    SCOPED_TRACE(library);
    test::FleetRun run(units, {{"SASL_MECHANISMS", "EXTERNAL,PLAIN"},
                               {"TLS_LIBRARY", library},
                               {"SUMMARY_FILE", "summary.json"},
                               {"SSL_CERT_FILE", server.caFile},
                               {"SSL_CERT_DIR", server.caDir}});
    EXPECT_TRUE(run.waitOnline({0}));
    EXPECT_TRUE(run.process().waitFor(test::Stream::Out, "auth failure: not-authorized", 30s));
    // The unit without a certificate uses PLAIN, where the server offers it.
    if (server.plainOffered)
      EXPECT_TRUE(run.waitOnline({3}));
    else
      EXPECT_TRUE(run.process().waitFor(
          test::Stream::Out, "no matching authentication ([PLAIN]) supported by server: [EXTERNAL]",
          30s));
    run.stopAndCheckSecrets();
    const std::string& out = run.process().out();
    const std::string& err = run.process().err();
    EXPECT_NE(err.find("Unable to initialise client for " + server.missing +
                       "@localhost: client certificate " + (dir / "nothing.pem").string() +
                       ": open: no such file or directory\n"),
              std::string::npos)
        << err;
    const int refused = server.plainOffered ? 1 : 2;
    EXPECT_EQ(test::countOf(out, "XMPP connection failed"), static_cast<std::size_t>(refused))
        << out;
    const auto summary = run.summary();
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["counts"]["logins_external"], 1);
    EXPECT_EQ(summary["counts"]["logins_plain"], server.plainOffered ? 1 : 0);
    EXPECT_EQ(summary["failed"]["create"]["count"], 1);
    EXPECT_EQ(summary["failed"]["auth"]["count"], refused);
  }
  fs::remove_all(dir);
}

// Prosody's client-certificate login (mod_auth_ccert), which offers EXTERNAL alone.
TEST(Login, ExternalWithEachUnitsCertificateOnBothTlsLibraries) {
  test::PrivateProsody server("prosody-ccert", test::portBase() + 502,
                              {{"PROSODY_CLIENT_CERTIFICATES", "1"}});
  ASSERT_TRUE(server.started());
  expectExternalLogins({"prosody", server.port(), server.dir(), server.caFile(), server.caDir(),
                        test::Prosody::uniqueName("own"), test::Prosody::uniqueName("other"),
                        test::Prosody::uniqueName("borrower"), test::Prosody::uniqueName("missing"),
                        test::Prosody::uniqueName("plain"),
                        "pw-" + test::Prosody::uniqueName("plain"), false});
}

// ejabberd asking for client certificates: EXTERNAL beside its other mechanisms.
TEST(Login, ExternalAndPlainAgainstEjabberdThatAsksForCertificates) {
  PrivateEjabberd server("ejabberd-ccert", test::portBase() + 514,
                         {{"EJABBERD_CLIENT_CERTIFICATES", "1"}});
  ASSERT_TRUE(server.started());
  expectExternalLogins({"ejabberd", server.port(), server.dir(), server.caFile(), server.caDir(),
                        "unit1", "unit2", "unit3", "unit4", "unit2", "secret2", true});
}

}  // namespace
}  // namespace fleet
