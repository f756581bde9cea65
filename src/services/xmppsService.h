// The fleet: the object that owns what the whole fleet shares (configuration, TLS context,
// router, registry) and runs its jobs, each in a file of its own: the start-up of every
// unit's session (startup.cpp), the registry (registry.cpp), the units that come back
// (reconnection.cpp), the presence rounds (rounds.cpp) and the commanders (commanders.cpp).
// The presence itself is presence.h's, the message responder responder.h's.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stats.h"
#include "config/models.h"
#include "services/commands.h"
#include "services/credentials.h"
#include "services/limits.h"
#include "services/presence.h"
#include "services/registry.h"
#include "services/responder.h"
#include "session/session.h"
#include "stanzas/router.h"

namespace fleet::services {

class ClientCertificates;

// The fleet: its own copy of the configuration, the TLS context its sessions share, the
// router and the registry of connected clients, and the timer that runs the presence
// rounds. Made once by main and never destroyed: sessions refer to its router to the end.
class XMPPService {
 public:
  explicit XMPPService(config::Config config);
  XMPPService(const XMPPService&) = delete;
  XMPPService& operator=(const XMPPService&) = delete;

  // Builds the router, reads the credentials file, logs each record and starts one connect
  // task per record (all at once, or CONNECT_RATE a second on a timer, which goes on after
  // Init has returned). With COMMANDER_CREDENTIALS, also connects the commanders and starts
  // their commands. Returns at once; ends the process when a file cannot be loaded.
  void Init();

  // Runs the presence rounds on a timer coroutine of the I/O pool: the first 2 seconds after
  // the call (the pause after Init), then each PRESENCE_STATUS_DELAY milliseconds after the
  // round before was handed its entries. Each round sends every registered unit's presence,
  // at once or spread over PRESENCE_SPREAD. Returns at once.
  void StartPresenceRounds();

  // What a round needs of the registry's entries of the moment, copied under
  // XMPPClientsLock.
  std::vector<RoundEntry> Snapshot();

  stanzas::StanzaRouter Router;
  std::vector<XMPPClient> XMPPClients;  // append-only, under XMPPClientsLock
  std::mutex XMPPClientsLock;

 private:
  // The records of this process: from `first` in steps of `step`, `taken` of them.
  struct Share {
    std::size_t first = 0;
    std::size_t step = 1;
    std::size_t taken = 0;
  };

  // Init's steps (startup.cpp), in their order.
  void startLedger(const std::vector<ClientCredentials>& commanders);
  void buildRouter();
  std::vector<ClientCredentials> readRecords() const;
  Share shareOf(const std::vector<ClientCredentials>& records) const;
  void logRecordCount(const std::vector<ClientCredentials>& records, const Share& share) const;
  // Every unit's settings, in file order, and the destination that most of them share (only
  // looked for with more records than `ports`).
  struct UnitPlans {
    std::vector<session::SessionSettings> settings;
    limits::Destination busiest;
  };
  UnitPlans planUnits(const std::vector<ClientCredentials>& records, const Share& share,
                      unsigned ports) const;
  void warnOfLimits(const limits::Facts& facts, const Share& share,
                    const limits::Destination& busiest) const;
  void makeTlsContext(const Share& share, const std::vector<ClientCredentials>& commanders);
  void startUnits(const std::vector<ClientCredentials>& records, const Share& share,
                  std::vector<session::SessionSettings> unitSettings);

  session::SessionSettings settingsFor(const ClientCredentials& record,
                                       std::string sourceAddress) const;
  // The client certificate of a record that names one, into its settings; false once a
  // certificate that cannot be used has been logged and counted.
  bool addCertificate(const ClientCredentials& record, session::SessionSettings& settings,
                      ClientCertificates& certificates) const;
  asio::awaitable<void> connectTask(session::SessionSettings settings,
                                    std::chrono::steady_clock::duration roundOffset,
                                    asio::any_io_executor executor);
  // A unit between its record's log lines and its start.
  struct WaitingUnit {
    session::SessionSettings settings;
    std::chrono::steady_clock::duration roundOffset{};
    asio::any_io_executor executor;
  };
  // Starts the connect task of the k-th of `units`, or with reconnection its unit's first
  // attempt.
  void startUnit(std::shared_ptr<std::vector<WaitingUnit>> units, std::size_t k);

