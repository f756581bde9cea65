// The reporters of the fleet statistics: the periodic statistics line, the summary at the end
// (a program-log block and a JSON file), and the start of the metrics endpoint.
#include "services/statistics.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/log.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/shutdown.h"
#include "config/models.h"
#include "services/metrics.h"
#include "services/recovery.h"
#include "services/stats_file.h"

namespace fleet::services {
namespace {

using SystemClock = std::chrono::system_clock;

// When the fleet began; the summary's start.
SystemClock::time_point startedAt = SystemClock::now();

// Seconds between the statistics file's lines when STATS_INTERVAL is unset.
constexpr std::int64_t kStatsFileInterval = 10;

// A wrapped failure's text begins with ": "; shown after a JID and a colon of their own,
// that would read twice.
std::string_view shownText(std::string_view text) {
  // One leading separator goes and the rest stays, so ": timed out" is shown as "timed out" and
  // "a: b" is unchanged. The result is a view into the caller's text and must be used while that
  // text lives.
  if (text.rfind(": ", 0) == 0) text.remove_prefix(2);
  return text;
}

// The commanders' file setting decides, here and for every reporter below, whether a second
// snapshot is taken and the command settings are told. It holds even when that file turned out to
// list nobody.
bool commanding(const config::Config& config) {
  return !config.Extensions.CommanderCredentials.empty();
}

}  // namespace

// The lifetime ending exists only where sessions have a lifetime.
bool shownReason(stats::Reason reason, const stats::Snapshot& snap, const config::Config& config) {
  // Every other reason is shown at zero too, so a reader can tell "none" from "not reported". A
  // lifetime ending that was counted is shown whatever the setting says.
  return reason != stats::Reason::Lifetime || snap.reason(reason) > 0 ||
         config.Extensions.SessionLifetime > 0;
}

namespace {

// The text starts with a space and closes its own bracket, so it can follow a number directly:
// counts of 3 and 2 give " (x 3, y 2)" with the reasons' names for x and y. With nothing counted
// it is empty and leaves no trace in the line.
std::string reconnectsByReason(const stats::Snapshot& snap) {
  std::string text;
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    if (snap.reconnects[i] == 0) continue;
    text += text.empty() ? " (" : ", ";
    text += fmt::format("{} {}", stats::name(static_cast<stats::Reason>(i)), snap.reconnects[i]);
  }
  return text.empty() ? text : text + ")";
}

// One array counts failures and endings alike, and `endings` picks which half is told. The callers
// put the text right after the matching total, so a wrong flag would break that total down by the
// other half's reasons.
std::string byReasons(const stats::Snapshot& snap, bool endings) {
  std::string text;
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    if (stats::isEnding(reason) != endings || snap.byReason[i] == 0) continue;
    text += text.empty() ? " (" : ", ";
    text += fmt::format("{} {}", stats::name(reason), snap.byReason[i]);
  }
  return text.empty() ? text : text + ")";
}

std::string percentiles(const stats::Histogram& h) {
  // Without samples there is no percentile to show, and the dashes keep both fields in place for
  // whoever reads the line by its shape.
  if (h.count == 0) return "p50 - p99 -";
  return fmt::format("p50 {} p99 {}", formatSeconds(h.percentile(0.5)),
                     formatSeconds(h.percentile(0.99)));
}

// A histogram whole, in seconds or, for the commands, in milliseconds: its count, sum,
// largest sample, percentiles and every cumulative bucket by its upper bound.
enum class TimeUnit { Seconds, Milliseconds };
nlohmann::json histogramJson(const stats::Histogram& h, TimeUnit unit = TimeUnit::Seconds) {
  const bool ms = unit == TimeUnit::Milliseconds;
  // The histogram keeps its times in seconds, so sum, maximum and percentiles are all multiplied
  // by the same factor: 0.25 becomes 250 under a key ending in _ms.
  const double scale = ms ? 1e3 : 1.0;
  nlohmann::json buckets = nlohmann::json::array();
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    const double upper = stats::bucketUpperSeconds(i);
    // JSON has no infinity, so the open bucket's bound is written as the string "+Inf". It is
    // tested first, so the table of bounds is indexed for finite buckets alone. In milliseconds
    // the bound comes from whole microseconds, 2500 giving 2.5, which avoids the rounding error of
    // scaling the seconds.
    nlohmann::json le =
        std::isinf(upper) ? nlohmann::json("+Inf")
        : ms ? nlohmann::json(static_cast<double>(stats::bucketBoundsMicros()[i]) / 1e3)
             : nlohmann::json(upper);
    buckets.push_back({{"le", le}, {"count", h.buckets[i]}});
  }
  nlohmann::json out = {{"count", h.count},
                        {ms ? "sum_ms" : "sum_seconds", h.sumSeconds * scale},
                        {ms ? "max_ms" : "max_seconds", h.maxSeconds * scale}};
  addPercentiles(out, h, scale);
  out["buckets"] = std::move(buckets);
  return out;
}

