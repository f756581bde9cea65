// fleetload: simulates a fleet of display units, one XMPP client session each, against an
// XMPP server under load. Configured by the environment only (--help and --version aside);
// runs until terminated, and then writes out what its output queues hold (common/shutdown.h).
#include <csignal>
#include <thread>
#include <utility>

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
  // Start-up runs on a thread of its own, which ends with it. What start-up frees later from
  // other threads (each unit's place and start, its log lines) would wait for a thread that
  // allocates again; the heap that an ended thread leaves is released by the I/O threads.
  std::thread([&service] { service.Init(); }).join();
  service.StartPresenceRounds();
  fleet::shutdown::waitForEnd();
}
