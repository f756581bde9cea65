// The private ejabberd that the tests needing a second server talk to (scripts/ejabberd.sh),
// and its accounts and test CA.
//
// The shared instance is started once per ctest run in $FLEET_TEST_WORK_DIR/ejabberd on
// port $FLEET_TEST_PORT_BASE + 20 (its Erlang distribution on + 21), on 127.0.0.1, with one
// virtual host, kEjabberdHost ("localhost"), that offers STARTTLS with a certificate from
// the test CA and SASL PLAIN. Only tests whose name holds "Ejabberd" get it (ctest fixture
// `ejabberd`); the same settings reach Python tests as $FLEET_EJABBERD_DIR and
// $FLEET_EJABBERD_PORT.
//
// Accounts are not stored: the server's external authentication accepts user unitN with
// password "secret" followed by N, for every N. Tests run in parallel processes against it,
// so each takes its accounts from uniqueAccount(), whose numbers no other process or call
// uses.
#pragma once

#include <string>

namespace fleet::test {

inline constexpr const char* kEjabberdHost = "localhost";

struct EjabberdAccount {
  std::string user;
  std::string password;
  std::string host = kEjabberdHost;
  std::string jid() const { return user + "@" + host; }
};

class Ejabberd {
 public:
  static std::string dir();     // $FLEET_EJABBERD_DIR, else $FLEET_TEST_WORK_DIR/ejabberd
  static int port();            // $FLEET_EJABBERD_PORT, else $FLEET_TEST_PORT_BASE + 20
  static std::string caFile();  // the test CA certificate, dir()/ca.pem
  static std::string caDir();   // a hashed directory holding only the test CA

  // The running server's Erlang VM, or -1.
  static int pid();

  // The account that the server accepts as number n: unit<n>, password secret<n>.
  static EjabberdAccount account(unsigned long n);

  // An account that no other test process or call uses: its number is made of this
  // process's id and a counter.
  static EjabberdAccount uniqueAccount();

  // Points SSL_CERT_FILE and SSL_CERT_DIR of this process at the test CA, so that TLS
  // contexts made afterwards trust the server certificate (and nothing else).
  static void trustTestCa();
};

}  // namespace fleet::test
