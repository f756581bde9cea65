// The message responder: each message with a body is acknowledged after a random
// whole-second delay, except a message of type "error".
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common/log.h"
#include "common/random.h"
#include "common/stats.h"
#include "services/responder.h"

namespace fleet::services {

asio::awaitable<void> handleMessage(std::shared_ptr<stanzas::StanzaSender> s,
                                    stanzas::InboundItem p, std::int64_t commandReplyDelay,
                                    CommandLedger* ledger) {
  const auto receivedAt = CommandLedger::Clock::now();
  const auto* message = std::get_if<stanzas::MessageStanza>(&p);
  if (message == nullptr) co_return;
  stats::count(stats::Event::MessagesReceived);
  if (message->body.empty()) {
    log::linef("<{}> received empty message, and will not respond", message->attrs.to);
    co_return;
  }
  log::linef("<{}> received following message: {}", message->attrs.to, message->body);
  // An error is never answered: a bounced acknowledgement carries the acknowledgement's
  // body, and answering it would start an endless exchange.
  if (message->attrs.type == "error") co_return;
  CommandLedger::Receipt receipt;
  if (ledger)
    receipt = ledger->received(message->attrs.to, message->attrs.from, message->body, receivedAt);

  const auto bound = static_cast<std::uint64_t>(commandReplyDelay);
  const std::int64_t delay = static_cast<std::int64_t>(random::below(bound)) * 1000000000;
  log::linef("Waiting FOR: {}", delay);
  stats::replyPending();
  if (delay > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(delay));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  stanzas::MessageStanza ack;
  ack.attrs.to = message->attrs.from;
  ack.body = kAckBody;
  // The answer is in the ledger before it can reach the commander.
  if (receipt.tracked)
    ledger->answering(receipt, std::chrono::nanoseconds(delay), CommandLedger::Clock::now());
  Error err = co_await s->send(ack);
  if (err && receipt.tracked) ledger->answerFailed(receipt);
  stats::count(err ? stats::Event::AcksFailed : stats::Event::AcksSent);
  stats::replyDone();
  if (err) log::linef("Error sending  to {}  message {}", message->attrs.from, err.text());
}

}  // namespace fleet::services
