// The whole program logging in with SASL_MECHANISMS against real servers that keep salted
// passwords: the mechanism each unit chose, the server's refusal of a wrong password, the
// logins counted by mechanism, and no secret of the exchange in either output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "session/scram.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::scram::base64Decode;
using session::scram::base64Encode;

struct Account {
  std::string user, password;
  int port;
  bool wrongPassword = false;
  std::string jid() const { return user + "@localhost"; }
};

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

// The program with SASL_MECHANISMS=SCRAM-SHA-256,SCRAM-SHA-1,PLAIN and `accounts` (on servers
// whose CAs are `caFiles` and whose SCRAM hash is `hashOf` by port): the right passwords log
// in with their server's SCRAM, the wrong ones are refused with the server's condition, the
// logins are counted by mechanism, and no secret of any exchange is in either output.
void expectScramLogins(const std::vector<Account>& accounts,
                       const std::vector<std::string>& caFiles,
                       const std::map<int, session::scram::Hash>& hashOf) {
  const fs::path dir = fs::path(test::workDir()) / ("login-" + test::Prosody::uniqueName("run"));
  // An empty folder beside the bundle: no system roots (a missing one would end the tool).
  fs::create_directories(dir / "no-dir");
  nlohmann::json records = nlohmann::json::array();
  for (const auto& a : accounts)
    records.push_back(
        {{"username", a.user}, {"password", a.password}, {"host", "localhost"}, {"port", a.port}});
  std::ofstream(dir / "units.json") << records.dump();
  test::ProcessOptions options;
  options.workDir = dir.string();
  options.env = {{"CREDENTIALS_FILE_LOCATION", "units.json"},
                 {"SASL_MECHANISMS", "SCRAM-SHA-256,SCRAM-SHA-1,PLAIN"},
                 {"SUMMARY_FILE", "summary.json"},
                 {"STATS_INTERVAL", std::nullopt},
                 // Each server has a test CA of its own: the tool trusts both.
                 {"SSL_CERT_FILE", (dir / "cas.pem").string()},
                 {"SSL_CERT_DIR", (dir / "no-dir").string()}};
  {
    std::ofstream bundle(dir / "cas.pem");
    for (const auto& ca : caFiles) bundle << std::ifstream(ca).rdbuf();
  }
  test::Process run(FLEET_BINARY, options);
  for (const auto& a : accounts) {
    if (a.wrongPassword)
      EXPECT_TRUE(run.waitFor(test::Stream::Out, "auth failure: not-authorized", 30s));
    else
      EXPECT_TRUE(run.waitFor(test::Stream::Err, "<" + a.jid() + "> sent online status", 30s))
          << a.jid();
  }
  run.signal(SIGTERM);
  run.wait(10s);
  const std::string& out = run.out();
  const std::string& err = run.err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;

  // Each unit took the first of the list that its server offers.
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.jid());
    const auto hash = hashOf.at(a.port);
    const auto secrets = scramSecrets(out, a, hash);
    ASSERT_EQ(secrets.size(), 4u) << "the unit's exchange is not in the traffic log";
    for (const std::string* text : {&out, &err}) {
      EXPECT_EQ(text->find(a.password), std::string::npos);
      for (const auto& secret : secrets) EXPECT_EQ(text->find(secret), std::string::npos) << secret;
    }
  }
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = out.find("XMPP connection failed: : auth failure: not-authorized",
                                          at)) != std::string::npos;
       ++at)
    ++refused;
  std::map<session::scram::Hash, int> logins;
  int wrong = 0;
  for (const auto& a : accounts) a.wrongPassword ? ++wrong : ++logins[hashOf.at(a.port)];
  EXPECT_EQ(refused, static_cast<std::size_t>(wrong));
  EXPECT_NE(out.find("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">[redacted]</response>"),
            std::string::npos);

  std::ifstream summaryFile(dir / "summary.json");
  const auto summary = nlohmann::json::parse(summaryFile, nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["counts"]["logins_scram_sha_1"], logins[session::scram::Hash::Sha1]);
  EXPECT_EQ(summary["counts"]["logins_scram_sha_256"], logins[session::scram::Hash::Sha256]);
  EXPECT_EQ(summary["counts"]["logins_plain"], 0);
  EXPECT_EQ(summary["settings"]["SASL_MECHANISMS"],
            nlohmann::json({"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"}));
  EXPECT_EQ(summary["histograms"]["sasl"]["count"], accounts.size() - wrong);
  fs::remove_all(dir);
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
                server->port(), wrong};
      ASSERT_TRUE(server->createAccount("localhost", a.user, a.password));
      if (wrong) a.password = "not-" + a.password;
      accounts.push_back(a);
    }

  expectScramLogins(
      accounts, {sha1.caFile(), sha256.caFile()},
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
    accounts.push_back({"unit1", "secret1", server->port()});
    accounts.push_back({"unit2", "secret2", server->port()});
    accounts.push_back({"unit3", "not-secret3", server->port(), true});
  }
  expectScramLogins(
      accounts, {sha1.caFile(), sha256.caFile()},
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
  const fs::path dir = fs::path(test::workDir()) / ("external-" + test::Prosody::uniqueName("run"));
  fs::create_directories(dir);
  for (const auto& user : {server.own, server.other}) {
    test::ProcessOptions make;
    make.args = {std::string(FLEET_SOURCE_DIR) + "/scripts/test-ca.sh", "client", server.dir,
                 user + "@localhost", (dir / user).string()};
    ASSERT_EQ(test::runProcess("/bin/bash", make).exitCode, 0);
  }
  auto record = [&](const std::string& user, const std::string& certificate,
                    const std::string& key) {
    nlohmann::json r = {{"username", user}, {"host", "localhost"}, {"port", server.port}};
    if (!certificate.empty()) r["certificate"] = (dir / certificate).string();
    if (!key.empty()) r["key"] = (dir / key).string();
    return r;
  };
  nlohmann::json records = {
      record(server.own, server.own + ".pem", server.own + ".key"),
      // Another unit's certificate, which the server trusts, for this unit's account.
      record(server.borrower, server.other + ".pem", server.other + ".key"),
      record(server.missing, "nothing.pem", server.own + ".key"),
      record(server.plain, "", ""),
  };
  records[3]["password"] = server.plainPassword;
  std::ofstream(dir / "units.json") << records.dump();

  for (const char* library : {"gnutls", "openssl"}) {
    SCOPED_TRACE(library);
    test::ProcessOptions options;
    options.workDir = dir.string();
    options.env = {{"CREDENTIALS_FILE_LOCATION", "units.json"},
                   {"SASL_MECHANISMS", "EXTERNAL,PLAIN"},
                   {"TLS_LIBRARY", library},
                   {"SUMMARY_FILE", "summary.json"},
                   {"STATS_INTERVAL", std::nullopt},
                   {"SSL_CERT_FILE", server.caFile},
                   {"SSL_CERT_DIR", server.caDir}};
    test::Process run(FLEET_BINARY, options);
    EXPECT_TRUE(
        run.waitFor(test::Stream::Err, "<" + server.own + "@localhost> sent online status", 30s));
    EXPECT_TRUE(run.waitFor(test::Stream::Out, "auth failure: not-authorized", 30s));
    // The unit without a certificate uses PLAIN, where the server offers it.
    if (server.plainOffered)
      EXPECT_TRUE(run.waitFor(test::Stream::Err,
                              "<" + server.plain + "@localhost> sent online status", 30s));
    else
      EXPECT_TRUE(
          run.waitFor(test::Stream::Out,
                      "no matching authentication ([PLAIN]) supported by server: [EXTERNAL]", 30s));
    run.signal(SIGTERM);
    run.wait(10s);
    EXPECT_EQ(run.err().find("Sanitizer"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("Unable to initialise client for " + server.missing +
                             "@localhost: client certificate " + (dir / "nothing.pem").string() +
                             ": open: no such file or directory\n"),
              std::string::npos)
        << run.err();
    const int refused = server.plainOffered ? 1 : 2;
    std::size_t failures = 0;
    for (std::size_t at = 0;
         (at = run.out().find("XMPP connection failed", at)) != std::string::npos; ++at)
      ++failures;
    EXPECT_EQ(failures, static_cast<std::size_t>(refused)) << run.out();
    std::ifstream summaryFile(dir / "summary.json");
    const auto summary = nlohmann::json::parse(summaryFile, nullptr, false);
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
                        test::Prosody::uniqueName("plain"), "pw", false});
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
