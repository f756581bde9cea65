// The private Prosody that the integration tests talk to (scripts/prosody.sh), and its
// accounts and test CA.
//
// The shared instance is started once per ctest run in $FLEET_TEST_WORK_DIR/prosody on
// port $FLEET_TEST_PORT_BASE, on 127.0.0.1 and 127.0.0.2, with three virtual hosts:
//   kTlsHost       "localhost"  certificate from the test CA: STARTTLS offered
//   kPlainHost     "127.0.0.1"  no certificate: no STARTTLS, PLAIN in clear text
//   kMismatchHost  "127.0.0.2"  the localhost certificate: a name mismatch for clients
// Tests run in parallel processes against it, so each test makes its own accounts with
// names from uniqueName(). A test that kills or stops its server uses a PrivateProsody.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fleet::test {

inline constexpr const char* kTlsHost = "localhost";
inline constexpr const char* kPlainHost = "127.0.0.1";
inline constexpr const char* kMismatchHost = "127.0.0.2";

// Writes Prosody's account file for user@host under a server directory (as
// `prosody.sh account` does); Prosody reads it at the next login. User and host are
// lower-cased, as Prosody prepares them. False when the file cannot be written.
bool writeProsodyAccount(const std::string& serverDir, const std::string& host,
                         const std::string& user, const std::string& password);

// A test's account: user@host, and the port of its server (a long: a test may give a port
// outside the TCP range, as a credentials file can); in a credentials file, its client
// certificate and key files when it has them.
struct Account {
  std::string user;
  std::string password;
  std::string host;
  long port;
  std::string certificate = {};
  std::string key = {};
  std::string jid() const { return user + "@" + host; }
};

// The command line (after /usr/bin/python3) of the commander peer, tests/support/commander.py:
// it logs in as jid to 127.0.0.1:port, trusting caFile. Callers append its other options.
std::vector<std::string> commanderArgs(const std::string& jid, const std::string& password,
                                       int port, const std::string& caFile);

class Prosody {
 public:
  static std::string dir();     // $FLEET_TEST_WORK_DIR/prosody
  static int port();            // $FLEET_TEST_PORT_BASE
  static std::string caFile();  // the test CA certificate, dir()/ca.pem
  static std::string caDir();   // a hashed directory holding only the test CA

  // The running server's pid, or -1.
  static int pid();

  // Creates (or replaces) user@host on the shared server. Takes effect at once.
  static bool createAccount(const std::string& host, const std::string& user,
                            const std::string& password);

  // A lower-case account name that no other test process or call uses:
  // "<prefix>-<pid>-<n>".
  static std::string uniqueName(std::string_view prefix);

  // Points SSL_CERT_FILE and SSL_CERT_DIR of this process at the test CA, so that TLS
  // contexts made afterwards trust the server certificate (and nothing else).
  static void trustTestCa();
};

// A Prosody of a test's own, for tests that stop, kill or restart their server. Started
// by the constructor in $FLEET_TEST_WORK_DIR/<name> on `port` (pick one of the test's
// own ports above FLEET_TEST_PORT_BASE); stopped by the destructor. Same virtual hosts
// and test CA layout as the shared one. `env` is given to scripts/prosody.sh when it starts
// the server (PROSODY_AUTHENTICATION, PROSODY_PASSWORD_HASH, ...).
class PrivateProsody {
 public:
  PrivateProsody(const std::string& name, int port, std::map<std::string, std::string> env = {});
  ~PrivateProsody();
  PrivateProsody(const PrivateProsody&) = delete;
  PrivateProsody& operator=(const PrivateProsody&) = delete;

  bool started() const { return started_; }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string caDir() const { return dir_ + "/ca-dir"; }
  int pid() const;
  bool createAccount(const std::string& host, const std::string& user,
                     const std::string& password) const;

  bool start();  // (re)starts it; true once it accepts connections
  bool stop();   // SIGTERM, then SIGKILL; true once no process is left

 private:
  std::string dir_;
  int port_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

}  // namespace fleet::test
