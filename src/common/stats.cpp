// The fleet statistics: sharded counters and fixed-bucket histograms, and the snapshot that
// sums the shards.
#include "common/stats.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace fleet::stats {
namespace {

// Records what the fleet's threads report as relaxed atomic additions and adds them up into a
// plain Snapshot on request. A recording function picks the group's State, the calling thread's
// Shard in it, and a slot found by adding an enum value to a base offset; snapshot() relies on the
// same offsets, so both sides must change together. Failure texts go another way, into short lists
// behind a mutex. The gauges hold only while calls pair up: connecting() with established() or a
// failed() other than Create, replyPending() with replyDone(). Name tables are indexed by enum
// value and must keep the enums' order.
constexpr std::array<std::string_view, kReasons> kReasonNames = {"create",
                                                                 "tcp_connect",
                                                                 "tls",
                                                                 "stream",
                                                                 "auth",
                                                                 "bind",
                                                                 "session",
                                                                 "timeout",
                                                                 "stream_error",
                                                                 "stream_end",
                                                                 "read_failure",
                                                                 "write_failure",
                                                                 "keepalive_failure",
                                                                 "lifetime"};
// A name left out of one of these tables still compiles: the array's tail is then filled with
// empty views, and the names after the gap shift by one.
constexpr std::array<std::string_view, kSteps> kStepNames = {"tcp_connect", "tls_handshake", "sasl",
                                                             "bind"};
constexpr std::array<std::string_view, kEvents> kEventNames = {
    "presences_sent", "presences_failed", "messages_received",
    "acks_sent",      "acks_failed",      "iq_errors_sent"};
constexpr std::array<std::string_view, kMechanisms> kMechanismNames = {"plain", "scram_sha_1",
                                                                       "scram_sha_256", "external"};
// Parallel to kMechanismNames: the same index must mean the same mechanism in both, since
// mechanismOfSasl() turns the index straight into the enum.
constexpr std::array<std::string_view, kMechanisms> kSaslNames = {"PLAIN", "SCRAM-SHA-1",
                                                                  "SCRAM-SHA-256", "EXTERNAL"};

constexpr std::array<std::string_view, kCommandOutcomes> kOutcomeNames = {
    "sent", "delivered", "acked", "lost_delivery", "lost_ack", "duplicates", "unmatched", "late"};
constexpr std::array<std::string_view, kCommandTimes> kCommandTimeNames = {"delivery", "ack",
                                                                           "round_trip"};

// Bounds are in microseconds, each a mantissa times a power of ten. For i = 13 the scale is 10 and
// the mantissa 200, giving 2,000 us.
constexpr std::array<std::uint64_t, kBuckets> makeBounds() {
  constexpr std::array<std::uint64_t, 10> mantissas = {100, 126, 158, 200, 251,
                                                       316, 398, 501, 631, 794};
  std::array<std::uint64_t, kBuckets> bounds{};
  std::uint64_t scale = 1;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Index 0 is left out because 0 % 10 is 0 too: without the test the scale would start at 10
    // and the first bound would be 1,000.
    if (i && i % 10 == 0) scale *= 10;
    bounds[i] = mantissas[i % 10] * scale;
  }
  return bounds;
}
constexpr std::array<std::uint64_t, kBuckets> kBounds = makeBounds();
// Pins both ends and the start of the last decade, so that a change to kBuckets or the mantissas
// that moves them fails the build.
static_assert(kBounds.front() == 100 && kBounds[60] == 100'000'000 &&
              kBounds.back() == 126'000'000);

// Gauges are counted as increments and decrements in unsigned shards; their sum, read as
// signed, is exact.
enum Scalar : std::size_t {
  kConnecting,
  kEstablished,
  kPending,
  kReconnecting,
  kSkipped,
  // From here on each base opens a run of slots, one per enum value, and the next base starts
  // where that run ends. With 14 reasons, kReasonBase is 5 and kEventBase 19. A new plain scalar
  // belongs above this line, a new run before kScalars.
  kReasonBase,
  kEventBase = kReasonBase + kReasons,
  kLoginBase = kEventBase + kEvents,
  kCommandBase = kLoginBase + kMechanisms,
  kReconnectBase = kCommandBase + kCommandOutcomes,
  kScalars = kReconnectBase + kReasons
};

