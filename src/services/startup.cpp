// The fleet's start-up: Init's steps, from the files read to one connect task per record
// (all at once, or paced by CONNECT_RATE), and each record's session settings.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <memory>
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
#include "services/certificates.h"
#include "services/credentials.h"
#include "services/limits.h"
#include "services/pacing.h"
#include "services/xmppsService.h"

namespace fleet::services {

namespace {

constexpr std::string_view kUnitRefused = "Unable to initialise client for ";

// The source address of the record at `position` in the file, or empty: the addresses go
// by position in the file, so that shards interleave on them.
std::string sourceFor(const std::vector<std::string>& sources, std::size_t position) {
  return sources.empty() ? std::string() : sources[position % sources.size()];
}

}  // namespace

void XMPPService::Init() {
  // The commanders' file is read first: a file that cannot be loaded ends the process
  // before any session starts.
  std::vector<ClientCredentials> commanders = readCommanders();
  startLedger(commanders);
  buildRouter();
  const std::vector<ClientCredentials> records = readRecords();
  const Share share = shareOf(records);
  logRecordCount(records, share);
  const limits::Facts facts = limits::readFacts();
  UnitPlans plans = planUnits(records, share, limits::portsPerDestination(facts));
  warnOfLimits(facts, share, plans.busiest);
  makeTlsContext(share, commanders);
  startUnits(records, share, std::move(plans.settings));
  if (!commanders.empty()) startCommanders(std::move(commanders));
}

void XMPPService::startLedger(const std::vector<ClientCredentials>& commanders) {
  if (commanders.empty()) return;
  ledger_ =
      std::make_unique<CommandLedger>(std::chrono::seconds(config_.Extensions.CommandTimeout));
}

// The one route: "message" to the responder, which tells the ledger (if any) of commands.
void XMPPService::buildRouter() {
  Router = stanzas::StanzaRouter();
  Router.addRoute("message",
                  [delay = config_.GeneralOptions.CommandReplyDelay, ledger = ledger_.get()](
                      std::shared_ptr<stanzas::StanzaSender> s, stanzas::InboundItem p) {
                    return handleMessage(std::move(s), std::move(p), delay, ledger);
                  });
}

std::vector<ClientCredentials> XMPPService::readRecords() const {
  const std::string& path = config_.Credentials.CredentialsFileLocation;
  auto [records, err] = getClientConfigsFromFile(path);
  if (err)
    log::fatalf("Unable to load credentials from file path {}, ERROR : {} TERMINATING", path,
                err.text());
  return std::move(records);
}

// A shard takes the records whose position in the file modulo the count is its index.
XMPPService::Share XMPPService::shareOf(const std::vector<ClientCredentials>& records) const {
  const auto& extensions = config_.Extensions;
  Share share{0, 1, records.size()};
  if (extensions.ShardCount == 0) return share;
  share.first = static_cast<std::size_t>(extensions.ShardIndex);
  share.step = static_cast<std::size_t>(extensions.ShardCount);
  share.taken =
      records.size() > share.first ? (records.size() - share.first - 1) / share.step + 1 : 0;
  log::linef("Shard {} of {} (indexes from 0): the credentials file holds {} records",
             extensions.ShardIndex, extensions.ShardCount, records.size());
  return share;
}

void XMPPService::logRecordCount(const std::vector<ClientCredentials>& records,
                                 const Share& share) const {
  log::linef("Client credentials length {}", share.taken);
  if (const std::string duplicates = describeDuplicates(records); !duplicates.empty())
    log::line(duplicates);
  stats::records(share.taken);
}

// Every unit's settings are made before the first task starts: the few bytes of each that
// live as long as the unit (its JID, its mechanisms) then lie together on the heap, rather
// than each between the start-up frames of two tasks, which would keep all their pages in
// use once the tasks are done. The same walk finds the busiest destination (the source and
// server address that most of the records share), looked for only when there are more
// records than one destination has `ports`.
XMPPService::UnitPlans XMPPService::planUnits(const std::vector<ClientCredentials>& records,
                                              const Share& share, unsigned ports) const {
  const auto& sources = config_.Extensions.SourceAddresses;
  const bool count = ports != 0 && share.taken > ports;
  std::unordered_map<std::string, std::size_t> counts;
  UnitPlans plans;
  plans.settings.reserve(share.taken);
  for (std::size_t position = share.first; position < records.size(); position += share.step) {
    plans.settings.push_back(settingsFor(records[position], sourceFor(sources, position)));
    if (!count) continue;
    const auto& settings = plans.settings.back();
    const std::size_t n = ++counts[settings.SourceAddress + '\n' + settings.Address];
    if (n > plans.busiest.sessions) plans.busiest = {settings.SourceAddress, settings.Address, n};
  }
  return plans;
}

// Each limit these sessions would exceed, in a line of its own.
void XMPPService::warnOfLimits(const limits::Facts& facts, const Share& share,
                               const limits::Destination& busiest) const {
  for (const std::string& line : limits::warnings(facts, share.taken, busiest)) log::line(line);
}

// One context for every session, of the configured library; none without sessions.
void XMPPService::makeTlsContext(const Share& share,
                                 const std::vector<ClientCredentials>& commanders) {
  if (share.taken == 0 && commanders.empty()) return;
  session::TlsContextSettings tls;
  tls.library = config_.Extensions.Tls == config::models::TlsLibrary::GnuTls
                    ? session::TlsLibrary::GnuTls
                    : session::TlsLibrary::OpenSsl;
  tls.rootsFile = config_.Extensions.CertFile;
  tls.rootsFolder = config_.Extensions.CertDir;
  auto context = session::makeTlsContext(tls);
  if (!context) log::fatalf("Unable to set up TLS: {}", context.error().text());
  tls_ = context.value();
}

void XMPPService::startUnits(const std::vector<ClientCredentials>& records, const Share& share,
                             std::vector<session::SessionSettings> unitSettings) {
  const auto& extensions = config_.Extensions;
  // A spread round places each unit by its place among this process's records.
  const auto spread = std::chrono::milliseconds(extensions.PresenceSpread);
  // Every unit waits here until its start, at once or on the ramp below. The places are
  // made before the first start and never move: each is filled by this loop before its
  // start is handed on, and only its own start reads it afterwards.
  auto units = std::make_shared<std::vector<WaitingUnit>>(share.taken);
  std::size_t placed = 0;
  // Client certificates: each file read once, here at start; the units share what was read.
  ClientCertificates certificates(tls_);
  for (std::size_t position = share.first, unit = 0; position < records.size();
       position += share.step, ++unit) {
    const auto& record = records[position];
    session::SessionSettings settings = std::move(unitSettings[unit]);
    settings.Tls.context = tls_;  // made after the settings
    const auto roundOffset =
        spreadOffset((position - share.first) / share.step, share.taken, spread);
    log::linef("Host {}", settings.Address);
    log::linef("Jid {}", settings.Jid);
    log::linef("Port {}", record.Port);
    log::linef("Credential {}", kRedactionMarker);
    if (!addCertificate(record, settings, certificates)) continue;
    // Each unit lives on one context of the pool, spread in turn.
    (*units)[placed] = {std::move(settings), roundOffset, runtime::nextExecutor()};
    if (extensions.ConnectRate == 0) startUnit(units, placed);
    ++placed;
  }
  if (extensions.ConnectRate > 0)
    startPaced(
        runtime::io().get_executor(), PaceClock::now(), placed,
        [rate = extensions.ConnectRate](std::size_t k) { return rateOffset(k, rate); },
        [this, units](std::size_t k) { startUnit(units, k); });
}

// A unit whose certificate cannot be used is not created, as a record whose session cannot
// be.
bool XMPPService::addCertificate(const ClientCredentials& record,
                                 session::SessionSettings& settings,
                                 ClientCertificates& certificates) const {
  if (record.Certificate.empty() && record.Key.empty()) return true;
  auto certificate = certificates.get(record.Certificate, record.Key);
  if (!certificate) {
    refuseRecord(settings, kUnitRefused, certificate.error().text());
    return false;
  }
  settings.Tls.clientCertificate = certificate.value();
  return true;
}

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
  // Standard output on the null device: nobody can read a traffic log, so none is made.
  settings.TrafficLog = out::standardOutputDiscards() ? nullptr : &out::standardOutput();
  // Clear text when the server offers no STARTTLS, unless TLS is required.
  settings.AllowPlaintext = !config_.Extensions.RequireTls;
  settings.SourceAddress = std::move(sourceAddress);
  return settings;
}

