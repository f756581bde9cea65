// TLS_LIBRARY: the library under every session's TLS, as Load takes it and as the program
// refuses it at start.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fleet::config
