// The whole program run from a test: its folder, credentials files, environment and end.
#include "support/fleet_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "support/test_env.h"

namespace fleet::test {

namespace fs = std::filesystem;

// The FleetRun constructor first marks each of these names for removal, then applies the
// commanders' file and the caller's environment, so a test can still set one of them for its own
// run.
const std::vector<std::string> kOptionalSettings = {
    "OPENFIRE_PORT",    "STATS_INTERVAL",         "SUMMARY_FILE",        "STATS_FILE",
    "METRICS_ADDRESS",  "SESSION_LIFETIME",       "RUN_DURATION",        "COMMANDER_CREDENTIALS",
    "COMMAND_COUNT",    "COMMAND_RATE",           "COMMAND_TIMEOUT",     "SHARD_COUNT",
    "SHARD_INDEX",      "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX",
    "SOURCE_ADDRESSES", "CONNECT_RATE",           "IO_THREADS",          "PRESENCE_SPREAD",
    "PRESENCE_STYLE",   "RECONNECT_BACKOFF",      "REQUIRE_TLS",         "SASL_MECHANISMS",
    "TLS_LIBRARY"};

// Bytes are shifted into `val`, and `bits` + 6 is the number of bits not yet written out. For "M"
// (77), `bits` goes from -6 to 2, 77 >> 2 = 19 gives 'T', and two bits remain. Old high bits wrap
// out of the unsigned value harmlessly.
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(abc[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Two or four bits are left unless the length divides by three; they are padded with zeros on
  // the right to six. For "M", (77 << 8) >> 4 = 1232, whose low six bits are 16, 'Q', so the
  // result is "TQ==".
  if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = err.substr(start, end - start);
    std::smatch m;
    // The whole line has to match, and only the text after the date and time is kept.
    if (std::regex_match(line, m, prefix)) lines.push_back(m[1]);
    start = end + 1;
  }
  return lines;
}

namespace {

void writeRecords(const fs::path& file, const std::vector<Account>& accounts) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& a : accounts) {
    nlohmann::json record = {{"username", a.user},
                             {"password", a.password},
                             {"host", a.host},
                             {"port", a.port},
                             {"ping", 30}};
    // An account without a certificate or key gets no such field at all, rather than an empty
    // string.
    if (!a.certificate.empty()) record["certificate"] = a.certificate;
    if (!a.key.empty()) record["key"] = a.key;
    records.push_back(std::move(record));
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(file) << records.dump(1);
}

}  // namespace

FleetRun::FleetRun(const std::vector<Account>& units, const Environment& env,
                   const FleetRunOptions& extra)
    : accounts_(units) {
  const auto& commanders = extra.commanders;
  const auto& wrapper = extra.wrapper;
  // The commanders go after the units, so an index into `units` stays valid in waitOnline().
  accounts_.insert(accounts_.end(), commanders.begin(), commanders.end());
  dir_ = fs::path(workDir()) / ("fleet-" + Prosody::uniqueName("run"));
  fs::create_directories(dir_);
  writeRecords(dir_ / extra.credentialsFile, units);
  ProcessOptions options;
  options.workDir = dir_.string();
  // This has to come before the assignments below: COMMANDER_CREDENTIALS is in the list and would
  // otherwise be removed again.
  for (const auto& name : kOptionalSettings) options.env[name] = std::nullopt;
  options.env["CREDENTIALS_FILE_LOCATION"] = extra.credentialsFile;
  options.env["PRESENCE_STATUS_DELAY"] = "1";
  options.env["COMMAND_REPLY_DELAY"] = "1";
  options.env["SSL_CERT_FILE"] = Prosody::caFile();
  options.env["SSL_CERT_DIR"] = Prosody::caDir();
  if (!commanders.empty()) {
    writeRecords(dir_ / "commanders.json", commanders);
    options.env["COMMANDER_CREDENTIALS"] = "commanders.json";
  }
  // Applied last, so a test can override or remove even the values set above.
  for (const auto& [k, v] : env) options.env[k] = v;
  if (wrapper.empty()) {
    process_ = std::make_unique<Process>(FLEET_BINARY, options);
    return;
  }
  // The wrapper's first element is the program to start. With wrapper {"prlimit", "--nofile=64"}
  // and wrapperArgs {"x"}, the command is prlimit --nofile=64 FLEET_BINARY x.
  options.args.assign(wrapper.begin() + 1, wrapper.end());
  options.args.push_back(FLEET_BINARY);
  options.args.insert(options.args.end(), extra.wrapperArgs.begin(), extra.wrapperArgs.end());
  process_ = std::make_unique<Process>(wrapper.front(), options);
}

FleetRun::~FleetRun() {
  // The process has to end before its working folder is removed, or it could still write there.
  process_.reset();
  fs::remove_all(dir_);
}

bool FleetRun::waitOnline(const std::vector<std::size_t>& which,
                          std::chrono::milliseconds deadline) {
  // The units are awaited one after another, each with the full `deadline`, so three units at 30
  // seconds may take up to 90. The angle brackets keep one address from matching as the tail of a
  // longer one.
  for (auto i : which)
    if (!process_->waitFor(Stream::Err, "<" + accounts_.at(i).jid() + "> sent online status",
                           deadline))
      return false;
  return true;
}

ProcessResult FleetRun::stop(std::chrono::milliseconds limit) {
  process_->signal(SIGTERM);
  ProcessResult result = process_->wait(limit);
  // Checked after the wait, so a report printed during shutdown counts too; a failed expectation
  // still lets the result be returned.
  EXPECT_EQ(process_->err().find("Sanitizer"), std::string::npos) << process_->err();
  return result;
}

void FleetRun::stopAndCheckSecrets() {
  stop();
  for (const auto& a : accounts_) {
    // An empty string is found in any text, so the check below would fail for it.
    if (a.password.empty()) continue;
    // The first NUL is built by count, because a "\0" literal would convert to an empty string.
    const std::string plain = std::string(1, '\0') + a.user + '\0' + a.password;
    for (const std::string* text : {&process_->out(), &process_->err()}) {
      EXPECT_EQ(text->find(a.password), std::string::npos) << "password of " << a.user;
      EXPECT_EQ(text->find(base64(plain)), std::string::npos) << "PLAIN message of " << a.user;
    }
  }
}

nlohmann::json FleetRun::summary() const {
  std::ifstream in(dir_ / "summary.json");
  // With exceptions turned off, a parse failure gives a discarded value instead of throwing.
  return nlohmann::json::parse(in, nullptr, false);
}

std::vector<nlohmann::json> FleetRun::jsonLines(const std::string& name) const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(dir_ / name);
  // A malformed line stays in the result as a discarded value, so indexes match the file's lines;
  // a missing file gives an empty result.
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

}  // namespace fleet::test