// The unit's task is spawned by its own thread, so that its coroutine frames are made and
// freed there: made here, on the thread that starts the fleet, they would each be freed by
// another thread, and the starting thread, idle after the start, would keep the pages they
// leave behind.
void XMPPService::startUnit(std::shared_ptr<std::vector<WaitingUnit>> units, std::size_t k) {
  WaitingUnit& waiting = (*units)[k];
  if (!config_.Extensions.reconnecting()) {
    asio::post(waiting.executor, [this, units = std::move(units), &waiting] {
      asio::co_spawn(
          waiting.executor,
          connectTask(std::move(waiting.settings), waiting.roundOffset, waiting.executor),
          asio::detached);
    });
    return;
  }
  Unit& unit = units_.emplace_back(std::move(waiting.settings), waiting.roundOffset,
                                   waiting.executor, units_.size());
  asio::post(unit.executor,
             [this, &unit] { asio::co_spawn(unit.executor, unitAttempt(unit), asio::detached); });
}

asio::awaitable<void> XMPPService::connectTask(session::SessionSettings settings,
                                               std::chrono::steady_clock::duration roundOffset,
                                               asio::any_io_executor executor) {
  auto client =
      co_await establishSession(std::move(settings), Router, std::move(executor), kUnitRefused);
  if (!client) co_return;
  registerClient({&client->settings(), client, roundOffset});
}

}  // namespace fleet::services
