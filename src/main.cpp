// fleetload: simulates a fleet of display units, one XMPP client session each, against an
// XMPP server under load. Configured by the environment only (--help and --version aside);
// runs until terminated, and then writes out what its output queues hold (common/shutdown.h).
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <csignal>
#include <iterator>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/shutdown.h"
#include "config/config.h"
#include "config/usage.h"
#include "services/pacing.h"
#include "services/statistics.h"
#include "services/xmppsService.h"

namespace {

using fleet::services::RoundEntry;

std::string presenceFailedLine(const fleet::Error& err) {
  return fmt::format("There was an error while sending online presence stanza {}", err.text());
}

using fleet::config::models::PresenceStyle;

asio::awaitable<void> presenceTask(std::shared_ptr<fleet::session::ClientSession> client,
                                   std::string jid, PresenceStyle style) {
  fleet::Error err =
      co_await fleet::services::SendOnlinePresenceStanza(client, std::move(jid), style);
  if (err) fleet::log::line(presenceFailedLine(err));
}

// The rest of a presence begun at once that had to wait.
asio::awaitable<void> finishPresenceTask(std::shared_ptr<fleet::session::ClientSession> client,
                                         std::string jid, fleet::services::PresenceStart begun) {
  fleet::Error err =
      co_await fleet::services::FinishOnlinePresence(client, std::move(jid), std::move(begun));
  if (err) fleet::log::line(presenceFailedLine(err));
}

// With a batch, on the thread of the session's I/O context, the presence is first begun at
// once: most connections take it whole, and then no task is needed.
void startPresenceTask(RoundEntry& entry, PresenceStyle style,
                       fleet::services::PresenceBatch* batch = nullptr) {
  auto executor = entry.client->executor();
  if (!batch) {
    asio::co_spawn(executor, presenceTask(std::move(entry.client), std::move(entry.jid), style),
                   asio::detached);
    return;
  }
  auto begun = fleet::services::BeginOnlinePresence(*entry.client, entry.jid, style, *batch);
  using Outcome = fleet::services::PresenceStart::Outcome;
  if (begun.outcome == Outcome::Failed) batch->line(presenceFailedLine(begun.err));
  if (begun.outcome != Outcome::Later) return;
  asio::co_spawn(
      executor, finishPresenceTask(std::move(entry.client), std::move(entry.jid), std::move(begun)),
      asio::detached);
}

// Hands each I/O thread its share of the round in one handler, which sends that share's
// presences: each at once when its connection takes it whole, else in a task made and freed
// on the thread that runs it. A round wakes each thread once rather than once per session,
// and the share's traffic-log blocks and log lines reach their streams in an entry or a
// few, written before the handler returns.
void dispatchRound(std::vector<RoundEntry>& snapshot, PresenceStyle style) {
  std::vector<std::pair<asio::any_io_executor, std::vector<RoundEntry>>> shares;
  for (auto& entry : snapshot) {
    auto context = entry.client->executor();
    auto share = std::find_if(shares.begin(), shares.end(),
                              [&](const auto& s) { return s.first == context; });
    if (share == shares.end()) {
      shares.emplace_back(context, std::vector<RoundEntry>{});
      share = std::prev(shares.end());
    }
    share->second.push_back(std::move(entry));
  }
  for (auto& [context, entries] : shares) {
    asio::post(context, [entries = std::move(entries), style]() mutable {
      fleet::services::PresenceBatch batch;
      for (auto& entry : entries) startPresenceTask(entry, style, &batch);
    });
  }
}

// Starts each unit's presence task at its offset from now, on one timer.
void startSpreadRound(std::vector<RoundEntry> snapshot, PresenceStyle style) {
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  auto round = std::make_shared<std::vector<RoundEntry>>(std::move(snapshot));
  fleet::services::startPaced(
      fleet::runtime::io().get_executor(), fleet::services::PaceClock::now(), round->size(),
      [round](std::size_t k) { return (*round)[k].offset; },
      [round, style](std::size_t k) { startPresenceTask((*round)[k], style); });
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = fleet::config::handleArguments(argc, argv)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  fleet::shutdown::install();  // before any thread starts: they inherit its signal mask
  fleet::random::seedFromClock();
  auto loaded = fleet::config::Load();
  if (!loaded) fleet::log::fatal(loaded.error().text());
  // The run's settings: main's own, handed to each part in what it needs. Like the service
  // below, it lives as long as the process.
  const fleet::config::Config config = std::move(loaded.value());
  if (const double run = config.Extensions.RunDuration; run > 0) fleet::shutdown::endAfter(run);
  fleet::runtime::raiseFileLimit();
  fleet::runtime::start();
  fleet::services::StartObservers(config);
  // Lives as long as the process: main never returns, and the end comes from the signal
  // thread (common/shutdown.h) while the sessions still run.
  fleet::services::XMPPService service(config);
  service.Init();
  const bool spread = config.Extensions.PresenceSpread > 0;
  const PresenceStyle style = config.Extensions.Style;
  service.StartPresenceRounds([spread, style](std::vector<RoundEntry> snapshot) {
    if (spread)
      startSpreadRound(std::move(snapshot), style);
    else
      dispatchRound(snapshot, style);
  });
  fleet::shutdown::waitForEnd();
}
