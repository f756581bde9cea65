// The system's limits that a fleet's connections run into: the open-file limit of the
// process, the ephemeral port range (the connections from one source address to one server
// address and port), and the connection-tracking table. At start, each limit that this
// process's sessions would exceed is told in one program-log line with what lifts it; the run
// goes on as it would without the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fleet::services::limits {

struct Facts {
  unsigned long openFiles = 0;  // the soft open-file limit once raised; 0: unknown
  unsigned portLow = 0;         // the ephemeral range; 0: unknown
  unsigned portHigh = 0;
  std::optional<unsigned long> conntrackMax;  // unset: no connection-tracking table
  unsigned long conntrackCount = 0;
};

// The connections of one source address (empty: the system's choice) to one server address.
struct Destination {
  std::string source;
  std::string address;  // host, colon, port
  std::size_t sessions = 0;
};

// Descriptors the process needs besides its sessions (standard streams, the I/O pool's
// reactor, the credentials file, headroom for the TLS trust store).
constexpr unsigned long kReservedFiles = 64;

// The facts of this system: the open-file limit raised to its hard limit first.
Facts readFacts();

// The ports the range gives toward one server address and port; 0 when unknown.
unsigned portsPerDestination(const Facts& facts);

// One line per limit that `sessions` connections would exceed; `busiest` is the destination
// with the most of them (only its count matters when it fits the range). Empty when every
// limit holds or is unknown.
std::vector<std::string> warnings(const Facts& facts, std::size_t sessions,
                                  const Destination& busiest);

}  // namespace fleet::services::limits