struct AtomicHistogram {
  // The extra bucket at the end takes the samples above the last bound.
  std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};
  std::atomic<std::uint64_t> sumNanos{0};
  std::atomic<std::uint64_t> maxNanos{0};

  void add(Clock::duration took) {
    // A negative duration counts as 0; cast to unsigned as it is, it would become a huge sample.
    const auto nanos = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::nanoseconds(took).count()));
    // Rounded up so that no sample lands in a bucket whose bound it exceeds: 100,001 ns becomes
    // 101 us and goes to the bucket up to 126 us, not to the one up to 100 us.
    const std::uint64_t micros = (nanos + 999) / 1000;
    // Finds the first bound not below the sample, so bounds are inclusive. Above 126 s there is
    // none, and the distance is kBuckets, the index of the extra bucket.
    const auto at = std::lower_bound(kBounds.begin(), kBounds.end(), micros) - kBounds.begin();
    buckets[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    sumNanos.fetch_add(nanos, std::memory_order_relaxed);
    std::uint64_t seen = maxNanos.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends either with this sample stored or once
    // another thread has stored one at least as large.
    while (seen < nanos &&
           !maxNanos.compare_exchange_weak(seen, nanos, std::memory_order_relaxed)) {
    }
  }
};

// The establishment, each step, then each stretch of a command.
constexpr std::size_t kCommandHistograms = 1 + kSteps;
// Eight in all: index 0 is the establishment, 1 to 4 are the steps, 5 to 7 the stretches of a
// command.
constexpr std::size_t kHistograms = kCommandHistograms + kCommandTimes;

// The alignment also rounds the size up to a multiple of 64 bytes, so that neighbouring shards
// never share a 64-byte cache line and threads on different shards do not slow each other down.
struct alignas(64) Shard {
  std::array<std::atomic<std::uint64_t>, kScalars> scalars{};
  std::array<AtomicHistogram, kHistograms> histograms;
};

// The 17th thread to record shares shard 0 with the first. The sums stay right, because each
// addition is atomic; only contention grows.
constexpr std::size_t kShards = 16;

// The figures of one group.
struct State {
  std::array<Shard, kShards> shards;
  std::atomic<std::uint64_t> records{0};
  // Guards `examples`; `kept` mirrors the list sizes so that they can be tested without it.
  std::mutex examplesLock;
  std::array<std::vector<Example>, kReasons> examples;
  // Examples kept so far per reason: once full, failures take no lock.
  std::array<std::atomic<std::size_t>, kReasons> kept{};
};

std::atomic<std::size_t> nextShard{0};

// Lives as long as the process: sessions count until the very end.
std::array<State, kGroups>& groups() {
  // Never deleted, so no destructor runs at exit while a thread may still be counting. The
  // language makes the first call's initialization thread-safe.
  static auto* g = new std::array<State, kGroups>();
  return *g;
}

State& state(Group group = Group::Units) {
  return groups()[static_cast<std::size_t>(group)];
}

// A thread adds to the same shard in every group.
Shard& shard(Group group = Group::Units) {
  // Drawn once per thread, at its first recording, and handed out in turn. Relaxed order is
  // enough, since only the number matters.
  thread_local const std::size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return state(group).shards[mine];
}

void add(std::size_t scalar, std::uint64_t delta = 1, Group group = Group::Units) {
  shard(group).scalars[scalar].fetch_add(delta, std::memory_order_relaxed);
}

void remember(Reason reason, std::string_view jid, std::string_view text, Group group) {
  State& s = state(group);
  const auto at = static_cast<std::size_t>(reason);
  // Only a shortcut: two threads may both read 2 here and go on. The size test under the lock is
  // what keeps the list within its limit.
  if (s.kept[at].load(std::memory_order_relaxed) >= kExamplesPerReason) return;
  std::lock_guard lock(s.examplesLock);
  auto& kept = s.examples[at];
  if (kept.size() < kExamplesPerReason)
    kept.push_back(Example{std::string(jid), std::string(text)});
  s.kept[at].store(kept.size(), std::memory_order_relaxed);
}

// Sample counts are read bucket by bucket while others add, so the counts of one read may
// be a few samples apart; each is exact once recording has stopped.
void sumInto(Histogram& out, const AtomicHistogram& h) {
  for (std::size_t i = 0; i < out.buckets.size(); ++i) {
    const std::uint64_t n = h.buckets[i].load(std::memory_order_relaxed);
    out.buckets[i] += n;
    // The count is derived from the very bucket values just read, so it equals their sum even
    // while others record.
    out.count += n;
  }
  out.sumSeconds += static_cast<double>(h.sumNanos.load(std::memory_order_relaxed)) / 1e9;
  out.maxSeconds = std::max(out.maxSeconds,
                            static_cast<double>(h.maxNanos.load(std::memory_order_relaxed)) / 1e9);
}

}  // namespace

