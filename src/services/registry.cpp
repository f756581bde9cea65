// The registry of connected clients: appended to under XMPPClientsLock as clients connect,
// and copied, what a round needs of it, at the start of each presence round.
#include <mutex>
#include <utility>
#include <vector>

#include "common/stats.h"
#include "services/xmppsService.h"

namespace fleet::services {

void XMPPService::registerClient(XMPPClient client) {
  std::lock_guard lock(XMPPClientsLock);
  XMPPClients.push_back(std::move(client));
}

std::vector<RoundEntry> XMPPService::Snapshot() {
  std::vector<RoundEntry> snapshot;
  std::lock_guard lock(XMPPClientsLock);
  snapshot.reserve(XMPPClients.size());
  for (const auto& entry : XMPPClients) {
    if (!entry.Reconnecting) {
      snapshot.push_back({entry.Client, entry.Config->Jid, entry.RoundOffset});
      continue;
    }
    // A unit between sessions sits this round out.
    auto current = entry.Reconnecting->current.lock();
    if (current)
      snapshot.push_back({std::move(current), entry.Config->Jid, entry.RoundOffset});
    else
      stats::presenceSkipped();
  }
  return snapshot;
}

}  // namespace fleet::services