// The statistics file, when STATS_FILE names one; lives until the process ends.
StatsFile* statsFile = nullptr;

// Every interval: the statistics line in the program log when STATS_INTERVAL is set, and a
// line of the statistics file when there is one.
asio::awaitable<void> statsLoop(std::chrono::seconds interval, bool logLines,
                                config::Config config) {
  asio::steady_timer timer(runtime::io());
  StatsLine line(config);
  auto last = stats::Clock::now();
  // Each deadline is counted from the one before, not from the moment the loop woke, so delays do
  // not add up. With an interval of 10 s and a first round handled at 10.3 s, the next is still
  // due at 20 s. A round more than an interval late finds its next deadline already past and
  // follows at once.
  auto due = last;
  for (;;) {
    due += interval;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = stats::Clock::now();
    if (logLines) {
      const stats::Snapshot units = stats::snapshot();
      std::optional<stats::Snapshot> commanders;
      // The optional outlives the call below, which gets a pointer into it; a null pointer is what
      // tells the line to leave the commanders out.
      if (commanding(config)) commanders = stats::snapshot(stats::Group::Commanders);
      for (const std::string& text :
           line.next(units, now - last, commanders ? &*commanders : nullptr))
        log::line(text);
    }
    if (statsFile) statsFile->write();
    // The moment of this reading, not the deadline, is kept: the rates are divided by the time
    // that really passed, 10.3 s and then 9.7 s in the case above.
    last = now;
  }
}

}  // namespace

double perSecond(std::uint64_t now, std::uint64_t before, double seconds) {
  // The comparison also guards the unsigned subtraction, which would wrap to a huge number if the
  // earlier count were the larger. 1500 after 1200 over 10 s gives 30.0; no time passed or no
  // growth gives 0.
  return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0.0;
}

void addPercentiles(nlohmann::json& out, const stats::Histogram& h, double scale) {
  // The keys are written even without samples, with null as their value, so a reader finds the
  // same fields in every histogram. The first pair is spelled out because it gives the braced list
  // its element type.
  for (const auto& [key, q] : {std::pair{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}})
    out[key] = h.count ? nlohmann::json(h.percentile(q) * scale) : nlohmann::json(nullptr);
}

std::string isoTime(std::chrono::system_clock::time_point when) {
  // The time is cut to whole milliseconds, then split into seconds for the calendar fields and a
  // remainder for the fraction: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z. The split
  // expects a time at or after the epoch.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  // gmtime_r fills this local structure, where gmtime would use one shared by the whole process,
  // which another thread could overwrite before it is formatted.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, millis % 1000);
}

