// The fleet: one session per credentials record started at once, the registry of connected
// clients, and the error callback that prints session failures.
#include "services/xmppsService.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/output.h"
#include "common/runtime.h"
#include "common/stats.h"
#include "common/text.h"
#include "config/models.h"
#include "config/scale.h"
#include "services/credentials.h"
#include "services/pacing.h"

namespace fleet::services {

XMPPService xmppService;

namespace {

// Descriptors the process needs besides its sessions (standard streams, the I/O pool's
// reactor, the credentials file, headroom for the TLS trust store).
constexpr unsigned long kReservedFiles = 64;

session::SessionSettings settingsFor(const ClientCredentials& record,
                                     const std::shared_ptr<ssl_ctx_st>& tls,
                                     std::string sourceAddress) {
  session::SessionSettings settings;
  settings.Address = record.Host + ":" + std::to_string(record.Port);
  settings.Domain = record.Host;
  settings.Tls.context = tls;
  settings.Jid = record.Jid + "@" + record.Host;
  settings.Password = record.Credential;
  settings.Mechanisms = {"PLAIN"};
  settings.TrafficLog = &out::standardOutput();
  // Clear text when the server offers no STARTTLS, unless TLS is required.
  settings.AllowPlaintext = !config::AppConfig.Extensions.RequireTls;
  settings.SourceAddress = std::move(sourceAddress);
  return settings;
}

// The task owns its client's record and hands it to the session, which keeps it as long as
// any of its tasks runs: a client that fails to connect holds nothing once they have ended.
asio::awaitable<void> connectTask(std::shared_ptr<XMPPClient> client,
                                  asio::any_io_executor executor) {
  auto created =
      session::CreateSession(executor, client->Config, xmppService.Router, errorHandler, client);
  if (!created) {
    log::linef("Unable to initialise client for {}", client->Config.Jid);
    stats::failed(stats::Reason::Create, client->Config.Jid, created.error().text());
    co_return;
  }
  Error err = co_await session::ConnectSession(created.value());
  if (err) {
    out::standardOutput().write("Failed to connect to server. Exiting... XMPP connection failed: " +
                                err.text());
    co_return;
  }
  // The registry's copy holds the handle; the session's own record does not, so that the
  // two do not hold each other.
  XMPPClient registered = *client;
  registered.Client = created.value();
  std::lock_guard lock(xmppService.XMPPClientsLock);
  xmppService.XMPPClients.push_back(std::move(registered));
}

}  // namespace

void errorHandler(const Error& err) {
  out::standardOutput().write(err.text() + "\n");
}

void Init() {
  xmppService.Router = stanzas::StanzaRouter();
  xmppService.Router.addRoute("message", handleMessage);

  const std::string& path = config::AppConfig.Credentials.CredentialsFileLocation;
  auto [records, err] = getClientConfigsFromFile(path);
  if (err)
    log::fatalf("Unable to load credentials from file path {}, ERROR : {} TERMINATING", path,
                err.text());

  // A shard takes the records whose position in the file modulo the count is its index.
  const auto& extensions = config::AppConfig.Extensions;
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
  stats::records(taken);
  const unsigned long fileLimit = runtime::raiseFileLimit();
  if (taken + kReservedFiles > fileLimit)
    log::linef(
        "Open-file limit {} allows about {} sessions in this process; {} accounts given, "
        "the connections beyond the limit will fail",
        fileLimit, fileLimit > kReservedFiles ? fileLimit - kReservedFiles : 0, taken);

  std::shared_ptr<ssl_ctx_st> tls;
  if (taken > 0) {
    auto context = session::systemTlsContext();
    if (context)
      tls = context.value();
    else
      log::linef("Unable to set up TLS: {}", context.error().text());
  }

  // A spread round places each unit by its place among this process's records.
  const auto spread = std::chrono::milliseconds(extensions.PresenceSpread);
  // With a connect rate the tasks wait here and are started by the ramp below.
  auto ramp = std::make_shared<
      std::vector<std::pair<std::shared_ptr<XMPPClient>, asio::any_io_executor>>>();
  // Source addresses go by position in the file too, so that shards interleave on them.
  const auto& sources = extensions.SourceAddresses;
  for (std::size_t position = first; position < records.size(); position += step) {
    const auto& record = records[position];
    std::string source = sources.empty() ? std::string() : sources[position % sources.size()];
    auto client = std::make_shared<XMPPClient>(
        XMPPClient{settingsFor(record, tls, std::move(source)), nullptr});
    client->RoundOffset = spreadOffset((position - first) / step, taken, spread);
    log::linef("Host {}", client->Config.Address);
    log::linef("Jid {}", client->Config.Jid);
    log::linef("Port {}", record.Port);
    log::linef("Credential {}", kRedactionMarker);
    // Each unit lives on one context of the pool, spread in turn.
    auto executor = runtime::nextExecutor();
    if (extensions.ConnectRate > 0)
      ramp->emplace_back(std::move(client), executor);
    else
      asio::co_spawn(executor, connectTask(std::move(client), executor), asio::detached);
  }
  if (extensions.ConnectRate > 0)
    startPaced(
        runtime::io().get_executor(), PaceClock::now(), ramp->size(),
        [rate = extensions.ConnectRate](std::size_t k) { return rateOffset(k, rate); },
        [ramp](std::size_t k) {
          auto& [client, executor] = (*ramp)[k];
          asio::co_spawn(executor, connectTask(std::move(client), executor), asio::detached);
        });
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace fleet::services
