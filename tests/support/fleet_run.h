// The whole program run from a test: a folder of its own holding the credentials file (and a
// commanders' file), the environment set, both outputs collected, the program stopped and
// the folder removed at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/prosody.h"

namespace fleet::test {

// Variables set (a value) or removed (nullopt) on top of the test's own environment.
using Environment = std::map<std::string, std::optional<std::string>>;

// The settings beyond the credentials file, the presence and reply delays and the trust
// roots that a run removes from the test's environment (the observers, the run's bounds,
// the commanders, the shard and its cluster engines' variables, the source addresses, the
// pacing, the I/O threads, the presence style, the login's TLS and SASL choices), so
// that it starts from the program's defaults whatever the shell that started the tests
// holds, a Slurm job's included.
extern const std::vector<std::string> kOptionalSettings;

// The text as base64 (RFC 4648, with padding).
std::string base64(std::string_view in);

// The program log's messages (standard error) without their date prefix, in order; a last
// line still being written is left out, and so is a line without the prefix.
std::vector<std::string> logMessages(const std::string& err);

// What a few runs add: commanders, or a program that runs the binary.
struct FleetRunOptions {
  std::vector<Account> commanders = {};
  // A program and its arguments that run the binary (prlimit, unshare, a shell), named after
  // them; `wrapperArgs` follow the binary's name, for the wrapper to read.
  std::vector<std::string> wrapper = {};
  std::vector<std::string> wrapperArgs = {};
  // The units' file in the run's folder, named by CREDENTIALS_FILE_LOCATION.
  std::string credentialsFile = "units.json";
};

class FleetRun {
 public:
  // Starts the program in a new folder under workDir() on `units` (units.json unless the
  // options name another file) and, when any are given, the commanders (commanders.json,
  // named by COMMANDER_CREDENTIALS). On top of the test's environment: the credentials file,
  // PRESENCE_STATUS_DELAY=1, COMMAND_REPLY_DELAY=1, the shared Prosody's CA as the trust
  // roots, kOptionalSettings unset; then `env`.
  explicit FleetRun(const std::vector<Account>& units, const Environment& env = {},
                    const FleetRunOptions& options = {});
  // Kills a program still running; removes the folder.
  ~FleetRun();
  FleetRun(const FleetRun&) = delete;
  FleetRun& operator=(const FleetRun&) = delete;

  Process& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A file in the run's folder (the program's working directory).
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Waits until every unit whose index is listed has sent its online status once.
  bool waitOnline(const std::vector<std::size_t>& which,
                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // SIGTERM, then waits for the end (SIGKILL after `limit`). Checks that no sanitizer
  // reported anything on standard error.
  ProcessResult stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // stop(), then checks that neither output ever showed a password of the units or the
  // commanders, nor the PLAIN message that carries it.
  void stopAndCheckSecrets();

  // summary.json of the run's folder, parsed; discarded when missing or malformed.
  nlohmann::json summary() const;

  // The JSON lines of a file in the run's folder (a statistics file), each parsed.
  std::vector<nlohmann::json> jsonLines(const std::string& name) const;

 private:
  std::vector<Account> accounts_;  // the units, then the commanders
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace fleet::test
