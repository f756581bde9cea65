// TLS_LIBRARY: the library under every session's TLS, as Load takes it and as the program
// refuses it at start; SSL_CERT_FILE and SSL_CERT_DIR, whose roots are checked at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/config.h"
#include "settings_fixture.h"

namespace fleet::config {
namespace {

using models::TlsLibrary;
using namespace test_settings;

struct LibraryCase {
  const char* name;
  std::map<std::string, std::string> env;  // the other variables are unset
  TlsLibrary library = TlsLibrary::GnuTls;
  std::string fatal = {};  // the fatal line's message, when refused
};

void PrintTo(const LibraryCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kChoice = "variable `TLS_LIBRARY` must be `openssl`, `gnutls` or unset";

const LibraryCase kCases[] = {
    {.name = "UnsetIsGnuTls", .env = {}},
    {.name = "EmptyIsUnset", .env = {{"TLS_LIBRARY", ""}}},
    {.name = "OpenSsl", .env = {{"TLS_LIBRARY", "openssl"}}, .library = TlsLibrary::OpenSsl},
    {.name = "GnuTls", .env = {{"TLS_LIBRARY", "gnutls"}}},
    {.name = "CaseMatters", .env = {{"TLS_LIBRARY", "GnuTLS"}}, .fatal = kChoice},
    {.name = "OtherLibrary", .env = {{"TLS_LIBRARY", "wolfssl"}}, .fatal = kChoice},
    {.name = "Blank", .env = {{"TLS_LIBRARY", "gnutls "}}, .fatal = kChoice},
    // Read after the settings before it.
    {.name = "AfterTheStyle",
     .env = {{"PRESENCE_STYLE", "x"}, {"TLS_LIBRARY", "x"}},
     .fatal = "variable `PRESENCE_STYLE` must be `standard` or unset"},
};

using LibrarySettings = SettingsTable<LibraryCase>;

TEST_P(LibrarySettings, AcceptedOrRefusedAtStart) {
  const LibraryCase& c = GetParam();
  if (c.fatal.empty()) {
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    AppConfig = {};
    AppConfig.Extensions.Tls =
        c.library == TlsLibrary::GnuTls ? TlsLibrary::OpenSsl : TlsLibrary::GnuTls;
    Load();
    EXPECT_EQ(AppConfig.Extensions.Tls, c.library);
    return;
  }
  expectRefused("tls-library", c.name, c.env, c.fatal);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySettings, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Trust roots that would fail every handshake end the program at start, with either
// library; roots that serve are taken. Paths are relative to the program's folder, which
// holds an empty file, an empty folder and a folder of one certificate.
TEST(TrustRoots, RootsThatCannotServeEndTheProgramAtStart) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system bundle at " << bundle;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string fatal;  // empty: accepted
  } cases[] = {
      {"missing file",
       {{"SSL_CERT_FILE", "no-such.pem"}},
       "variable `SSL_CERT_FILE` names a file that cannot be read: no-such.pem: no such file or "
       "directory"},
      {"a folder as the file",
       {{"SSL_CERT_FILE", "empty-dir"}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_FILE` names a file that cannot be read: empty-dir: is a directory"},
      {"empty file",
       {{"SSL_CERT_FILE", "empty.pem"}},
       "variable `SSL_CERT_FILE` names a file that holds no PEM certificate: empty.pem"},
      {"a file without certificates",
       {{"SSL_CERT_FILE", "input.json"}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_FILE` names a file that holds no PEM certificate: input.json"},
      {"missing folder",
       {{"SSL_CERT_DIR", "no-such-dir"}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: no-such-dir: no such file or "
       "directory"},
      {"a file as the folder",
       {{"SSL_CERT_DIR", "empty.pem"}, {"TLS_LIBRARY", "openssl"}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: empty.pem: not a directory"},
      {"one missing folder of a list",
       {{"SSL_CERT_DIR", "certs:no-such-dir"}},
       "variable `SSL_CERT_DIR` names a folder that cannot be read: no-such-dir: no such file or "
       "directory"},
      {"empty folder alone",
       {{"SSL_CERT_DIR", "empty-dir"}},
       "variable `SSL_CERT_DIR` names a folder that holds no file: empty-dir"},
      {"empty folder beside a file",
       {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", "empty-dir"}},
       ""},
      {"a bundle and a folder", {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", "certs"}}, ""},
      {"a folder alone", {{"SSL_CERT_DIR", "certs"}, {"TLS_LIBRARY", "openssl"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto dir = programDir("trust-roots", tc.name);
    std::filesystem::create_directories(dir / "empty-dir");
    std::filesystem::create_directories(dir / "certs");
    std::ofstream(dir / "empty.pem", std::ios::trunc).close();
    std::filesystem::copy_file(bundle, dir / "certs" / "bundle.pem",
                               std::filesystem::copy_options::overwrite_existing);
    if (!tc.fatal.empty()) {
      expectRefused("trust-roots", tc.name, tc.env, tc.fatal);
      continue;
    }
    // Accepted: the program runs on past its start (no accounts: it only waits).
    test::ProcessOptions options = programOptions("trust-roots", tc.name, tc.env);
    options.timeLimit = std::chrono::milliseconds(1000);
    const test::ProcessResult result = test::runProcess(FLEET_BINARY, options);
    EXPECT_TRUE(result.timedOut) << result.err;
    EXPECT_EQ(result.err.find("SSL_CERT"), std::string::npos) << result.err;
  }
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
