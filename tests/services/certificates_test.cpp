// The fleet's client certificates with each TLS library: each file read once and shared,
// and the texts of the files that cannot serve.
#include "services/certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"
#include "support/prosody.h"
#include "support/test_env.h"

namespace fleet::services {
namespace {

namespace fs = std::filesystem;

// Certificates for two units from the shared Prosody's test CA, made once per run.
class CertificatesTest : public ::testing::Test {
 protected:
  // Runs once, before the tests. The script gets one path without an ending per unit, and the test
  // reads the pairs from there as a.pem with a.key and b.pem with b.key.
  static void SetUpTestSuite() {
    dir_ = fs::path(test::workDir()) / ("certs-" + test::Prosody::uniqueName("unit"));
    fs::create_directories(dir_);
    for (const char* unit : {"a", "b"}) {
      test::ProcessOptions options;
      options.args = {std::string(FLEET_SOURCE_DIR) + "/scripts/test-ca.sh", "client",
                      test::Prosody::dir(), std::string(unit) + "@localhost",
                      (dir_ / unit).string()};
      ASSERT_EQ(test::runProcess("/bin/bash", options).exitCode, 0);
    }
    // This one opens and reads without error but holds no certificate, so the refusal has to come
    // from parsing.
    std::ofstream(dir_ / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
    // Written before its mode is cleared, since mode 0 would refuse the write too. It can still be
    // removed at the end, as that needs rights on the folder and not on the file.
    std::ofstream(dir_ / "unreadable.pem") << "x";
    ::chmod((dir_ / "unreadable.pem").c_str(), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static fs::path dir_;
};
fs::path CertificatesTest::dir_;

TEST_F(CertificatesTest, EachFileIsReadOnceAndSharedAndBadFilesSayWhy) {
  if (test::Prosody::pid() < 0) GTEST_SKIP() << "the private Prosody (its test CA) is not running";
  struct Library {
    const char* name;
    Result<std::shared_ptr<session::TlsContext>> (*make)(const std::string&);
  };
  for (const Library& library :
       {Library{"gnutls", session::gnuTlsContext}, Library{"openssl", session::openSslContext}}) {
    SCOPED_TRACE(library.name);
    auto context = library.make(test::Prosody::caFile());
    ASSERT_TRUE(context);
    // A new store for each library, so the count of files below starts afresh and no object of one
    // library reaches the other.
    ClientCertificates certificates(context.value());
    auto a = certificates.get(path("a.pem"), path("a.key"));
    ASSERT_TRUE(a) << a.error().text();
    auto again = certificates.get(path("a.pem"), path("a.key"));
    ASSERT_TRUE(again);
    // Equal pointers: the second call handed out the first one's object and not a copy.
    EXPECT_EQ(a.value(), again.value());
    auto b = certificates.get(path("b.pem"), path("b.key"));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NE(a.value()->chain, b.value()->chain);
    // These are a.pem, a.key, b.pem and b.key. The three calls named six files, so reading the
    // repeated pair again would show here.
    EXPECT_EQ(certificates.files(), 4u);

    const std::string unreadable =
        ::geteuid() == 0
            ? std::string()
            : "client certificate " + path("unreadable.pem") + ": open: permission denied";
    // Each row has one fault. A folder can be opened and fails only when read, hence its different
    // text. The garbage row stops after the colon, as the rest is the library's own wording. In
    // the row of a.pem with b.key both files were already accepted with their own partners, so it
    // is the pair that is refused.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {path("missing.pem"), path("a.key"),
         "client certificate " + path("missing.pem") + ": open: no such file or directory"},
        {path("a.pem"), path("missing.key"),
         "private key " + path("missing.key") + ": open: no such file or directory"},
        {dir_.string(), path("a.key"),
         "client certificate " + dir_.string() + ": read: is a directory"},
        {path("garbage.pem"), path("a.key"), "client certificate " + path("garbage.pem") + ": "},
        {path("a.pem"), path("a.pem"), "private key " + path("a.pem") + ": not a PEM private key"},
        {path("a.pem"), path("b.key"),
         "client certificate " + path("a.pem") + " and private key " + path("b.key") +
             ": the private key is not the certificate's"},
        {path("a.pem"), "", "client certificate " + path("a.pem") + " without a key"},
        {"", path("a.key"), "private key " + path("a.key") + " without a certificate"},
        {path("unreadable.pem"), path("a.key"), unreadable},
    };
    for (const auto& [certificate, key, text] : refused) {
      if (text.empty()) continue;  // root reads any file
      SCOPED_TRACE(certificate + " / " + key);
      auto made = certificates.get(certificate, key);
      ASSERT_FALSE(made);
      // Only the expected length is compared, so a row may give just the start of the text.
      EXPECT_EQ(made.error().text().substr(0, text.size()), text);
      // Refused again with the same text.
      EXPECT_EQ(certificates.get(certificate, key).error().text(), made.error().text());
    }
  }
}

}  // namespace
}  // namespace fleet::services
