// The online presence: each unit's 777-byte status report, sent as its presence, at once
// from a round's handler where the connection takes it whole, else from a task.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "config/models.h"
#include "session/session.h"

namespace fleet::services {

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
  Error err;                      // Failed
  std::string bytes;              // Later: the presence, when already built and not begun
  session::PendingWrite pending;  // Later, when part of it was written: the rest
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

}  // namespace fleet::services