nlohmann::json settingsJson(const config::Config& c) {
  // A default-constructed JSON value is null, which is how an unset option is told apart from one
  // with a value. Both branches must have the same type for the lambda's return type to be
  // deduced.
  auto orNull = [](const std::string& s) {
    return s.empty() ? nlohmann::json() : nlohmann::json(s);
  };
  // The keys are the names of the settings, and the values go back to the settings' own units: a
  // presence delay kept as 300000 ms is written as 5, and a spread of 1500 ms as 1.5, the divisor
  // 1000.0 keeping the fraction. An option that is off stays in the object as null, so each
  // summary has the same set of keys.
  return {
      {"CREDENTIALS_FILE_LOCATION", c.Credentials.CredentialsFileLocation},
      {"PRESENCE_STATUS_DELAY", c.GeneralOptions.PresenceStatusDelay / 60000},
      {"COMMAND_REPLY_DELAY", c.GeneralOptions.CommandReplyDelay},
      {"STATS_INTERVAL",
       c.Extensions.StatsInterval ? nlohmann::json(c.Extensions.StatsInterval) : nlohmann::json()},
      {"SUMMARY_FILE", orNull(c.Extensions.SummaryFile)},
      {"STATS_FILE", orNull(c.Extensions.StatsFile)},
      {"METRICS_ADDRESS", orNull(c.Extensions.MetricsAddress)},
      {"CONNECT_RATE",
       c.Extensions.ConnectRate > 0 ? nlohmann::json(c.Extensions.ConnectRate) : nlohmann::json()},
      {"PRESENCE_SPREAD", c.Extensions.PresenceSpread > 0
                              ? nlohmann::json(c.Extensions.PresenceSpread / 1000.0)
                              : nlohmann::json()},
      {"PRESENCE_STYLE", c.Extensions.Style == config::models::PresenceStyle::Standard
                             ? nlohmann::json("standard")
                             : nlohmann::json()},
      {"SASL_MECHANISMS", c.Extensions.SaslMechanisms.empty()
                              ? nlohmann::json()
                              : nlohmann::json(c.Extensions.SaslMechanisms)},
      // The library in use, also when chosen by default.
      {"TLS_LIBRARY",
       c.Extensions.Tls == config::models::TlsLibrary::OpenSsl ? "openssl" : "gnutls"},
      {"REQUIRE_TLS", c.Extensions.RequireTls ? nlohmann::json(true) : nlohmann::json()},
      {"SOURCE_ADDRESSES", c.Extensions.SourceAddresses.empty()
                               ? nlohmann::json()
                               : nlohmann::json(c.Extensions.SourceAddresses)},
      // The shard this process ran, whichever variables gave it (the cluster engines'
      // among them).
      {"SHARD_COUNT",
       c.Extensions.ShardCount > 0 ? nlohmann::json(c.Extensions.ShardCount) : nlohmann::json()},
      {"SHARD_INDEX",
       c.Extensions.ShardCount > 0 ? nlohmann::json(c.Extensions.ShardIndex) : nlohmann::json()},
      {"COMMANDER_CREDENTIALS", orNull(c.Extensions.CommanderCredentials)},
      {"COMMAND_RATE", commanding(c) ? nlohmann::json(c.Extensions.CommandRate) : nlohmann::json()},
      {"COMMAND_TIMEOUT",
       commanding(c) ? nlohmann::json(c.Extensions.CommandTimeout) : nlohmann::json()},
      {"COMMAND_COUNT", commanding(c) && c.Extensions.CommandCount > 0
                            ? nlohmann::json(c.Extensions.CommandCount)
                            : nlohmann::json()},
      {"RECONNECT_BACKOFF", c.Extensions.reconnecting()
                                ? nlohmann::json(fmt::format("{}-{}", c.Extensions.ReconnectMin,
                                                             c.Extensions.ReconnectMax))
                                : nlohmann::json()},
      {"SESSION_LIFETIME", c.Extensions.SessionLifetime > 0
                               ? nlohmann::json(c.Extensions.SessionLifetime)
                               : nlohmann::json()},
      {"RUN_DURATION",
       c.Extensions.RunDuration > 0 ? nlohmann::json(c.Extensions.RunDuration) : nlohmann::json()},
      {"IO_THREADS",
       c.Extensions.IoThreads > 0 ? nlohmann::json(c.Extensions.IoThreads) : nlohmann::json()}};
}

// Which shard of the credentials file this process ran; null when it ran the whole file.
nlohmann::json shardJson(const config::Config& config) {
  const auto& e = config.Extensions;
  // The count is what tells whether there is a shard, since index 0 is a valid first shard. The
  // null pointer converts to a JSON null.
  if (e.ShardCount == 0) return nullptr;
  return {{"index", e.ShardIndex}, {"count", e.ShardCount}};
}

nlohmann::json countsJson(const stats::Snapshot& snap, const config::Config& config) {
  // The fixed keys are followed by one key for each event and each login mechanism, named by
  // stats::name, so a value added to those enumerations appears here without a change. A name
  // equal to one of the fixed keys would overwrite its count.
  nlohmann::json counts = {{"records", snap.records},
                           {"established", snap.establishedTotal},
                           {"established_now", snap.establishedNow()},
                           {"connecting", snap.connecting},
                           {"failed", snap.failedTotal()},
                           {"ended", snap.endedTotal()},
                           {"pending_replies", snap.pendingReplies}};
  for (std::size_t i = 0; i < stats::kEvents; ++i)
    counts[std::string(stats::name(static_cast<stats::Event>(i)))] = snap.events[i];
  // Counts, so that merged summaries add them up like the others.
  for (std::size_t i = 0; i < stats::kMechanisms; ++i)
    counts["logins_" + std::string(stats::name(static_cast<stats::Mechanism>(i)))] = snap.logins[i];
  // These keys are left out, not set to zero, in a run whose units do not come back.
  if (config.Extensions.reconnecting()) {
    counts["reconnecting"] = snap.reconnecting;
    counts["reconnects"] = snap.reconnectsTotal();
    counts["presences_skipped"] = snap.presencesSkipped;
  }
  return counts;
}