  // The registry (registry.cpp): a connected client appended under XMPPClientsLock.
  void registerClient(XMPPClient client);

  // Reconnection (reconnection.cpp): one attempt of a unit; the end of its session; the
  // session freed, after which the next attempt is scheduled.
  asio::awaitable<void> unitAttempt(Unit& unit);
  void unitEnded(Unit& unit, stats::Reason reason);
  void unitFreed(Unit& unit);

  // The presence rounds (rounds.cpp).
  asio::awaitable<void> presenceRounds(std::chrono::steady_clock::time_point first);
  void startRound(std::vector<RoundEntry> snapshot) const;

  // Commanders (commanders.cpp): sessions of their own, not units, that send the units
  // commands at COMMAND_RATE and record what becomes of them in the ledger.
  std::vector<ClientCredentials> readCommanders() const;
  void startCommanders(std::vector<ClientCredentials> records);
  asio::awaitable<void> commanderConnectTask(session::SessionSettings settings, std::size_t number,
                                             asio::any_io_executor executor);
  asio::awaitable<void> commandPacer();
  // A reconnecting commander's attempt succeeded: the pacer reaches the session from now on.
  void commanderEstablished(Unit& unit, std::shared_ptr<session::ClientSession> session);
  // The next established unit in registry order after the last one commanded; empty when
  // none is established.
  std::string nextCommandedUnit();

  struct Commander {
    std::shared_ptr<session::ClientSession> session;  // null for one that reconnects
    Unit* reconnecting;                               // else its unit
    std::size_t number;  // its place among this process's commanders, from 0
  };
  // The established session of a commander, or null.
  std::shared_ptr<session::ClientSession> commanderSession(const Commander& commander);

  const config::Config config_;               // the run's settings, as main handed them
  std::shared_ptr<session::TlsContext> tls_;  // shared by every session; null without records
  std::unique_ptr<CommandLedger> ledger_;     // null without commanders
  stanzas::StanzaRouter commanderRouter_;
  std::vector<Commander> commanders_;  // established ones, append-only, under commandersLock_
  std::mutex commandersLock_;
  std::size_t nextUnit_ = 0;         // the pacer's alone
  std::size_t nextCommander_ = 0;    // the pacer's alone
  std::deque<Unit> units_;           // with reconnection: every unit, made by Init
  std::deque<Unit> commanderUnits_;  // with reconnection: every commander
};

// The error callback of every session: the text and a line break on standard output.
void errorHandler(const Error& err);

// Logs a record refused before its session is made ("`refused`JID: `fault`") and counts it
// as a failed creation in its statistics group.
void refuseRecord(const session::SessionSettings& settings, std::string_view refused,
                  std::string_view fault);

// The session for a record, or nullptr once a refused record (logged as `refused`, the JID
// and the fault) or a failed creation (`refused` and the JID) has been logged and counted in
// the session's statistics group.
std::shared_ptr<session::ClientSession> createSession(session::SessionSettings settings,
                                                      const stanzas::StanzaRouter& router,
                                                      const asio::any_io_executor& executor,
                                                      std::string_view refused);

// Creates and establishes one session; null when it was refused (as createSession) or failed
// to connect (the connection-failure line on standard output).
asio::awaitable<std::shared_ptr<session::ClientSession>> establishSession(
    session::SessionSettings settings, const stanzas::StanzaRouter& router,
    asio::any_io_executor executor, std::string_view refused);

// The connection-failure line's text before the error's, written with no line break.
inline constexpr std::string_view kConnectFailed =
    "Failed to connect to server. Exiting... XMPP connection failed: ";

}  // namespace fleet::services