// The index is not checked here or in the other name() overloads: kCount is not a valid argument.
std::string_view name(Reason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

// The inverse of name(Reason): an exact, case-sensitive match, and nullopt for anything else.
std::optional<Reason> reasonNamed(std::string_view text) {
  for (std::size_t i = 0; i < kReasons; ++i)
    if (kReasonNames[i] == text) return static_cast<Reason>(i);
  return std::nullopt;
}

std::string_view name(Step step) {
  return kStepNames[static_cast<std::size_t>(step)];
}

std::string_view name(Event event) {
  return kEventNames[static_cast<std::size_t>(event)];
}

std::string_view name(Mechanism mechanism) {
  return kMechanismNames[static_cast<std::size_t>(mechanism)];
}

std::optional<Mechanism> mechanismOfSasl(std::string_view saslName) {
  for (std::size_t i = 0; i < kMechanisms; ++i)
    if (kSaslNames[i] == saslName) return static_cast<Mechanism>(i);
  return std::nullopt;
}

std::string_view name(CommandOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::string_view name(CommandTime time) {
  return kCommandTimeNames[static_cast<std::size_t>(time)];
}

const std::array<std::uint64_t, kBuckets>& bucketBoundsMicros() {
  return kBounds;
}

double bucketUpperSeconds(std::size_t i) {
  return i < kBounds.size() ? static_cast<double>(kBounds[i]) / 1e6
                            : std::numeric_limits<double>::infinity();
}

// Replaces the figure instead of adding to it, which is why it lies outside the shards.
void records(std::uint64_t count, Group group) {
  state(group).records.store(count, std::memory_order_relaxed);
}

void connecting(Group group) {
  add(kConnecting, 1, group);
}

void established(Clock::duration took, Group group) {
  Shard& s = shard(group);
  // May run on another thread than the matching connecting(). One shard then holds 1 and another
  // 2^64 - 1, and their sum wraps round to 0.
  s.scalars[kConnecting].fetch_sub(1, std::memory_order_relaxed);
  s.scalars[kEstablished].fetch_add(1, std::memory_order_relaxed);
  s.histograms[0].add(took);
}

void loggedIn(Mechanism mechanism, Group group) {
  add(kLoginBase + static_cast<std::size_t>(mechanism), 1, group);
}

void stepTook(Step step, Clock::duration took, Group group) {
  // The 1 skips the establishment's own histogram at index 0.
  shard(group).histograms[1 + static_cast<std::size_t>(step)].add(took);
}

void ended(Reason reason, std::string_view jid, std::string_view text, Group group) {
  add(kReasonBase + static_cast<std::size_t>(reason), 1, group);
  remember(reason, jid, text, group);
}

void failed(Reason reason, std::string_view jid, std::string_view text, Group group) {
  // A record refused at creation never began to connect.
  if (reason != Reason::Create)
    shard(group).scalars[kConnecting].fetch_sub(1, std::memory_order_relaxed);
  ended(reason, jid, text, group);
}

void command(CommandOutcome outcome) {
  add(kCommandBase + static_cast<std::size_t>(outcome));
}

void commandTook(CommandTime time, Clock::duration took) {
  shard().histograms[kCommandHistograms + static_cast<std::size_t>(time)].add(took);
}

void count(Event event) {
  add(kEventBase + static_cast<std::size_t>(event));
}

void replyPending() {
  add(kPending);
}

void replyDone() {
  shard().scalars[kPending].fetch_sub(1, std::memory_order_relaxed);
}

void reconnectScheduled(Reason reason) {
  add(kReconnectBase + static_cast<std::size_t>(reason));
}

void reconnecting(int delta) {
  // A delta of -1 turns into 2^64 - 1, and adding that lowers the shard by one.
  add(kReconnecting, static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)));
}

void presenceSkipped() {
  add(kSkipped);
}

double Histogram::percentile(double q) const {
  if (count == 0) return 0;
  // The rank is a position among the sorted samples: q = 0.95 of 200 samples gives 190.
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(count);
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::uint64_t n = buckets[i];
    // Empty buckets are passed over even when the rank is 0, which also keeps the division by `n`
    // below from dividing by zero.
    if (n == 0 || static_cast<double>(below + n) < rank) {
      below += n;
      continue;
    }
    // The extra bucket has no upper bound to interpolate towards, so the largest sample stands in.
    if (i == kBounds.size()) return maxSeconds;
    const double lower = i == 0 ? 0.0 : static_cast<double>(kBounds[i - 1]) / 1e6;
    const double upper = static_cast<double>(kBounds[i]) / 1e6;
    const double within = (rank - static_cast<double>(below)) / static_cast<double>(n);
    // With four samples between 100 and 126 us, q = 0.5 gives rank 2, half way in, so 113 us; if
    // the largest sample was 110 us, the answer is 110 us.
    return std::min(maxSeconds, lower + (upper - lower) * within);
  }
  return maxSeconds;
}