nlohmann::json reconnectsJson(const stats::Snapshot& snap) {
  // Made an object explicitly: a default value would be written as null, not {}, when no reconnect
  // was counted.
  nlohmann::json byReason = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kReasons; ++i)
    if (snap.reconnects[i] > 0)
      byReason[std::string(stats::name(static_cast<stats::Reason>(i)))] = snap.reconnects[i];
  return byReason;
}

void forEachHistogram(const stats::Snapshot& snap,
                      const std::function<void(std::string_view, const stats::Histogram&)>& visit) {
  // Establishment comes first and then the steps in the order of their enumeration. The name is
  // passed as a view, so a visitor that keeps it should copy it, as the summary does for its keys.
  visit("establishment", snap.establishment);
  for (std::size_t i = 0; i < stats::kSteps; ++i)
    visit(stats::name(static_cast<stats::Step>(i)), snap.steps[i]);
}

std::string formatSeconds(double seconds) {
  // The unit is chosen before rounding: 0.25 gives "250.0 ms" and 1.5 gives "1.50 s", while
  // 0.99996 is still below one second and reads "1000.0 ms".
  if (seconds < 1.0) return fmt::format("{:.1f} ms", seconds * 1e3);
  return fmt::format("{:.2f} s", seconds);
}

std::uint64_t commandsInFlight(const stats::Snapshot& snap) {
  using O = stats::CommandOutcome;
  // A command ends in one of three ways: acknowledged, lost on its way out, or lost before its
  // acknowledgement. Delivery is a stage and not an end, so it is not subtracted. With 10 sent, 6
  // acked, 1 lost delivery and 1 lost ack, 2 are in flight. The comparison below keeps the result
  // at zero when the ends outnumber the sent.
  const std::uint64_t ended =
      snap.command(O::Acked) + snap.command(O::LostDelivery) + snap.command(O::LostAck);
  return snap.command(O::Sent) > ended ? snap.command(O::Sent) - ended : 0;
}

std::vector<std::string> StatsLine::next(const stats::Snapshot& now,
                                         std::chrono::duration<double> elapsed,
                                         const stats::Snapshot* commanders) {
  // Each call closes an interval: it compares `now` with the snapshot kept by the call before and
  // then replaces that one. Calls must therefore be one per interval, with `elapsed` covering the
  // same stretch, or the rates come out wrong.
  const double seconds = elapsed.count();
  std::vector<std::string> lines;
  // The presences and acks are rates over the interval; the other figures are totals or current
  // states, and the establishment percentiles cover all the samples so far.
  lines.push_back(fmt::format(
      "stats: established {} of {}, connecting {}, failed {}{}, ended {}{}, presences {:.1f}/s, "
      "acks {:.1f}/s, pending replies {}, establishment {}",
      now.establishedNow(), now.records, now.connecting, now.failedTotal(), byReasons(now, false),
      now.endedTotal(), byReasons(now, true),
      perSecond(now.event(stats::Event::PresencesSent), before_.event(stats::Event::PresencesSent),
                seconds),
      perSecond(now.event(stats::Event::AcksSent), before_.event(stats::Event::AcksSent), seconds),
      now.pendingReplies, percentiles(now.establishment)));
  if (commanders) {
    using O = stats::CommandOutcome;
    // The commanders' own snapshot gives their sessions, but the command counters are read from
    // the units' snapshot. The delivery percentiles are of this interval alone, found by taking
    // the earlier histogram away from the current one, so a slowdown shows at once and is not
    // diluted by the run so far.
    const auto delivery = stats::CommandTime::Delivery;
    lines.back() += fmt::format(
        ", commanders {} of {}, commands sent {} delivered {} acked {} lost {}, delivery {}",
        commanders->establishedNow(), commanders->records, now.command(O::Sent),
        now.command(O::Delivered), now.command(O::Acked),
        now.command(O::LostDelivery) + now.command(O::LostAck),
        percentiles(now.commandTime(delivery).since(before_.commandTime(delivery))));
  }
  if (reconnection_)
    lines.back() +=
        fmt::format(", reconnecting {}, attempts {}{}, presences skipped {}", now.reconnecting,
                    now.reconnectsTotal(), reconnectsByReason(now), now.presencesSkipped);
  // A reason gets a line of its own, with its examples, the first time its count is above zero.
  // After that `named_` silences it, and the main line's breakdown carries its count.
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    if (named_[i] || now.byReason[i] == 0) continue;
    named_[i] = true;
    const auto reason = static_cast<stats::Reason>(i);
    std::string text = fmt::format("stats: {} {}:", stats::isEnding(reason) ? "ended" : "failed",
                                   stats::name(reason));
    // The separator goes before every example but the first, giving "stats: failed x: a@h: text;
    // b@h: text".
    for (std::size_t k = 0; k < now.examples[i].size(); ++k)
      text += fmt::format("{} {}: {}", k ? ";" : "", now.examples[i][k].jid,
                          shownText(now.examples[i][k].text));
    lines.push_back(std::move(text));
  }
  // Units that come back fail again and again: only none ever established says it then.
  if (!saidAllFailed_ && now.records > 0 && now.failedTotal() >= now.records &&
      (!reconnection_ || now.establishedTotal == 0)) {
    // Said once in the life of this object. The test above asks for at least one record, since an
    // empty fleet would otherwise pass with 0 failures of 0 units, and uses >= because repeated
    // attempts can take the failures beyond the number of units.
    saidAllFailed_ = true;
    lines.push_back(
        fmt::format("stats: every unit failed: none of the {} units connected", now.records));
  }
  // Replaced last, because the rates and the delivery percentiles above still needed the earlier
  // snapshot.
  before_ = now;
  return lines;
}

