// The configuration records: one value, made once by Load from the environment at start and
// handed by main to each part in what it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fleet::config {

namespace models {

struct Service {
  std::string Port;
  std::string Address;  // never filled
  std::string Domain;   // never filled
  bool operator==(const Service&) const = default;
};

struct Credentials {
  std::string CredentialsFileLocation;
  bool operator==(const Credentials&) const = default;
};

struct GeneralOptions {
  std::int64_t PresenceStatusDelay = 0;  // milliseconds between presence rounds
  std::int64_t CommandReplyDelay = 0;    // seconds: exclusive bound of the reply delay
  bool operator==(const GeneralOptions&) const = default;
};

enum class PresenceStyle {
  Legacy,    // type "chat" in the presence's type attribute, as the tool has always sent it
  Standard,  // an available presence (no type attribute) with <show>chat</show>
};

// The library under the TLS layer of every session.
enum class TlsLibrary {
  OpenSsl,
  GnuTls,
};

// Settings beyond the four variables above, read by Load after them. Each is opt-in: left
// unset, the tool behaves and writes exactly as it does without it.
struct Extensions {
  std::int64_t StatsInterval = 0;  // seconds between statistics lines; 0: none
  std::string SummaryFile;         // where the summary goes at the end; empty: nowhere
  // One JSON line of statistics per interval (StatsInterval, else 10 s); empty: no file.
  std::string StatsFile;
  std::string MetricsAddress;  // host:port of the metrics endpoint; empty: none
  // REQUIRE_TLS (any value but the empty text): a server that offers no STARTTLS fails
  // the session instead of receiving the credentials in clear text.
  bool RequireTls = false;
  // Shards: the process takes the records whose position in the credentials file modulo
  // ShardCount equals ShardIndex. ShardCount 0: unsharded, every record.
  std::int64_t ShardCount = 0;
  std::int64_t ShardIndex = 0;
  // Local addresses to connect from: the record at position k in the file connects from
  // SourceAddresses[k % size]. Empty: the system picks the address.
  std::vector<std::string> SourceAddresses;
  double ConnectRate = 0;           // connect tasks started per second; 0: all at once
  std::int64_t PresenceSpread = 0;  // milliseconds over which a round is spread; 0: at once
  PresenceStyle Style = PresenceStyle::Legacy;
  TlsLibrary Tls = TlsLibrary::GnuTls;  // TLS_LIBRARY; unset: GnuTLS
  // The trust roots of every session, SSL_CERT_FILE and SSL_CERT_DIR as set (the folder a
  // colon-separated list); both empty: the library's own default roots.
  std::string CertFile;
  std::string CertDir;
  // SASL_MECHANISMS: the mechanisms a unit may log in with, in order of preference, from
  // SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and EXTERNAL. Empty (unset): PLAIN alone.
  std::vector<std::string> SaslMechanisms;
  // Commanders: the accounts that send the units commands; empty: none, and no commands.
  std::string CommanderCredentials;
  double CommandRate = 0;           // commands per second from all commanders together
  std::int64_t CommandTimeout = 0;  // seconds after which a command or its answer is lost
  std::int64_t CommandCount = 0;    // commands sent in all before the commanders stop; 0: no end
  // RECONNECT_BACKOFF=MIN-MAX, seconds: a unit whose session ends or whose attempt fails
  // tries again after a full-jitter delay. ReconnectMax 0: units never come back.
  double ReconnectMin = 0;
  double ReconnectMax = 0;
  double SessionLifetime = 0;  // mean seconds an established session lives; 0: for ever
  double RunDuration = 0;      // seconds after which the run ends by itself; 0: never
  std::int64_t IoThreads = 0;  // threads of the shared I/O pool; 0: one per processor
  bool reconnecting() const { return ReconnectMax > 0; }
  bool operator==(const Extensions&) const = default;
};

}  // namespace models

struct Config {
  models::Service Service;
  models::Credentials Credentials;
  models::GeneralOptions GeneralOptions;
  models::Extensions Extensions;
  bool operator==(const Config&) const = default;
};

}  // namespace fleet::config