Histogram Histogram::since(const Histogram& before) const {
  Histogram out;
  std::size_t highest = buckets.size();
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // A reading sums per-thread counters one by one: never let a later one seem smaller.
    out.buckets[i] = buckets[i] > before.buckets[i] ? buckets[i] - before.buckets[i] : 0;
    out.count += out.buckets[i];
    if (out.buckets[i]) highest = i;
  }
  // Past this point some bucket grew, so `highest` is a real bucket index; its starting value
  // would lie outside kBounds.
  if (out.count == 0) return out;
  out.sumSeconds = std::max(0.0, sumSeconds - before.sumSeconds);
  // The largest sample may be older than `before`. If it was 5 s but the highest bucket that grew
  // ends at 126 us, the result is 126 us.
  out.maxSeconds = highest == kBounds.size()
                       ? maxSeconds
                       : std::min(maxSeconds, static_cast<double>(kBounds[highest]) / 1e6);
  return out;
}

std::uint64_t Snapshot::failedTotal() const {
  std::uint64_t n = 0;
  // Relies on the enum's order: all reasons before kFirstEnding are failures, and endedTotal()
  // takes the rest, so each reason is counted in exactly one of the two.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFirstEnding); ++i) n += byReason[i];
  return n;
}

std::uint64_t Snapshot::reconnectsTotal() const {
  std::uint64_t n = 0;
  for (std::uint64_t count : reconnects) n += count;
  return n;
}

std::uint64_t Snapshot::endedTotal() const {
  std::uint64_t n = 0;
  for (std::size_t i = static_cast<std::size_t>(kFirstEnding); i < kReasons; ++i) n += byReason[i];
  return n;
}

Snapshot snapshot(Group group) {
  State& s = state(group);
  std::array<std::uint64_t, kScalars> sums{};
  Snapshot snap;
  for (const Shard& sh : s.shards) {
    for (std::size_t i = 0; i < kScalars; ++i)
      sums[i] += sh.scalars[i].load(std::memory_order_relaxed);
    sumInto(snap.establishment, sh.histograms[0]);
    for (std::size_t i = 0; i < kSteps; ++i) sumInto(snap.steps[i], sh.histograms[1 + i]);
  }
  // Events and commands are counted in the units' group alone.
  for (const Shard& sh : state().shards) {
    for (std::size_t i = 0; i < kCommandOutcomes; ++i)
      snap.commands[i] += sh.scalars[kCommandBase + i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kCommandTimes; ++i)
      sumInto(snap.commandTimes[i], sh.histograms[kCommandHistograms + i]);
  }
  snap.records = s.records.load(std::memory_order_relaxed);
  // Made signed only after all shards are summed. While others record, a reading may catch a
  // decrement but miss its increment, and then shows -1, not a huge number.
  snap.connecting = static_cast<std::int64_t>(sums[kConnecting]);
  snap.establishedTotal = sums[kEstablished];
  snap.pendingReplies = static_cast<std::int64_t>(sums[kPending]);
  for (std::size_t i = 0; i < kReasons; ++i) snap.byReason[i] = sums[kReasonBase + i];
  for (std::size_t i = 0; i < kEvents; ++i) snap.events[i] = sums[kEventBase + i];
  for (std::size_t i = 0; i < kMechanisms; ++i) snap.logins[i] = sums[kLoginBase + i];
  for (std::size_t i = 0; i < kReasons; ++i) snap.reconnects[i] = sums[kReconnectBase + i];
  snap.reconnecting = static_cast<std::int64_t>(sums[kReconnecting]);
  snap.presencesSkipped = sums[kSkipped];
  // Taken after the counters are read and held only for the copy, so the examples may include a
  // failure that byReason does not count yet.
  std::lock_guard lock(s.examplesLock);
  snap.examples = s.examples;
  return snap;
}

void reset() {
  for (State& s : groups()) {
    for (Shard& sh : s.shards) {
      for (auto& v : sh.scalars) v.store(0, std::memory_order_relaxed);
      for (auto& h : sh.histograms) {
        for (auto& b : h.buckets) b.store(0, std::memory_order_relaxed);
        h.sumNanos.store(0, std::memory_order_relaxed);
        h.maxNanos.store(0, std::memory_order_relaxed);
      }
    }
    s.records.store(0, std::memory_order_relaxed);
    std::lock_guard lock(s.examplesLock);
    for (auto& e : s.examples) e.clear();
    // Must be cleared along with the lists: a count left at the limit would make remember() return
    // early and keep no more examples.
    for (auto& k : s.kept) k.store(0, std::memory_order_relaxed);
  }
}

}  // namespace fleet::stats