std::vector<std::string> summaryLines(const stats::Snapshot& snap, const config::Config& config,
                                      const stats::Snapshot* commanders) {
  // Read once, so that the printed end and the duration agree with each other.
  const auto end = SystemClock::now();
  std::vector<std::string> lines;
  lines.push_back(fmt::format("summary: {} to {} ({:.0f} s), {} records", isoTime(startedAt),
                              isoTime(end), std::chrono::duration<double>(end - startedAt).count(),
                              snap.records));
  lines.push_back(fmt::format(
      "summary: established {} (still established {}), connecting {}, failed {}, ended {}",
      snap.establishedTotal, snap.establishedNow(), snap.connecting, snap.failedTotal(),
      snap.endedTotal()));
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    // The text block leaves out reasons with no count, whereas the JSON summary keeps them at zero
    // for programs that compare runs.
    if (snap.byReason[i] == 0) continue;
    const auto reason = static_cast<stats::Reason>(i);
    std::string text =
        fmt::format("summary: {} {} {}", stats::isEnding(reason) ? "ended" : "failed",
                    stats::name(reason), snap.byReason[i]);
    if (!snap.examples[i].empty())
      text += fmt::format(", e.g. {}: {}", snap.examples[i].front().jid,
                          shownText(snap.examples[i].front().text));
    lines.push_back(std::move(text));
  }
  using E = stats::Event;
  lines.push_back(fmt::format(
      "summary: presences sent {} failed {}, messages received {}, acks sent {} failed {}, "
      "iq errors sent {}, pending replies {}",
      snap.event(E::PresencesSent), snap.event(E::PresencesFailed), snap.event(E::MessagesReceived),
      snap.event(E::AcksSent), snap.event(E::AcksFailed), snap.event(E::IqErrorsSent),
      snap.pendingReplies));
  if (config.Extensions.reconnecting()) {
    lines.push_back(fmt::format("summary: reconnects {}{}, presences skipped {}",
                                snap.reconnectsTotal(), reconnectsByReason(snap),
                                snap.presencesSkipped));
    // An episode's start is a point on the statistics clock, which has no calendar date. Its age
    // on that clock is taken off the present wall-clock time below: an episode that began 90 s
    // ago, told at 12:00:00, is dated 11:58:30.
    const auto now = stats::Clock::now();
    for (const auto& episode : fleetRecoveries().episodes()) {
      // A share of the dropped units that has no time yet, because too few are back, is shown as a
      // dash.
      auto at = [&](double q) {
        const auto seconds = episode.secondsTo(q);
        return seconds ? formatSeconds(*seconds) : std::string("-");
      };
      lines.push_back(fmt::format(
          "summary: recovery from {}: {} units dropped, back 50% {} 90% {} 99% {} 100% {}",
          isoTime(SystemClock::now() -
                  std::chrono::duration_cast<SystemClock::duration>(now - episode.start)),
          episode.dropped, at(0.5), at(0.9), at(0.99), at(1.0)));
    }
  }
  // The percentiles are asked for only when there are samples; an empty histogram still gets its
  // line, so a step that did not happen is visible.
  auto histogramLine = [&](std::string_view what, const stats::Histogram& h) {
    if (h.count == 0) return fmt::format("summary: {}: no samples", what);
    return fmt::format("summary: {}: {} samples, p50 {} p90 {} p99 {} max {}", what, h.count,
                       formatSeconds(h.percentile(0.5)), formatSeconds(h.percentile(0.9)),
                       formatSeconds(h.percentile(0.99)), formatSeconds(h.maxSeconds));
  };
  // The logins by mechanism only where the mechanisms were chosen: PLAIN alone otherwise.
  if (!config.Extensions.SaslMechanisms.empty()) {
    std::string text = "summary: logins";
    // Mechanisms without a login are listed with their zero, which shows that one was available
    // but not used.
    for (std::size_t i = 0; i < stats::kMechanisms; ++i)
      text += fmt::format("{} {} {}", i ? "," : "", stats::name(static_cast<stats::Mechanism>(i)),
                          snap.logins[i]);
    lines.push_back(std::move(text));
  }
  lines.push_back(histogramLine("establishment", snap.establishment));
  for (std::size_t i = 0; i < stats::kSteps; ++i)
    lines.push_back(histogramLine(stats::name(static_cast<stats::Step>(i)), snap.steps[i]));
  if (commanders) {
    lines.push_back(fmt::format(
        "summary: commanders {}: established {} (still established {}), connecting {}, failed "
        "{}{}, ended {}{}",
        commanders->records, commanders->establishedTotal, commanders->establishedNow(),
        commanders->connecting, commanders->failedTotal(), byReasons(*commanders, false),
        commanders->endedTotal(), byReasons(*commanders, true)));
    using O = stats::CommandOutcome;
    // As in the periodic line, the command counters and times come from `snap`, the units'
    // snapshot, and the sessions above from `commanders`.
    lines.push_back(fmt::format(
        "summary: commands sent {}, delivered {}, acked {}, lost delivery {}, lost ack {}, "
        "duplicates {}, unmatched {}, late {}, in flight {}",
        snap.command(O::Sent), snap.command(O::Delivered), snap.command(O::Acked),
        snap.command(O::LostDelivery), snap.command(O::LostAck), snap.command(O::Duplicates),
        snap.command(O::Unmatched), snap.command(O::Late), commandsInFlight(snap)));
    for (std::size_t i = 0; i < stats::kCommandTimes; ++i)
      lines.push_back(
          histogramLine(fmt::format("command {}", stats::name(static_cast<stats::CommandTime>(i))),
                        snap.commandTimes[i]));
  }
  return lines;
}

