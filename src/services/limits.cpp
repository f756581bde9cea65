// The limits' facts from /proc and getrlimit, and the lines that tell of them.
#include "services/limits.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/runtime.h"

namespace fleet::services::limits {
namespace {

// The numbers of a small /proc file; false when it cannot be read.
template <typename... T>
bool readNumbers(const char* path, const char* format, T*... values) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  // fscanf returns how many items it converted, or EOF on an empty file, so anything but one per
  // pointer counts as failure. A short match may already have written the earlier values, so
  // callers use them only on true.
  const bool ok = std::fscanf(f, format, values...) == static_cast<int>(sizeof...(T));
  std::fclose(f);
  return ok;
}

}  // namespace

Facts readFacts() {
  Facts facts;
  facts.openFiles = runtime::raiseFileLimit();
  unsigned low = 0, high = 0;
  // The range is taken whole or not at all: a failed read or a reversed or out-of-bounds pair
  // leaves both ports at 0, which portsPerDestination takes as unknown.
  if (readNumbers("/proc/sys/net/ipv4/ip_local_port_range", "%u %u", &low, &high) && low >= 1 &&
      low <= high && high <= 65535) {
    facts.portLow = low;
    facts.portHigh = high;
  }
  unsigned long max = 0, count = 0;
  if (readNumbers("/proc/sys/net/netfilter/nf_conntrack_max", "%lu", &max)) {
    facts.conntrackMax = max;
    // If only the count cannot be read it stays 0, and warnings then compares the sessions alone
    // with the maximum.
    if (readNumbers("/proc/sys/net/netfilter/nf_conntrack_count", "%lu", &count))
      facts.conntrackCount = count;
  }
  return facts;
}

unsigned portsPerDestination(const Facts& facts) {
  // Both ends belong to the range, so 32768-60999 gives 28232 ports. The unsigned subtraction
  // relies on portLow not exceeding portHigh, which readFacts checks.
  return facts.portHigh == 0 ? 0 : facts.portHigh - facts.portLow + 1;
}

std::vector<std::string> warnings(const Facts& facts, std::size_t sessions,
                                  const Destination& busiest) {
  std::vector<std::string> lines;
  // The reserve is added to the sessions rather than subtracted from the limit, which would wrap
  // for a limit under 64. With a limit of 1024, 960 sessions pass and 961 warn.
  if (facts.openFiles != 0 && sessions + kReservedFiles > facts.openFiles)
    lines.push_back(fmt::format(
        "Open-file limit {} allows about {} sessions in this process; {} accounts given, the "
        "connections beyond the limit will fail; raise it (ulimit -n, the hard limit in "
        "/etc/security/limits.conf or systemd's LimitNOFILE=) or split the fleet into shards "
        "(SHARD_COUNT)",
        facts.openFiles, facts.openFiles > kReservedFiles ? facts.openFiles - kReservedFiles : 0,
        sessions));
  const unsigned ports = portsPerDestination(facts);
  if (ports != 0 && busiest.sessions > ports)
    lines.push_back(fmt::format(
        "Ephemeral port range {}-{} gives {} connections from one source address to one server "
        "address and port; {} accounts connect to {} from {}, the connections beyond the range "
        "will fail; widen it (sysctl -w net.ipv4.ip_local_port_range=\"1024 65535\") or spread "
        "the units over more source addresses (SOURCE_ADDRESSES)",
        facts.portLow, facts.portHigh, ports, busiest.sessions, busiest.address,
        busiest.source.empty() ? std::string("the system's source address") : busiest.source));
  // An unset maximum ends the test before it is dereferenced.
  if (facts.conntrackMax && facts.conntrackCount + sessions > *facts.conntrackMax) {
    // Room for what is tracked now, the fleet, and a tenth more.
    const unsigned long wanted = (facts.conntrackCount + sessions) / 10 * 11;
    lines.push_back(fmt::format(
        "Connection-tracking table holds {} connections and {} are tracked now; {} accounts "
        "given, the connections beyond it will fail; raise it (sysctl -w "
        "net.netfilter.nf_conntrack_max={})",
        *facts.conntrackMax, facts.conntrackCount, sessions, wanted));
  }
  return lines;
}

}  // namespace fleet::services::limits
