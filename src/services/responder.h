// The message responder: the route "message" of every unit's router.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "services/commands.h"
#include "stanzas/router.h"

namespace fleet::services {

// Acknowledges a message with a body after a random whole-second delay below
// `commandReplyDelay` (COMMAND_REPLY_DELAY). A message of type "error" is logged as received
// and never acknowledged. With a ledger, it also tells the ledger of each receipt and answer
// (commands.h).
asio::awaitable<void> handleMessage(std::shared_ptr<stanzas::StanzaSender> s,
                                    stanzas::InboundItem p, std::int64_t commandReplyDelay,
                                    CommandLedger* ledger = nullptr);

}  // namespace fleet::services
