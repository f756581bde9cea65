// The registry of connected clients: what the fleet keeps of each registered unit, the
// units that come back (RECONNECT_BACKOFF), and what a presence round takes of an entry.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/stats.h"
#include "session/session.h"

namespace fleet::services {

struct Unit;

// One registered unit: its settings and the session's handle. The settings are the ones the
// session keeps, as its creation completed them, and live as long as the session, which the
// entry's handle keeps; nothing in the session refers back to the entry. A unit that
// reconnects has no handle here: its entry points to the unit, whose settings it refers to and
// whose current session (if any) each round reaches. An entry is a few words, however long
// the fleet's names and passwords: the registry holds one per unit.
struct XMPPClient {
  const session::SessionSettings* Config = nullptr;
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

}  // namespace fleet::services