nlohmann::json commandsJson(const stats::Snapshot& snap, const stats::Snapshot& commanders) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kCommandOutcomes; ++i)
    out[std::string(stats::name(static_cast<stats::CommandOutcome>(i)))] = snap.commands[i];
  out["in_flight"] = commandsInFlight(snap);
  nlohmann::json failed = nlohmann::json::object();
  nlohmann::json ended = nlohmann::json::object();
  // Each reason goes to one of the two objects by whether it is an ending, zeros included and
  // without the lifetime exception that the units' summary makes.
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    (stats::isEnding(reason) ? ended : failed)[std::string(stats::name(reason))] =
        commanders.byReason[i];
  }
  out["commanders"] = {{"records", commanders.records},
                       {"established", commanders.establishedTotal},
                       {"established_now", commanders.establishedNow()},
                       {"connecting", commanders.connecting},
                       {"failed", commanders.failedTotal()},
                       {"ended", commanders.endedTotal()},
                       {"failed_by_reason", failed},
                       {"ended_by_reason", ended}};
  // The key's suffix and the unit passed to histogramJson belong together: changing one alone
  // would mislabel the values.
  for (std::size_t i = 0; i < stats::kCommandTimes; ++i)
    out[std::string(stats::name(static_cast<stats::CommandTime>(i))) + "_ms"] =
        histogramJson(snap.commandTimes[i], TimeUnit::Milliseconds);
  return out;
}

nlohmann::json summaryJson(const stats::Snapshot& snap, const config::Config& config,
                           const stats::Snapshot* commanders) {
  // One reading serves the end, the duration and the recoveries' start times, so the three are
  // consistent within the document.
  const auto end = SystemClock::now();
  const nlohmann::json counts = countsJson(snap, config);
  nlohmann::json failed = nlohmann::json::object();
  nlohmann::json ended = nlohmann::json::object();
  for (std::size_t i = 0; i < stats::kReasons; ++i) {
    const auto reason = static_cast<stats::Reason>(i);
    if (!shownReason(reason, snap, config)) continue;
    // Stays null when the reason has no example, so the "example" key is there either way.
    nlohmann::json example;
    if (!snap.examples[i].empty())
      example = {{"jid", snap.examples[i].front().jid},
                 {"text", shownText(snap.examples[i].front().text)}};
    (stats::isEnding(reason) ? ended : failed)[std::string(stats::name(reason))] = {
        {"count", snap.byReason[i]}, {"example", example}};
  }
  nlohmann::json histograms = nlohmann::json::object();
  forEachHistogram(snap, [&](std::string_view name, const stats::Histogram& h) {
    histograms[std::string(name)] = histogramJson(h);
  });
  nlohmann::json out = {
      {"format", "fleetload-summary"},
      {"version", 1},
      {"start", isoTime(startedAt)},
      {"end", isoTime(end)},
      {"duration_seconds", std::chrono::duration<double>(end - startedAt).count()},
      {"settings", settingsJson(config)},
      {"shard", shardJson(config)},
      {"counts", counts},
      {"failed", failed},
      {"ended", ended},
      {"histograms", histograms}};
  // The sections from here on are added only when they apply, so a reader must expect "commands",
  // "reconnects" and "recoveries" to be absent.
  if (commanders) out["commands"] = commandsJson(snap, *commanders);
  if (config.Extensions.reconnecting()) {
    out["reconnects"] = {{"total", snap.reconnectsTotal()}, {"by_reason", reconnectsJson(snap)}};
    out["recoveries"] = recoveriesJson(fleetRecoveries(), end);
  }
  return out;
}

