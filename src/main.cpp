// fleetload: simulates a fleet of display units, one XMPP client session each, against an
// XMPP server under load. Configured by the environment only (--help and --version aside);
// runs until terminated, and then writes out what its output queues hold (common/shutdown.h).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/shutdown.h"
#include "config/config.h"
#include "config/usage.h"
#include "services/statistics.h"
#include "services/xmppsService.h"

namespace {

using fleet::services::xmppService;

asio::awaitable<void> presenceTask(std::shared_ptr<fleet::session::ClientSession> client,
                                   std::string jid) {
  fleet::Error err = co_await fleet::services::SendOnlinePresenceStanza(client, std::move(jid));
  if (err)
    fleet::log::linef("There was an error while sending online presence stanza {}", err.text());
}

[[noreturn]] void roundLoop() {
  // Of each registry entry a round needs only the session handle and the JID.
  std::vector<std::pair<std::shared_ptr<fleet::session::ClientSession>, std::string>> snapshot;
  for (;;) {
    snapshot.clear();
    {
      std::lock_guard lock(xmppService.XMPPClientsLock);
      snapshot.reserve(xmppService.XMPPClients.size());
      for (const auto& entry : xmppService.XMPPClients)
        snapshot.emplace_back(entry.Client, entry.Config.Jid);
    }
    for (auto& [client, jid] : snapshot) {
      auto executor = client->executor();
      asio::co_spawn(executor, presenceTask(std::move(client), std::move(jid)), asio::detached);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(fleet::config::AppConfig.GeneralOptions.PresenceStatusDelay));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = fleet::config::handleArguments(argc, argv)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  fleet::shutdown::install();  // before any thread starts: they inherit its signal mask
  fleet::random::seedFromClock();
  fleet::config::Load();
  fleet::runtime::raiseFileLimit();
  fleet::runtime::start();
  fleet::services::StartObservers();
  fleet::services::Init();
  roundLoop();
}
