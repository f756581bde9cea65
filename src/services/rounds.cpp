// The presence rounds: the timer that starts one round each presence interval, and the
// round's dispatch of every registered unit's presence, at once on each I/O thread, or
// spread over PRESENCE_SPREAD on one timer.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "services/pacing.h"
#include "services/xmppsService.h"

namespace fleet::services {

namespace {

using config::models::PresenceStyle;

// The pause between Init's start of the last connect task and the first presence round.
constexpr auto kFirstRoundDelay = std::chrono::seconds(2);

std::string presenceFailedLine(const Error& err) {
  return fmt::format("There was an error while sending online presence stanza {}", err.text());
}

asio::awaitable<void> presenceTask(std::shared_ptr<session::ClientSession> client, std::string jid,
                                   PresenceStyle style) {
  Error err = co_await SendOnlinePresenceStanza(client, std::move(jid), style);
  if (err) log::line(presenceFailedLine(err));
}

// The rest of a presence begun at once that had to wait.
asio::awaitable<void> finishPresenceTask(std::shared_ptr<session::ClientSession> client,
                                         std::string jid, PresenceStart begun) {
  Error err = co_await FinishOnlinePresence(client, std::move(jid), std::move(begun));
  if (err) log::line(presenceFailedLine(err));
}

// With a batch, on the thread of the session's I/O context, the presence is first begun at
// once: most connections take it whole, and then no task is needed.
void startPresenceTask(RoundEntry& entry, PresenceStyle style, PresenceBatch* batch = nullptr) {
  auto executor = entry.client->executor();
  if (!batch) {
    asio::co_spawn(executor, presenceTask(std::move(entry.client), std::move(entry.jid), style),
                   asio::detached);
    return;
  }
  auto begun = BeginOnlinePresence(*entry.client, entry.jid, style, *batch);
  using Outcome = PresenceStart::Outcome;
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
      PresenceBatch batch;
      for (auto& entry : entries) startPresenceTask(entry, style, &batch);
    });
  }
}

// Starts each unit's presence task at its offset from now, on one timer.
void startSpreadRound(std::vector<RoundEntry> snapshot, PresenceStyle style) {
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  auto round = std::make_shared<std::vector<RoundEntry>>(std::move(snapshot));
  startPaced(
      runtime::io().get_executor(), PaceClock::now(), round->size(),
      [round](std::size_t k) { return (*round)[k].offset; },
      [round, style](std::size_t k) { startPresenceTask((*round)[k], style); });
}

}  // namespace

void XMPPService::startRound(std::vector<RoundEntry> snapshot) const {
  const PresenceStyle style = config_.Extensions.Style;
  if (config_.Extensions.PresenceSpread > 0)
    startSpreadRound(std::move(snapshot), style);
  else
    dispatchRound(snapshot, style);
}

asio::awaitable<void> XMPPService::presenceRounds(std::chrono::steady_clock::time_point first) {
  asio::steady_timer timer(runtime::io(), first);
  const auto interval = std::chrono::milliseconds(config_.GeneralOptions.PresenceStatusDelay);
  for (;;) {
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    startRound(Snapshot());
    timer.expires_after(interval);
  }
}

void XMPPService::StartPresenceRounds() {
  asio::co_spawn(runtime::io(), presenceRounds(std::chrono::steady_clock::now() + kFirstRoundDelay),
                 asio::detached);
}

}  // namespace fleet::services
