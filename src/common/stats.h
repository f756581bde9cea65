// Fleet statistics: counters and latency histograms that the fleet and its sessions keep
// as they go, and that the reporters (the statistics line, the summary, the metrics
// endpoint) read. Counting takes no lock: every thread adds to a shard of its own with
// relaxed atomics, and a reader sums the shards. Nothing here is kept per session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet::stats {

// Why a unit is not (or no longer) connected. The first group ends an establishment (the
// record refused at creation, or the step that failed); the second ends a session that was
// established. The names are stable: they are label values and summary keys.
enum class Reason : std::uint8_t {
  Create,            // the record was refused when its session was created
  TcpConnect,        // resolving or connecting
  Tls,               // STARTTLS, the handshake or the certificate
  Stream,            // a stream header or the stream features
  Auth,              // SASL
  Bind,              // resource binding
  Session,           // the legacy session request or the initial presence
  Timeout,           // the server went silent during negotiation
  StreamError,       // the server sent a stream error
  StreamEnd,         // the server ended its stream
  ReadFailure,       // reading failed, or the server sent what cannot be read
  WriteFailure,      // an answer to an acknowledgement request could not be written
  KeepaliveFailure,  // the keepalive could not be written
  Lifetime,          // the session's own lifetime ran out and it closed itself
  kCount
};
inline constexpr std::size_t kReasons = static_cast<std::size_t>(Reason::kCount);
inline constexpr Reason kFirstEnding = Reason::StreamError;

std::string_view name(Reason reason);
// The reason with that name.
std::optional<Reason> reasonNamed(std::string_view name);
inline bool isEnding(Reason reason) {
  return reason >= kFirstEnding;
}

// The timed steps of an establishment, each with a histogram of its own.
enum class Step : std::uint8_t { TcpConnect, TlsHandshake, Sasl, Bind, kCount };
inline constexpr std::size_t kSteps = static_cast<std::size_t>(Step::kCount);
std::string_view name(Step step);

// Events of established sessions.
enum class Event : std::uint8_t {
  PresencesSent,
  PresencesFailed,
  MessagesReceived,  // message stanzas handed to the responder
  AcksSent,
  AcksFailed,
  IqErrorsSent,  // automatic error replies to IQ requests
  kCount
};
inline constexpr std::size_t kEvents = static_cast<std::size_t>(Event::kCount);
std::string_view name(Event event);

// The SASL mechanisms that establishments log in with.
enum class Mechanism : std::uint8_t { Plain, ScramSha1, ScramSha256, External, kCount };
inline constexpr std::size_t kMechanisms = static_cast<std::size_t>(Mechanism::kCount);
// "plain", "scram_sha_1", "scram_sha_256", "external".
std::string_view name(Mechanism mechanism);
// The mechanism of a SASL name ("PLAIN", "SCRAM-SHA-1", ...).
std::optional<Mechanism> mechanismOfSasl(std::string_view saslName);

using Clock = std::chrono::steady_clock;

// Whose sessions a figure counts: the units', or the commanders' (sessions that send the
// units commands and are counted apart). The session figures (records, establishments,
// failures, endings, steps) are kept per group.
enum class Group : std::uint8_t { Units, Commanders, kCount };
inline constexpr std::size_t kGroups = static_cast<std::size_t>(Group::kCount);

// What becomes of the commands that commanders send to units.
enum class CommandOutcome : std::uint8_t {
  Sent,          // written by a commander
  Delivered,     // received by its unit (the first time)
  Acked,         // its unit's answer received by the commander
  LostDelivery,  // not received by its unit within the command time-out
  LostAck,       // its answer written, or its write failed, and not received within it
  Duplicates,    // received by its unit once more
  Unmatched,     // a message between a commander and a unit that matches no command
  Late,          // a delivery or an answer that came after it had been counted lost
  kCount
};
inline constexpr std::size_t kCommandOutcomes = static_cast<std::size_t>(CommandOutcome::kCount);
std::string_view name(CommandOutcome outcome);

// The timed stretches of a command, each with a histogram of its own.
enum class CommandTime : std::uint8_t {
  Delivery,   // from the commander's write to the unit's receipt
  Ack,        // from the unit's write of its answer to the commander's receipt
  RoundTrip,  // from the commander's write to its receipt of the answer, less the unit's delay
  kCount
};
inline constexpr std::size_t kCommandTimes = static_cast<std::size_t>(CommandTime::kCount);
std::string_view name(CommandTime time);

