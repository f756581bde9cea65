// The units that come back (RECONNECT_BACKOFF): each attempt a new session, its end and
// its release, and the backoff before the next attempt; with SESSION_LIFETIME, the timer
// that closes an established session.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/output.h"
#include "common/stats.h"
#include "services/backoff.h"
#include "services/recovery.h"
#include "services/xmppsService.h"

namespace fleet::services {

namespace {

// With reconnection, how long written bytes may stay unacknowledged before the connection
// counts as lost: the keepalive's interval, so that a cut network ends a session within two
// intervals rather than after the system's many minutes of retransmissions.
constexpr auto kUserTimeout = std::chrono::seconds(30);

}  // namespace

// Each attempt is a whole new session. The unit holds it only while it connects: once
// established, the session's own tasks hold it and the registry reaches it through
// `current`; its end (unitEnded) and its release (unitFreed) bring the next attempt.
asio::awaitable<void> XMPPService::unitAttempt(Unit& unit) {
  ++unit.attempts;
  unit.ended = false;
  session::SessionSettings settings = unit.settings;
  settings.CloseOnEnd = true;
  settings.UserTimeout = kUserTimeout;
  settings.OnEnded = [this, &unit](stats::Reason reason) { unitEnded(unit, reason); };
  settings.OnFreed = [this, &unit] {
    asio::post(unit.executor, [this, &unit] { unitFreed(unit); });
  };
  // A record that is refused is not tried again: no attempt would fare better.
  std::shared_ptr<session::ClientSession> session = createSession(
      std::move(settings), unit.commander ? commanderRouter_ : Router, unit.executor,
      unit.commander ? "Unable to initialise commander " : "Unable to initialise client for ");
  if (!session) co_return;
  Error err = co_await session::ConnectSession(session);
  if (err) {
    if (unit.attempts == 1) out::standardOutput().write(std::string(kConnectFailed) + err.text());
    unit.last = session->failureReason();
    co_return;  // the session's release schedules the next attempt
  }
  const auto now = std::chrono::steady_clock::now();
  unit.establishedAt = now;
  if (unit.commander) {
    commanderEstablished(unit, std::move(session));
    co_return;
  }
  if (unit.between) {
    unit.between = false;
    stats::reconnecting(-1);
  }
  fleetRecoveries().up(unit.index, now);
  unit.tracked = true;
  {
    std::lock_guard lock(XMPPClientsLock);
    if (!unit.registered) {
      unit.registered = true;
      XMPPClients.push_back({&unit.settings, nullptr, unit.roundOffset, &unit});
    }
    // A session may have ended before its establishment returned here.
    if (!unit.ended) unit.current = session;
  }
  if (unit.ended) {
    unit.tracked = false;
    fleetRecoveries().down(unit.index, unit.endedAt, unit.last == stats::Reason::Lifetime);
    co_return;
  }
  const double lifetime = config_.Extensions.SessionLifetime;
  if (lifetime > 0) {
    unit.timer.expires_after(drawLifetime(lifetime));
    unit.timer.async_wait([weak = std::weak_ptr(session)](const asio::error_code& ec) {
      if (ec) return;
      if (auto live = weak.lock()) live->closeSession(stats::Reason::Lifetime);
    });
  }
}

// On the session's thread, which is the unit's, as the session counts its end.
void XMPPService::unitEnded(Unit& unit, stats::Reason reason) {
  const auto now = std::chrono::steady_clock::now();
  unit.ended = true;
  unit.last = reason;
  unit.endedAt = now;
  {
    std::lock_guard lock(XMPPClientsLock);
    unit.current.reset();
  }
  unit.timer.cancel();  // its lifetime
  // An end that came before the attempt saw its establishment is reported by the attempt.
  if (unit.tracked) {
    unit.tracked = false;
    fleetRecoveries().down(unit.index, now, reason == stats::Reason::Lifetime);
  }
}

void XMPPService::unitFreed(Unit& unit) {
  const auto& e = config_.Extensions;
  // A session that stayed established for MAX seconds or longer starts the count afresh.
  if (unit.ended &&
      unit.endedAt - unit.establishedAt >= std::chrono::duration<double>(e.ReconnectMax))
    unit.failures = 0;
  const auto delay = drawBackoff(e.ReconnectMin, e.ReconnectMax, unit.failures);
  if (unit.failures < 64) ++unit.failures;
  if (!unit.between && !unit.commander) {
    unit.between = true;
    stats::reconnecting(1);
  }
  if (!unit.commander) stats::reconnectScheduled(unit.last);
  log::linef("Reconnecting {}: attempt {} in {:.3f} s, after {}", unit.settings.Jid,
             unit.attempts + 1, std::chrono::duration<double>(delay).count(),
             stats::name(unit.last));
  unit.timer.expires_after(delay);
  unit.timer.async_wait([this, &unit](const asio::error_code& ec) {
    if (ec) return;
    asio::co_spawn(unit.executor, unitAttempt(unit), asio::detached);
  });
}

}  // namespace fleet::services
