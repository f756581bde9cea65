// TLS_LIBRARY: the library under every session's TLS, as Load takes it and as the program
// refuses it at start; SSL_CERT_FILE and SSL_CERT_DIR, whose roots are checked at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/config.h"
#include "settings_fixture.h"
#include "support/process.h"

namespace fleet::config {
namespace {

using models::TlsLibrary;
using namespace test_settings;

const std::string kChoice = "variable `TLS_LIBRARY` must be `openssl`, `gnutls` or unset";

const StartCase kCases[] = {
    {.name = "UnsetIsGnuTls", .env = {}},
    {.name = "EmptyIsUnset", .env = {{"TLS_LIBRARY", ""}}},
    {.name = "OpenSsl", .env = {{"TLS_LIBRARY", "openssl"}}, .library = TlsLibrary::OpenSsl},
    {.name = "GnuTls", .env = {{"TLS_LIBRARY", "gnutls"}}},
    {.name = "CaseMatters", .env = {{"TLS_LIBRARY", "GnuTLS"}}, .fatal = kChoice},
    {.name = "OtherLibrary",
     .env = {{"TLS_LIBRARY", "wolfssl"}},
     .fatal = kChoice,
     .program = Program::Refused},
    {.name = "Blank", .env = {{"TLS_LIBRARY", "gnutls "}}, .fatal = kChoice},
    // Read after the settings before it.
    {.name = "AfterTheStyle",
     .env = {{"PRESENCE_STYLE", "x"}, {"TLS_LIBRARY", "x"}},
     .fatal = "variable `PRESENCE_STYLE` must be `standard` or unset"},
};

INSTANTIATE_TEST_SUITE_P(TlsLibrary, StartSettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Trust roots that would fail every handshake are refused at start, with either library;
// roots that serve are taken into the configuration as given. The folder of the case holds
// an empty file, an empty folder and a folder of one certificate; the last case is also run
// as the program, with a path relative to its folder.
TEST(TrustRoots, RootsThatCannotServeAreRefusedAtStart) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system bundle at " << bundle;
  const std::filesystem::path dir = programDir("trust-roots", "in-process");
  std::filesystem::create_directories(dir / "empty-dir");
  std::filesystem::create_directories(dir / "certs");
  std::ofstream(dir / "empty.pem", std::ios::trunc).close();
  std::filesystem::copy_file(bundle, dir / "certs" / "bundle.pem",
                             std::filesystem::copy_options::overwrite_existing);
  const auto at = [&](const char* name) { return (dir / name).string(); };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string fatal;  // empty: accepted
  } cases[] = {
      {"missing file",
       {{"SSL_CERT_FILE", at("no-such.pem")}},
       "variable `SSL_CERT_FILE` names a file that cannot be read: " + at("no-such.pem") +
           ": no such file or directory"},
      {"a folder as the file",
       {{"SSL_CERT_FILE", at("empty-dir")}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_FILE` names a file that cannot be read: " + at("empty-dir") +
           ": is a directory"},
      {"empty file",
       {{"SSL_CERT_FILE", at("empty.pem")}},
       "variable `SSL_CERT_FILE` names a file that holds no PEM certificate: " + at("empty.pem")},
      {"a file without certificates",
       {{"SSL_CERT_FILE", at("input.json")}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_FILE` names a file that holds no PEM certificate: " + at("input.json")},
      {"missing folder",
       {{"SSL_CERT_DIR", at("no-such-dir")}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: " + at("no-such-dir") +
           ": no such file or directory"},
      {"a file as the folder",
       {{"SSL_CERT_DIR", at("empty.pem")}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: " + at("empty.pem") +
           ": not a directory"},
      {"one missing folder of a list",
       {{"SSL_CERT_DIR", at("certs") + ":" + at("no-such-dir")}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: " + at("no-such-dir") +
           ": no such file or directory"},
      {"empty folder alone",
       {{"SSL_CERT_DIR", at("empty-dir")}},
       "variable `SSL_CERT_DIR` names a folder that holds no file: " + at("empty-dir")},
      {"empty folder beside a file",
       {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", at("empty-dir")}},
       ""},
      {"a bundle and a folder", {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", at("certs")}}, ""},
      {"a folder alone", {{"SSL_CERT_DIR", at("certs")}, {"TLS_LIBRARY", "openssl"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : tc.env) ::setenv(name.c_str(), value.c_str(), 1);
    const Result<Config> loaded = Load();
    if (!tc.fatal.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), tc.fatal);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().text();
    const auto value = [&](const char* name) {
      return tc.env.count(name) ? tc.env.at(name) : std::string();
    };
    EXPECT_EQ(loaded->Extensions.CertFile, value("SSL_CERT_FILE"));
    EXPECT_EQ(loaded->Extensions.CertDir, value("SSL_CERT_DIR"));
  }
  for (const char* name : kVariables) ::unsetenv(name);
  const auto program = programDir("trust-roots", "program");
  std::ofstream(program / "empty.pem", std::ios::trunc).close();
  expectRefused("trust-roots", "program", {{"SSL_CERT_FILE", "empty.pem"}},
                "variable `SSL_CERT_FILE` names a file that holds no PEM certificate: empty.pem");
}

// A file that looks like certificates and does not load: each library says so when the
// shared context is made, before the first unit dials, and that ends the program too.
TEST(TrustRoots, RootsThatTheLibraryCannotLoadEndTheProgramBeforeTheFirstDial) {
  const std::pair<std::string, std::string> cases[] = {
      {"openssl", "error:04800064:PEM routines::bad base64 decode"},
      {"gnutls", "Base64 unexpected header error."},
  };
  for (const auto& [library, text] : cases) {
    SCOPED_TRACE(library);
    const auto dir = programDir("trust-roots", "unloadable-" + library);
    std::ofstream(dir / "garbage.pem", std::ios::trunc)
        << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    test::ProcessOptions options =
        programOptions("trust-roots", "unloadable-" + library,
                       {{"SSL_CERT_FILE", "garbage.pem"}, {"TLS_LIBRARY", library}});
    // A unit whose port nothing listens on: a dial would fail, and none comes.
    std::ofstream(dir / "input.json", std::ios::trunc)
        << R"([{"username": "u", "password": "p", "host": "127.0.0.1", "port": 1}])";
    options.timeLimit = std::chrono::seconds(10);
    const test::ProcessResult result = test::runProcess(FLEET_BINARY, options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.ends_with(
        "Unable to set up TLS: tls: cannot load the trust roots: garbage.pem: " + text + "\n"))
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace fleet::config
