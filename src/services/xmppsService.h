// The fleet: the object that owns what the whole fleet shares (configuration, TLS context,
// router, registry) and starts every unit's session and the presence rounds; the online
// presence and the message responder.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/stats.h"
#include "config/models.h"
#include "services/commands.h"
#include "services/credentials.h"
#include "session/session.h"
#include "stanzas/router.h"

namespace fleet::services {

struct Unit;

// One registered unit: a copy of its settings as its session completed them, and the
// session's handle. The entry owns both; nothing in the session refers back to it. A unit
// that reconnects has no handle here: its entry points to the unit, whose current session
// (if any) each round reaches.
struct XMPPClient {
  session::SessionSettings Config;
  std::shared_ptr<session::ClientSession> Client;
  // With spread presence rounds, when in each round this unit sends, from the round's start:
  // fixed by the unit's place among the records, so its presences stay one round apart.
  std::chrono::steady_clock::duration RoundOffset{};
  Unit* Reconnecting = nullptr;
};

// A unit that comes back (RECONNECT_BACKOFF): it makes a new session for every attempt, one
// at a time, and lives as long as the fleet. Its fields belong to its executor's thread,
// `current` aside, which XMPPClientsLock guards.
struct Unit {
  Unit(session::SessionSettings s, std::chrono::steady_clock::duration offset,
       asio::any_io_executor e, std::size_t i)
      : settings(std::move(s)), roundOffset(offset), executor(e), index(i), timer(e) {}

  session::SessionSettings settings;  // as given to each new session
  std::chrono::steady_clock::duration roundOffset;
  asio::any_io_executor executor;
  std::size_t index;         // its place among this process's units
  asio::steady_timer timer;  // the backoff wait, or the lifetime of the current session
  unsigned failures = 0;     // consecutive failed attempts: the k of the next window
  unsigned attempts = 0;     // attempts begun
  bool registered = false;
  bool between = false;  // between sessions: counted as reconnecting
  bool ended = false;    // the latest session has ended
  bool tracked = false;  // its establishment told to the recovery tracker, not its end
  stats::Reason last{};  // the ending or failure that the next attempt follows
  std::chrono::steady_clock::time_point establishedAt{};
  std::chrono::steady_clock::time_point endedAt{};
  std::weak_ptr<session::ClientSession> current;  // under XMPPClientsLock
  // A commander that reconnects: not registered, no presence rounds, its sessions counted
  // with the commanders' and left out of the units' reconnection figures.
  bool commander = false;
};

// Of each registry entry a presence round needs only the session handle, the JID and, when
// the round is spread, the unit's offset in it.
struct RoundEntry {
  std::shared_ptr<session::ClientSession> client;
  std::string jid;
  std::chrono::steady_clock::duration offset;
};

// A presence round: called with the round's snapshot of the registry, in registry order.
using PresenceRound = std::function<void(std::vector<RoundEntry> snapshot)>;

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

  // Runs `round` on a timer coroutine of the I/O pool: first 2 seconds after the call (the
  // pause after Init), then each time PRESENCE_STATUS_DELAY milliseconds after the round
  // before was handed its entries. Returns at once.
  void StartPresenceRounds(PresenceRound round);

  // What a round needs of the registry's entries of the moment, copied under
  // XMPPClientsLock.
  std::vector<RoundEntry> Snapshot();

  stanzas::StanzaRouter Router;
  std::vector<XMPPClient> XMPPClients;  // append-only, under XMPPClientsLock
  std::mutex XMPPClientsLock;

 private:
  asio::awaitable<void> connectTask(session::SessionSettings settings,
                                    std::chrono::steady_clock::duration roundOffset,
                                    asio::any_io_executor executor);
  // Starts a record's connect task, or with reconnection its unit's first attempt.
  void startUnit(session::SessionSettings settings, std::chrono::steady_clock::duration roundOffset,
                 asio::any_io_executor executor);
  // Reconnection: one attempt of a unit; the end of its session; the session freed, after
  // which the next attempt is scheduled.
  asio::awaitable<void> unitAttempt(Unit& unit);
  void unitEnded(Unit& unit, stats::Reason reason);
  void unitFreed(Unit& unit);
  asio::awaitable<void> presenceRounds(PresenceRound round,
                                       std::chrono::steady_clock::time_point first);
  session::SessionSettings settingsFor(const ClientCredentials& record,
                                       std::string sourceAddress) const;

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

// Creates and establishes one session; null when it was refused (logged as `refused` and
// the JID, and counted in the session's statistics group) or failed to connect (the
// connection-failure line on standard output).
asio::awaitable<std::shared_ptr<session::ClientSession>> establishSession(
    session::SessionSettings settings, const stanzas::StanzaRouter& router,
    asio::any_io_executor executor, std::string_view refused);

// The 777-byte status report of a display unit.
extern const std::string_view onlinePresenceStatus;

// What one handler of a presence round gathers for the presences that it sends at once:
// their traffic-log blocks and their log lines, each kind written in one entry or a few. A
// line reaches standard error only after the block it tells of has reached standard output.
class PresenceBatch {
 public:
  PresenceBatch() = default;
  PresenceBatch(const PresenceBatch&) = delete;
  PresenceBatch& operator=(const PresenceBatch&) = delete;
  ~PresenceBatch() { flush(); }

  session::WriteBatch& traffic() { return traffic_; }
  void line(std::string_view message) {
    if (lines_.bytes() >= kLineBytes) flush();
    lines_.add(message);
  }
  void flush() {
    traffic_.flush();
    lines_.flush();
  }

 private:
  // As the traffic batch's bound: one entry fits into an empty pipe of the default size.
  static constexpr std::size_t kLineBytes = 32u << 10;
  session::WriteBatch traffic_;
  log::LineBatch lines_;
};

// A round's presence begun at once, from a handler on the thread of the session's I/O
// context: Sent (its block and "<JID> sent online status" are in the batch), Failed (its
// block is; nothing logged), or Later, when the send goes on in SendOnlinePresenceStanza
// with what was begun (FinishOnlinePresence).
struct PresenceStart {
  enum class Outcome { Later, Sent, Failed };
  Outcome outcome = Outcome::Later;
  Error err;               // Failed
  std::string bytes;       // Later: the presence, when already built
  std::size_t offset = 0;  // Later, when part of it was written: where the rest begins
  bool pending = false;
};
PresenceStart BeginOnlinePresence(session::ClientSession& client, const std::string& jid,
                                  config::models::PresenceStyle style, PresenceBatch& batch);

// Sends the unit's online presence in the given style; logs "<JID> sent online status" on
// success.
asio::awaitable<Error> SendOnlinePresenceStanza(std::shared_ptr<session::ClientSession> client,
                                                std::string jid,
                                                config::models::PresenceStyle style);
// The same for a presence begun at once whose outcome was Later.
asio::awaitable<Error> FinishOnlinePresence(std::shared_ptr<session::ClientSession> client,
                                            std::string jid, PresenceStart begun);

// The route "message": acknowledges a message with a body after a random whole-second delay
// below `commandReplyDelay` (COMMAND_REPLY_DELAY). A message of type "error" is logged as
// received and never acknowledged.
// With a ledger, it also tells the ledger of each receipt and answer (commands.h).
asio::awaitable<void> handleMessage(std::shared_ptr<stanzas::StanzaSender> s,
                                    stanzas::InboundItem p, std::int64_t commandReplyDelay,
                                    CommandLedger* ledger = nullptr);

}  // namespace fleet::services
