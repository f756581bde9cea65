// The commanders: sessions that log in as the units do (negotiation, TLS rules, traffic log)
// but are not units (not registered, no presence rounds, no acknowledgements), and the timer
// that has them send the established units commands, one at a time, in turn.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "common/output.h"
#include "common/runtime.h"
#include "common/stats.h"
#include "config/models.h"
#include "services/xmppsService.h"

namespace fleet::services {
namespace {

using Clock = CommandLedger::Clock;

// The pacer wakes at the command interval, but at least this often (to count the lost in
// time) and at most this often (at higher rates each tick sends what has come due).
constexpr auto kLongestTick = std::chrono::milliseconds(100);
constexpr auto kShortestTick = std::chrono::milliseconds(1);

asio::awaitable<void> commanderMessage(CommandLedger* ledger,
                                       std::shared_ptr<stanzas::StanzaSender> s,
                                       stanzas::InboundItem p) {
  const auto at = Clock::now();
  const auto* message = std::get_if<stanzas::MessageStanza>(&p);
  if (message == nullptr) co_return;
  const auto* self = dynamic_cast<const session::ClientSession*>(s.get());
  ledger->commanderReceived(self ? self->boundJid() : std::string(), message->attrs.from,
                            message->attrs.to, message->attrs.type, message->body, at);
}

asio::awaitable<void> sendCommand(std::shared_ptr<session::ClientSession> commander,
                                  std::size_t number, CommandLedger* ledger, std::string unit) {
  stanzas::MessageStanza command;
  command.attrs.to = unit;
  command.body = ledger->issue(number, commander->boundJid(), unit, Clock::now());
  // A command that could not be written is counted lost once its time-out has passed.
  if (Error err = co_await commander->send(command); err)
    log::linef("Commander {} could not send {} to {}: {}", commander->settings().Jid, command.body,
               unit, err.text());
}

}  // namespace

std::vector<ClientCredentials> XMPPService::readCommanders() const {
  const auto& extensions = config_.Extensions;
  const std::string& path = extensions.CommanderCredentials;
  if (path.empty()) return {};
  auto [records, err] = getClientConfigsFromFile(path);
  if (err)
    log::fatalf("Unable to load commander credentials from file path {}, ERROR : {} TERMINATING",
                path, err.text());
  // A shard takes its share of a file with at least one commander per shard; with fewer,
  // every shard logs in with all of them (each login gets a resource of its own, so the
  // answers come back to the shard whose commander sent the command).
  if (extensions.ShardCount > 0 &&
      records.size() >= static_cast<std::size_t>(extensions.ShardCount)) {
    std::vector<ClientCredentials> share;
    for (std::size_t k = static_cast<std::size_t>(extensions.ShardIndex); k < records.size();
         k += static_cast<std::size_t>(extensions.ShardCount))
      share.push_back(std::move(records[k]));
    records = std::move(share);
  }
  if (records.empty())
    log::fatalf("Unable to command the units: the commander credentials file {} holds no accounts",
                path);
  return records;
}

void XMPPService::startCommanders(std::vector<ClientCredentials> records) {
  CommandLedger* ledger = ledger_.get();
  commanderRouter_ = stanzas::StanzaRouter();
  commanderRouter_.addRoute(
      "message", [ledger](std::shared_ptr<stanzas::StanzaSender> s, stanzas::InboundItem p) {
        return commanderMessage(ledger, std::move(s), std::move(p));
      });
  log::linef("Commander credentials length {}", records.size());
  stats::records(records.size(), stats::Group::Commanders);
  for (std::size_t number = 0; number < records.size(); ++number) {
    session::SessionSettings settings = settingsFor(records[number], std::string());
    settings.StatsGroup = stats::Group::Commanders;
    log::linef("Commander {} Jid {}", number, settings.Jid);
    ledger->addCommander(settings.Jid);
    auto executor = runtime::nextExecutor();
    if (config_.Extensions.reconnecting()) {
      // A commander comes back as a unit does, with the same backoff.
      Unit& unit = commanderUnits_.emplace_back(
          std::move(settings), std::chrono::steady_clock::duration{}, executor, number);
      unit.commander = true;
      asio::co_spawn(executor, unitAttempt(unit), asio::detached);
      continue;
    }
    asio::co_spawn(executor, commanderConnectTask(std::move(settings), number, executor),
                   asio::detached);
  }
  asio::co_spawn(runtime::io(), commandPacer(), asio::detached);
}

asio::awaitable<void> XMPPService::commanderConnectTask(session::SessionSettings settings,
                                                        std::size_t number,
                                                        asio::any_io_executor executor) {
  auto commander =
      co_await establishSession(std::move(settings), commanderRouter_, std::move(executor),
                                "Unable to initialise commander ");
  if (!commander) co_return;
  std::lock_guard lock(commandersLock_);
  commanders_.push_back({std::move(commander), nullptr, number});
}

void XMPPService::commanderEstablished(Unit& unit,
                                       std::shared_ptr<session::ClientSession> session) {
  {
    std::lock_guard lock(XMPPClientsLock);
    // A session may have ended before its establishment returned here.
    if (!unit.ended) unit.current = session;
  }
  if (unit.registered) return;
  unit.registered = true;
  std::lock_guard lock(commandersLock_);
  commanders_.push_back({nullptr, &unit, unit.index});
}

std::shared_ptr<session::ClientSession> XMPPService::commanderSession(const Commander& commander) {
  std::shared_ptr<session::ClientSession> session = commander.session;
  if (commander.reconnecting) {
    std::lock_guard lock(XMPPClientsLock);
    session = commander.reconnecting->current.lock();
  }
  if (session && session->state() == session::ConnectionState::SessionEstablished) return session;
  return nullptr;
}

std::string XMPPService::nextCommandedUnit() {
  std::lock_guard lock(XMPPClientsLock);
  const std::size_t n = XMPPClients.size();
  for (std::size_t tried = 0; tried < n; ++tried) {
    const auto& entry = XMPPClients[nextUnit_++ % n];
    // A unit that reconnects is commanded only while it has a session.
    const auto client = entry.Reconnecting ? entry.Reconnecting->current.lock() : entry.Client;
    if (client && client->state() == session::ConnectionState::SessionEstablished)
      return entry.Config->Jid;
  }
  return {};
}

asio::awaitable<void> XMPPService::commandPacer() {
  const auto& extensions = config_.Extensions;
  const double rate = extensions.CommandRate;
  const auto limit = static_cast<std::uint64_t>(extensions.CommandCount);
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto tick = std::clamp<Clock::duration>(interval, kShortestTick, kLongestTick);
  asio::steady_timer timer(runtime::io());
  std::uint64_t issued = 0;
  double credit = 1;  // the first command goes as soon as a commander and a unit are up
  auto last = Clock::now();
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = Clock::now();
    credit += std::chrono::duration<double>(now - last).count() * rate;
    last = now;
    ledger_->expire(now);
    while (credit >= 1 && (limit == 0 || issued < limit)) {
      std::shared_ptr<session::ClientSession> commander;
      std::size_t number = 0;
      {
        std::lock_guard lock(commandersLock_);
        for (std::size_t tried = 0; tried < commanders_.size() && !commander; ++tried) {
          const std::size_t at = nextCommander_++ % commanders_.size();
          commander = commanderSession(commanders_[at]);
          number = commanders_[at].number;
        }
      }
      std::string unit = commander ? nextCommandedUnit() : std::string();
      if (unit.empty()) {
        // Nobody to send or to command: no backlog builds up meanwhile.
        credit = std::min(credit, 1.0);
        break;
      }
      credit -= 1;
      ++issued;
      auto executor = commander->executor();
      asio::co_spawn(executor,
                     sendCommand(std::move(commander), number, ledger_.get(), std::move(unit)),
                     asio::detached);
    }
  }
}

}  // namespace fleet::services
