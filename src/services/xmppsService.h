// The fleet: start-up of every unit's session, the registry of connected clients, the
// online presence and the message responder.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "session/session.h"
#include "stanzas/router.h"

namespace fleet::services {

struct XMPPClient {
  session::SessionSettings Config;
  std::shared_ptr<session::ClientSession> Client;
  // With spread presence rounds, when in each round this unit sends, from the round's start:
  // fixed by the unit's place among the records, so its presences stay one round apart.
  std::chrono::steady_clock::duration RoundOffset{};
};

struct XMPPService {
  stanzas::StanzaRouter Router;
  std::vector<XMPPClient> XMPPClients;  // append-only, under XMPPClientsLock
  std::mutex XMPPClientsLock;
};

extern XMPPService xmppService;

// Builds the router, reads the credentials file, logs each record, starts one connect task
// per record (all at once, or CONNECT_RATE a second on a timer, which goes on after Init has
// returned), pauses 2 seconds. Ends the process when the file cannot be loaded.
void Init();

// The error callback of every session: the text and a line break on standard output.
void errorHandler(const Error& err);

// The 777-byte status report of a display unit.
extern const std::string_view onlinePresenceStatus;

// Sends the unit's online presence; logs "<JID> sent online status" on success.
asio::awaitable<Error> SendOnlinePresenceStanza(std::shared_ptr<session::ClientSession> client,
                                                std::string jid);

// The route "message": acknowledges a message with a body after a random delay.
asio::awaitable<void> handleMessage(std::shared_ptr<stanzas::StanzaSender> s,
                                    stanzas::InboundItem p);

}  // namespace fleet::services
