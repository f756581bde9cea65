// The fleet: one session per credentials record started at once, the registry of connected
// clients, the timer of the presence rounds, and the error callback that prints session
// failures.
#include "services/xmppsService.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/output.h"
#include "common/runtime.h"
#include "common/stats.h"
#include "common/text.h"
#include "config/models.h"
#include "config/scale.h"
#include "services/backoff.h"
#include "services/certificates.h"
#include "services/credentials.h"
#include "services/limits.h"
#include "services/pacing.h"
#include "services/recovery.h"

namespace fleet::services {

namespace {

// The pause between Init's start of the last connect task and the first presence round.
constexpr auto kFirstRoundDelay = std::chrono::seconds(2);

// With reconnection, how long written bytes may stay unacknowledged before the connection
// counts as lost: the keepalive's interval, so that a cut network ends a session within two
// intervals rather than after the system's many minutes of retransmissions.
constexpr auto kUserTimeout = std::chrono::seconds(30);

constexpr std::string_view kConnectFailed =
    "Failed to connect to server. Exiting... XMPP connection failed: ";

// The source and server address that most of the records from `first` in steps of `step`
// share, and their number; only looked for when there are more records than `ports`.
limits::Destination busiestDestination(const std::vector<ClientCredentials>& records,
                                       std::size_t first, std::size_t step, std::size_t taken,
                                       const std::vector<std::string>& sources, unsigned ports) {
  limits::Destination busiest;
  if (ports == 0 || taken <= ports) return busiest;
  std::unordered_map<std::string, std::size_t> counts;
  for (std::size_t position = first; position < records.size(); position += step) {
    const auto& record = records[position];
    std::string source = sources.empty() ? std::string() : sources[position % sources.size()];
    std::string address = record.address();
    const std::size_t n = ++counts[source + '\n' + address];
    if (n > busiest.sessions) busiest = {std::move(source), std::move(address), n};
  }
  return busiest;
}

// What refuses a record before its session is made, or nullptr. A NUL separates the fields
// of SASL PLAIN, so a password holding one would reach the server as another user and
// password; a control character has no place in an address (any other byte of a password
// is allowed, as PLAIN allows it).
const char* recordFault(const session::SessionSettings& settings) {
  if (settings.Password.find('\0') != std::string::npos) return "the password holds a NUL byte";
  if (holdsControl(settings.Jid) || holdsControl(settings.Domain))
    return "the user name or host holds a control character";
  return nullptr;
}

// The session for a record, or nullptr once a refused record or a failed creation has been
// logged and counted.
std::shared_ptr<session::ClientSession> createSession(session::SessionSettings settings,
                                                      const stanzas::StanzaRouter& router,
                                                      const asio::any_io_executor& executor,
                                                      std::string_view refused) {
  std::string jid = settings.Jid;
  const stats::Group group = settings.StatsGroup;
  if (const char* fault = recordFault(settings)) {
    log::line(std::string(refused) + jid + ": " + fault);
    stats::failed(stats::Reason::Create, jid, std::string(": ") + fault, group);
    return nullptr;
  }
  auto created = session::CreateSession(executor, std::move(settings), router, errorHandler);
  if (!created) {
    log::line(std::string(refused) + jid);
    stats::failed(stats::Reason::Create, jid, created.error().text(), group);
    return nullptr;
  }
  return std::move(created.value());
}

}  // namespace

void errorHandler(const Error& err) {
  out::standardOutput().write(err.text() + "\n");
}

XMPPService::XMPPService(config::Config config) : config_(std::move(config)) {}

session::SessionSettings XMPPService::settingsFor(const ClientCredentials& record,
                                                  std::string sourceAddress) const {
  session::SessionSettings settings;
  settings.Address = record.address();
  settings.Domain = record.Host;
  settings.Tls.context = tls_;
  settings.Jid = record.Jid + "@" + record.Host;
  settings.Password = record.Credential;
  // PLAIN alone unless SASL_MECHANISMS says otherwise; EXTERNAL only for a unit with a
  // certificate, and nothing else for one that has a certificate and no password.
  const auto& wanted = config_.Extensions.SaslMechanisms;
  if (wanted.empty()) settings.Mechanisms = {"PLAIN"};
  const bool certificate = !record.Certificate.empty();
  for (const auto& mechanism : wanted)
    if (mechanism == "EXTERNAL" ? certificate : !(certificate && record.Credential.empty()))
      settings.Mechanisms.push_back(mechanism);
  settings.TrafficLog = &out::standardOutput();
  // Clear text when the server offers no STARTTLS, unless TLS is required.
  settings.AllowPlaintext = !config_.Extensions.RequireTls;
  settings.SourceAddress = std::move(sourceAddress);
  return settings;
}

// The session owns its settings; the task keeps of them only the JID for its failure line.
// A client that fails to connect holds nothing once the session's tasks have ended.
asio::awaitable<std::shared_ptr<session::ClientSession>> establishSession(
    session::SessionSettings settings, const stanzas::StanzaRouter& router,
    asio::any_io_executor executor, std::string_view refused) {
  auto client = createSession(std::move(settings), router, executor, refused);
  if (!client) co_return nullptr;
  Error err = co_await session::ConnectSession(client);
  if (err) {
    out::standardOutput().write(std::string(kConnectFailed) + err.text());
    co_return nullptr;
  }
  co_return client;
}

asio::awaitable<void> XMPPService::connectTask(session::SessionSettings settings,
                                               std::chrono::steady_clock::duration roundOffset,
                                               asio::any_io_executor executor) {
  auto client = co_await establishSession(std::move(settings), Router, std::move(executor),
                                          "Unable to initialise client for ");
  if (!client) co_return;
  XMPPClient registered{client->settings(), client, roundOffset};
  std::lock_guard lock(XMPPClientsLock);
  XMPPClients.push_back(std::move(registered));
}

void XMPPService::startUnit(session::SessionSettings settings,
                            std::chrono::steady_clock::duration roundOffset,
                            asio::any_io_executor executor) {
  if (!config_.Extensions.reconnecting()) {
    asio::co_spawn(executor, connectTask(std::move(settings), roundOffset, executor),
                   asio::detached);
    return;
  }
  Unit& unit = units_.emplace_back(std::move(settings), roundOffset, executor, units_.size());
  asio::co_spawn(executor, unitAttempt(unit), asio::detached);
}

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
      XMPPClient entry{session->settings(), nullptr, unit.roundOffset, &unit};
      entry.Config.OnEnded = nullptr;
      entry.Config.OnFreed = nullptr;
      XMPPClients.push_back(std::move(entry));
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

void XMPPService::Init() {
  // The commanders' file is read first: a file that cannot be loaded ends the process
  // before any session starts.
  std::vector<ClientCredentials> commanders = readCommanders();
  if (!commanders.empty())
    ledger_ =
        std::make_unique<CommandLedger>(std::chrono::seconds(config_.Extensions.CommandTimeout));
  Router = stanzas::StanzaRouter();
  Router.addRoute("message",
                  [delay = config_.GeneralOptions.CommandReplyDelay, ledger = ledger_.get()](
                      std::shared_ptr<stanzas::StanzaSender> s, stanzas::InboundItem p) {
                    return handleMessage(std::move(s), std::move(p), delay, ledger);
                  });

  const std::string& path = config_.Credentials.CredentialsFileLocation;
  auto [records, err] = getClientConfigsFromFile(path);
  if (err)
    log::fatalf("Unable to load credentials from file path {}, ERROR : {} TERMINATING", path,
                err.text());

  // A shard takes the records whose position in the file modulo the count is its index.
  const auto& extensions = config_.Extensions;
  const config::ShardSettings shard{extensions.ShardCount, extensions.ShardIndex};
  std::size_t first = 0, step = 1, taken = records.size();
  if (shard.count > 0) {
    first = static_cast<std::size_t>(shard.index);
    step = static_cast<std::size_t>(shard.count);
    taken = records.size() > first ? (records.size() - first - 1) / step + 1 : 0;
    log::linef("Shard {} of {} (indexes from 0): the credentials file holds {} records",
               shard.index, shard.count, records.size());
  }

  log::linef("Client credentials length {}", taken);
  if (const std::string duplicates = describeDuplicates(records); !duplicates.empty())
    log::line(duplicates);
  stats::records(taken);
  // Each limit these sessions would exceed, in a line of its own.
  const limits::Facts facts = limits::readFacts();
  const limits::Destination busiest = busiestDestination(
      records, first, step, taken, extensions.SourceAddresses, limits::portsPerDestination(facts));
  for (const std::string& line : limits::warnings(facts, taken, busiest)) log::line(line);

  if (taken > 0 || !commanders.empty()) {
    auto context = extensions.Tls == config::models::TlsLibrary::GnuTls
                       ? session::gnuTlsContext({})
                       : session::openSslContext({});
    if (context)
      tls_ = context.value();
    else
      log::fatalf("Unable to set up TLS: {}", context.error().text());
  }

  // A spread round places each unit by its place among this process's records.
  const auto spread = std::chrono::milliseconds(extensions.PresenceSpread);
  // With a connect rate the tasks wait here and are started by the ramp below.
  struct Waiting {
    session::SessionSettings settings;
    std::chrono::steady_clock::duration roundOffset;
    asio::any_io_executor executor;
  };
  auto ramp = std::make_shared<std::vector<Waiting>>();
  // Source addresses go by position in the file too, so that shards interleave on them.
  const auto& sources = extensions.SourceAddresses;
  // Client certificates: each file read once, here at start; the units share what was read.
  ClientCertificates certificates(tls_);
  for (std::size_t position = first; position < records.size(); position += step) {
    const auto& record = records[position];
    std::string source = sources.empty() ? std::string() : sources[position % sources.size()];
    session::SessionSettings settings = settingsFor(record, std::move(source));
    const auto roundOffset = spreadOffset((position - first) / step, taken, spread);
    log::linef("Host {}", settings.Address);
    log::linef("Jid {}", settings.Jid);
    log::linef("Port {}", record.Port);
    log::linef("Credential {}", kRedactionMarker);
    if (!record.Certificate.empty() || !record.Key.empty()) {
      auto certificate = certificates.get(record.Certificate, record.Key);
      if (!certificate) {
        // The unit is not created, as a record whose session cannot be.
        log::linef("Unable to initialise client for {}: {}", settings.Jid,
                   certificate.error().text());
        stats::failed(stats::Reason::Create, settings.Jid, ": " + certificate.error().text());
        continue;
      }
      settings.Tls.clientCertificate = certificate.value();
    }
    // Each unit lives on one context of the pool, spread in turn.
    auto executor = runtime::nextExecutor();
    if (extensions.ConnectRate > 0)
      ramp->push_back({std::move(settings), roundOffset, executor});
    else
      startUnit(std::move(settings), roundOffset, executor);
  }
  if (extensions.ConnectRate > 0)
    startPaced(
        runtime::io().get_executor(), PaceClock::now(), ramp->size(),
        [rate = extensions.ConnectRate](std::size_t k) { return rateOffset(k, rate); },
        [this, ramp](std::size_t k) {
          auto& unit = (*ramp)[k];
          startUnit(std::move(unit.settings), unit.roundOffset, unit.executor);
        });
  if (!commanders.empty()) startCommanders(std::move(commanders));
}

std::vector<RoundEntry> XMPPService::Snapshot() {
  std::vector<RoundEntry> snapshot;
  std::lock_guard lock(XMPPClientsLock);
  snapshot.reserve(XMPPClients.size());
  for (const auto& entry : XMPPClients) {
    if (!entry.Reconnecting) {
      snapshot.push_back({entry.Client, entry.Config.Jid, entry.RoundOffset});
      continue;
    }
    // A unit between sessions sits this round out.
    auto current = entry.Reconnecting->current.lock();
    if (current)
      snapshot.push_back({std::move(current), entry.Config.Jid, entry.RoundOffset});
    else
      stats::presenceSkipped();
  }
  return snapshot;
}

asio::awaitable<void> XMPPService::presenceRounds(PresenceRound round,
                                                  std::chrono::steady_clock::time_point first) {
  asio::steady_timer timer(runtime::io(), first);
  const auto interval = std::chrono::milliseconds(config_.GeneralOptions.PresenceStatusDelay);
  for (;;) {
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    round(Snapshot());
    timer.expires_after(interval);
  }
}

void XMPPService::StartPresenceRounds(PresenceRound round) {
  asio::co_spawn(
      runtime::io(),
      presenceRounds(std::move(round), std::chrono::steady_clock::now() + kFirstRoundDelay),
      asio::detached);
}

}  // namespace fleet::services
