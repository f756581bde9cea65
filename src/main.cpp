// fleetload: simulates a fleet of display units, one XMPP client session each, against an
// XMPP server under load. Configured by the environment only (--help and --version aside);
// runs until terminated, and then writes out what its output queues hold (common/shutdown.h).
#include <csignal>
#include <utility>

#include "common/heap.h"
#include "common/log.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/shutdown.h"
#include "config/config.h"
#include "config/usage.h"
#include "services/statistics.h"
#include "services/xmppsService.h"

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
  fleet::runtime::start(static_cast<unsigned>(config.Extensions.IoThreads));
  fleet::services::StartObservers(config);
  // Lives as long as the process: main never returns, and the end comes from the signal
  // thread (common/shutdown.h) while the sessions still run.
  fleet::services::XMPPService service(config);
  service.Init();
  // This thread's part in the start-up is over (its records, settings and starts): what it
  // freed goes back to the system now, as it allocates nothing more.
  fleet::heap::releaseThisThread();
  service.StartPresenceRounds();
  fleet::shutdown::waitForEnd();
}