nlohmann::json recoveriesJson(const RecoveryTracker& tracker, SystemClock::time_point end) {
  // This reading is paired with the caller's `end`: the age of an episode on the statistics clock
  // is subtracted from `end` to date it. The caller should have read `end` just before, since any
  // time between the two readings shifts every start earlier by as much.
  const auto now = stats::Clock::now();
  nlohmann::json episodes = nlohmann::json::array();
  for (const auto& episode : tracker.episodes()) {
    const auto start = end - std::chrono::duration_cast<SystemClock::duration>(now - episode.start);
    nlohmann::json secondsTo = nlohmann::json::object();
    for (const auto& [key, q] : {std::pair{"50", 0.5}, std::pair{"90", 0.9}, std::pair{"99", 0.99},
                                 std::pair{"100", 1.0}}) {
      const auto seconds = episode.secondsTo(q);
      // Null means that this share of the dropped units has not come back.
      secondsTo[key] = seconds ? nlohmann::json(*seconds) : nlohmann::json(nullptr);
    }
    nlohmann::json back = nlohmann::json::array();
    // Rounded to whole milliseconds to keep the file short: 1.23456 is scaled to 1234.56, rounded
    // to 1235 and written as 1.235.
    for (double seconds : episode.back) back.push_back(std::round(seconds * 1000) / 1000);
    episodes.push_back({{"start", isoTime(start)},
                        {"dropped", episode.dropped},
                        {"back", episode.back.size()},
                        {"seconds_to", secondsTo},
                        {"back_seconds", back}});
  }
  return episodes;
}

Error writeSummaryFile(const std::string& path, const config::Config& config) {
  // Takes its own reading of the units' counters and passes no commanders, so the file has no
  // "commands" section.
  return writeSummaryFile(path, config, stats::snapshot());
}

namespace {

// A new file beside `path` for its next contents, under a name no other file has: created
// exclusively and without following a link, so that nothing that already stands there, a
// symbolic link above all, is written through.
struct PartialFile {
  // A plain number with no destructor behind it: whoever receives the structure must close the
  // descriptor and then rename or unlink the file.
  int fd = -1;
  std::string name;
};

Result<PartialFile> createPartial(const std::string& path) {
  // Starting from EEXIST lets the loop begin. Only a name already taken is worth another try with
  // a new random part; any other error ends the loop at once and is the one reported. After 16
  // taken names the report is EEXIST itself.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    // The name extends `path`, as in "run.json.partial-4321-0a1b2c3d", so the file is in the same
    // folder as its target. The later rename needs that, as it cannot cross file systems.
    const std::string name =
        fmt::format("{}.partial-{}-{:08x}", path, ::getpid(), random::below(1ull << 32));
    // The mode is the widest the file can get; the process's umask narrows it, as for any ordinary
    // new file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PartialFile{fd, name};
    err = errno;
  }
  return Error("cannot write " + path + ": " + systemReason(err));
}

// A path that names a folder cannot take the file.
Error notAFolder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder is refused too. A path that cannot be
  // examined, most often because nothing is there yet, passes: creating the partial file will
  // report what is really wrong.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Error("cannot write " + path + ": " + systemReason(EISDIR));
  return Error{};
}

}  // namespace

// Tries the very steps that the final write begins with, by creating a partial file and removing
// it again. A summary already at `path` is left as it is.
Error checkSummaryFile(const std::string& path) {
  if (Error err = notAFolder(path); err) return err;
  auto partial = createPartial(path);
  if (!partial) return partial.error();
  ::close(partial->fd);
  ::unlink(partial->name.c_str());
  return Error{};
}