// Recording. All of these may be called from any thread at any time.
// The number of records of the group, set once.
void records(std::uint64_t count, Group group = Group::Units);
void connecting(Group group = Group::Units);  // a connect attempt begins
void established(Clock::duration took, Group group = Group::Units);
// An establishment's SASL step succeeded with it.
void loggedIn(Mechanism mechanism, Group group = Group::Units);
void stepTook(Step step, Clock::duration took, Group group = Group::Units);
// A connect attempt (or, for Reason::Create, a record) failed; `text` is the failure's text.
void failed(Reason reason, std::string_view jid, std::string_view text, Group group = Group::Units);
// An established session ended.
void ended(Reason reason, std::string_view jid, std::string_view text, Group group = Group::Units);
void count(Event event);
void replyPending();  // a reply waits for its delay
void replyDone();     // and has been sent or has failed
void command(CommandOutcome outcome);
void commandTook(CommandTime time, Clock::duration took);

// Reconnection: an attempt scheduled after an ending or a failure of `reason`; a unit that
// begins (+1) or ends (-1) to be between sessions; a presence round that found a unit
// between sessions.
void reconnectScheduled(Reason reason);
void reconnecting(int delta);
void presenceSkipped();

// Fixed log-spaced bucket bounds, from 100 us to 126 s, ten per decade: the same in every
// process, so that histograms of several runs add bucket by bucket.
inline constexpr std::size_t kBuckets = 62;  // bounded buckets; one more holds the rest
const std::array<std::uint64_t, kBuckets>& bucketBoundsMicros();
// The upper bound of bucket `i` in seconds: infinity for the last, which holds the rest.
double bucketUpperSeconds(std::size_t i);

struct Histogram {
  std::array<std::uint64_t, kBuckets + 1> buckets{};  // per bucket, not cumulative
  std::uint64_t count = 0;
  double sumSeconds = 0;
  double maxSeconds = 0;

  // The value below which a share `q` (0..1) of the samples lie, interpolated within its
  // bucket and never above the largest sample; 0 without samples.
  double percentile(double q) const;

  // The samples added since `before`, an earlier reading of the same histogram: bucket by
  // bucket, the largest taken as at most the upper bound of the highest bucket that grew.
  Histogram since(const Histogram& before) const;
};

struct Example {
  std::string jid;
  std::string text;
};

// The first examples kept per reason.
inline constexpr std::size_t kExamplesPerReason = 3;

struct Snapshot {
  std::uint64_t records = 0;
  std::int64_t connecting = 0;
  std::uint64_t establishedTotal = 0;  // establishments that succeeded
  std::array<std::uint64_t, kReasons> byReason{};
  std::array<std::uint64_t, kEvents> events{};
  std::array<std::uint64_t, kMechanisms> logins{};
  std::int64_t pendingReplies = 0;
  Histogram establishment;
  std::array<Histogram, kSteps> steps{};
  std::array<std::vector<Example>, kReasons> examples;
  // Commands, whoever's group is read.
  std::array<std::uint64_t, kCommandOutcomes> commands{};
  std::array<Histogram, kCommandTimes> commandTimes{};
  std::array<std::uint64_t, kReasons> reconnects{};  // attempts scheduled, by the reason before
  std::int64_t reconnecting = 0;
  std::uint64_t presencesSkipped = 0;

  std::uint64_t failedTotal() const;  // establishment failures, creation included
  std::uint64_t endedTotal() const;
  // Sessions established and not ended.
  std::uint64_t establishedNow() const { return establishedTotal - endedTotal(); }
  std::uint64_t event(Event e) const { return events[static_cast<std::size_t>(e)]; }
  std::uint64_t reason(Reason r) const { return byReason[static_cast<std::size_t>(r)]; }
  std::uint64_t login(Mechanism m) const { return logins[static_cast<std::size_t>(m)]; }
  std::uint64_t command(CommandOutcome o) const { return commands[static_cast<std::size_t>(o)]; }
  const Histogram& commandTime(CommandTime t) const {
    return commandTimes[static_cast<std::size_t>(t)];
  }
  std::uint64_t reconnectsTotal() const;
};

// The figures of a group's sessions, with the fleet's events and commands.
Snapshot snapshot(Group group = Group::Units);

// Clears everything; only for tests, with no other thread recording.
void reset();

}  // namespace fleet::stats