Error writeSummaryFile(const std::string& path, const config::Config& config,
                       const stats::Snapshot& snap, const stats::Snapshot* commanders) {
  // The whole text is made before a file is created, so the partial file exists for no longer than
  // the write takes.
  const std::string text = summaryJson(snap, config, commanders).dump(1) + "\n";
  if (Error err = notAFolder(path); err) return err;
  auto partial = createPartial(path);
  if (!partial) return partial.error();
  const bool written = io::writeAll(partial->fd, text) == 0;
  // Saved at once, because the close below may change errno. It has a meaning only when the write
  // failed.
  const int writeErr = errno;
  // The descriptor is closed whatever the write did, hence the order of the two conditions. A
  // failed close counts as a failed write, since some file systems report a lost write only then;
  // when the write had already failed, that earlier error is the one told.
  if (::close(partial->fd) != 0 && written) {
    const int closeErr = errno;
    ::unlink(partial->name.c_str());
    return Error("cannot write " + partial->name + ": " + systemReason(closeErr));
  }
  if (!written) {
    ::unlink(partial->name.c_str());
    return Error("cannot write " + partial->name + ": " + systemReason(writeErr));
  }
  // The rename puts the complete file in place in one step: a reader of `path` sees the former
  // contents or the new ones, not a half-written file. If it fails, the partial file is removed
  // and whatever stood at `path` remains.
  if (::rename(partial->name.c_str(), path.c_str()) != 0) {
    const int renameErr = errno;
    ::unlink(partial->name.c_str());
    return Error("cannot rename " + partial->name + " to " + path + ": " + systemReason(renameErr));
  }
  return Error{};
}

void WriteSummaries(const config::Config& config) {
  const auto& ext = config.Extensions;
  // One reading of the counters, so that the block and the file tell the same counts.
  const stats::Snapshot snap = stats::snapshot();
  // Kept in this scope so that the pointer below stays valid for both the block and the file.
  std::optional<stats::Snapshot> commanders;
  if (commanding(config)) commanders = stats::snapshot(stats::Group::Commanders);
  const stats::Snapshot* ofCommanders = commanders ? &*commanders : nullptr;
  // The two outputs are independent: the block needs a statistics interval, the file a name, and
  // either may be made without the other.
  if (ext.StatsInterval > 0)
    for (const std::string& text : summaryLines(snap, config, ofCommanders)) log::line(text);
  if (!ext.SummaryFile.empty()) {
    // Logged and not fatal, unlike the same trouble at the start: the run is over and its end
    // should go on.
    if (Error err = writeSummaryFile(ext.SummaryFile, config, snap, ofCommanders); err)
      log::linef("Unable to write the summary: {}", err.text());
  }
}

void StartObservers(const config::Config& config) {
  // Replaces the value set when the program was loaded, so the summary's duration runs from here.
  startedAt = SystemClock::now();
  const auto& ext = config.Extensions;
  if (!ext.SummaryFile.empty()) {
    // Tried before the run so that a path that cannot be written is found now, not after hours of
    // load when the figures would be lost.
    if (Error err = checkSummaryFile(ext.SummaryFile); err)
      log::fatalf("Unable to write the summary: {}", err.text());
  }
  if (!ext.MetricsAddress.empty()) {
    if (Error err = startMetrics(ext.MetricsAddress, config); err)
      log::fatalf("Unable to serve metrics on {}: {}", ext.MetricsAddress, err.text());
  }
  if (!ext.StatsFile.empty()) {
    // Set before the hook and the loop are made, as both reach the file through this pointer. It
    // is not deleted, so they can use it for as long as the process runs.
    statsFile = new StatsFile;
    if (Error err = statsFile->open(ext.StatsFile, config); err)
      log::fatalf("Unable to write statistics to {}: {}", ext.StatsFile, err.text());
    // The end's line, for the part of an interval since the last.
    shutdown::addHook([] { statsFile->write(true); });
  }
  if (ext.StatsInterval > 0 || statsFile) {
    // With a statistics file alone the loop still runs, every 10 s, but logs no lines. When
    // STATS_INTERVAL is set, to 60 for instance, the log and the file share its pace.
    const std::int64_t seconds = ext.StatsInterval > 0 ? ext.StatsInterval : kStatsFileInterval;
    asio::co_spawn(runtime::io(),
                   statsLoop(std::chrono::seconds(seconds), ext.StatsInterval > 0, config),
                   asio::detached);
  }
  // The hook runs long after this function has returned, so it holds a copy of the configuration
  // and not the reference.
  if (ext.StatsInterval > 0 || !ext.SummaryFile.empty())
    shutdown::addHook([config] { WriteSummaries(config); });
}

}  // namespace fleet::services
