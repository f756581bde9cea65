// The reporters of the fleet statistics as their readers meet them: the statistics lines of
// successive intervals, the summary file and its merger, and the metric families.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "common/stats.h"
#include "config/models.h"
#include "services/metrics.h"
#include "services/statistics.h"
#include "services/stats_file.h"
#include "support/process.h"
#include "support/test_env.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::StatsLine;

// A run with none of the settings that change the reports.
const config::Config kUnset{};

// The tests here feed the counters through the free functions of stats, take a snapshot, and hand
// it with a Config to a reporter whose text or JSON is compared with figures worked out by hand.
// The counters are shared by the whole process, so this fixture clears them on both sides of a
// test: one test's samples would otherwise shift the totals of the next. A test that needs several
// independent runs calls stats::reset() itself between them.
class Reporters : public ::testing::Test {
 protected:
  void SetUp() override { stats::reset(); }
  void TearDown() override { stats::reset(); }
};

// One StatsLine serves all three intervals, because it carries what earlier calls reported: the
// totals that rates are measured from and the reasons already named. The first element of the
// result is the counts, followed by one line for each reason not named before.
TEST_F(Reporters, EachIntervalLineCountsAndNamesTheFirstUnitsOfEachNewReasonOnce) {
  StatsLine line(kUnset);
  stats::records(5);
  // All five units enter the connecting state first, since a login or a failure takes one out of
  // it: 5 less 1 established and 1 failed leaves the 3 expected below.
  for (int i = 0; i < 5; ++i) stats::connecting();
  stats::established(12ms);
  stats::failed(stats::Reason::Auth, "a@h", ": auth failure: not-authorized");
  for (int i = 0; i < 4; ++i) stats::count(stats::Event::PresencesSent);
  stats::count(stats::Event::AcksSent);
  // The rates divide by the interval passed in, not by measured time: 4 presences over 2 s give
  // 2.0/s and 1 ack gives 0.5/s.
  auto first = line.next(stats::snapshot(), 2s);
  ASSERT_EQ(first.size(), 2u);
  // The lone 12 ms sample shows as p50 11.3 ms, so a percentile is an estimate from the
  // histogram's buckets and not the sample itself.
  EXPECT_EQ(first[0],
            "stats: established 1 of 5, connecting 3, failed 1 (auth 1), ended 0, presences "
            "2.0/s, acks 0.5/s, pending replies 0, establishment p50 11.3 ms p99 12.0 ms");
  EXPECT_EQ(first[1], "stats: failed auth: a@h: auth failure: not-authorized");

  // Another failure of a reason already named is counted, not named; a new reason is.
  stats::failed(stats::Reason::Auth, "b@h", ": auth failure: not-authorized");
  // Two failures of the same new reason within one interval share a single line, joined by a
  // semicolon in the order they came.
  stats::failed(stats::Reason::TcpConnect, "c@h", ": dial tcp 127.0.0.1:1: connect: refused");
  stats::failed(stats::Reason::TcpConnect, "d@h", ": dial tcp 127.0.0.1:1: connect: refused");
  // This unit was established, so its ending lowers that figure from 1 to 0, while the failures
  // above lower connecting from 3 to 0.
  stats::ended(stats::Reason::StreamError, "a2@h", "stream error: conflict");
  for (int i = 0; i < 3; ++i) stats::count(stats::Event::PresencesSent);
  auto second = line.next(stats::snapshot(), 1s);
  ASSERT_EQ(second.size(), 3u);
  // Failures are totals of the run (auth 1 + 1 = 2), but rates are of the interval: 3 new
  // presences in 1 s give 3.0/s although 7 were sent in all. Reasons come in a fixed order,
  // tcp_connect before auth, not in order of occurrence.
  EXPECT_NE(second[0].find("established 0 of 5, connecting 0, failed 4 (tcp_connect 2, auth 2), "
                           "ended 1 (stream_error 1), presences 3.0/s, acks 0.0/s"),
            std::string::npos)
      << second[0];
  EXPECT_EQ(second[1],
            "stats: failed tcp_connect: c@h: dial tcp 127.0.0.1:1: connect: refused; d@h: dial tcp "
            "127.0.0.1:1: connect: refused");
  EXPECT_EQ(second[2], "stats: ended stream_error: a2@h: stream error: conflict");
  // With nothing new to name, only the line of counts is left.
  EXPECT_EQ(line.next(stats::snapshot(), 1s).size(), 1u);
}

// The sentence must wait until no unit can still succeed, must not be claimed for a fleet of zero,
// where failures also equal records, and must not come back at the next interval.
TEST_F(Reporters, AFleetInWhichEveryUnitFailedIsSaidSoOnce) {
  struct Case {
    const char* label;
    int records;
    int failures;
    bool said;
  } cases[] = {{"all failed", 3, 3, true},
               {"one still connecting", 3, 2, false},
               {"no records", 0, 0, false}};
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, so the loop has to clear the counters for each case, and
    // a fresh StatsLine forgets what the previous case was told.
    stats::reset();
    StatsLine line(kUnset);
    stats::records(static_cast<std::uint64_t>(c.records));
    for (int i = 0; i < c.records; ++i) stats::connecting();
    for (int i = 0; i < c.failures; ++i) stats::failed(stats::Reason::Tls, "u@h", "tls: bad");
    auto lines = line.next(stats::snapshot(), 1s);
    const std::string said =
        "stats: every unit failed: none of the " + std::to_string(c.records) + " units connected";
    // The whole line is compared, so the number of units in it has to be right too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), c.said ? 1 : 0) << c.label;
    auto again = line.next(stats::snapshot(), 1s);
    EXPECT_EQ(std::count(again.begin(), again.end(), said), 0) << c.label;
  }
}

// Records a fleet's worth of samples and events.
void recordRun(int established, std::chrono::microseconds base, int authFailures) {
  // Every attempt is entered before any outcome, so connecting is back at its earlier value when
  // the function returns. The number of records is left to the caller, which can therefore state
  // more records than there were attempts.
  for (int i = 0; i < established + authFailures; ++i) stats::connecting();
  for (int i = 0; i < established; ++i) {
    // The samples grow in steps of the base, so they spread over several buckets: 700us and 20
    // units run from 0.7 ms to 14 ms. The connect step takes a quarter of each, 175us to 3.5 ms.
    stats::established(base * (1 + i));
    stats::stepTook(stats::Step::TcpConnect, base / 4 * (1 + i));
  }
  for (int i = 0; i < authFailures; ++i)
    stats::failed(stats::Reason::Auth, "f" + std::to_string(i) + "@h", ": auth failure: x");
  stats::count(stats::Event::AcksSent);
}

// Merging is checked against an independent result: the same samples recorded into one set of
// counters. Adding bucket counts loses nothing, so the two have to agree bucket by bucket, not
// just roughly.
TEST_F(Reporters, SummaryFileHoldsTheCountersAndMergesExactly) {
  const fs::path dir = fs::path(test::workDir()) / ("summary-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Two runs written apart, and both recorded into one: the merger of the two files must
  // give what the one run gives.
  stats::records(30);
  recordRun(20, 700us, 2);
  // A returned Error that tests false means the file was written.
  ASSERT_FALSE(services::writeSummaryFile((dir / "a.json").string(), kUnset));
  const auto a = nlohmann::json::parse(std::ifstream(dir / "a.json"));
  const auto snapA = stats::snapshot();
  EXPECT_EQ(a["format"], "fleetload-summary");
  EXPECT_TRUE(a["shard"].is_null());
  EXPECT_EQ(a["counts"]["records"], 30);
  EXPECT_EQ(a["counts"]["established"], snapA.establishedTotal);
  EXPECT_EQ(a["counts"]["connecting"], snapA.connecting);
  EXPECT_EQ(a["counts"]["acks_sent"], 1);
  EXPECT_EQ(a["failed"]["auth"]["count"], 2);
  // Of the two auth failures the first, f0, is kept as the example.
  EXPECT_EQ(a["failed"]["auth"]["example"]["jid"], "f0@h");
  // A reason that never occurred is still present with count 0 and a null example, so a reader of
  // the file need not test for the key.
  EXPECT_EQ(a["failed"]["tls"]["count"], 0);
  EXPECT_TRUE(a["failed"]["tls"]["example"].is_null());
  EXPECT_EQ(a["ended"]["read_failure"]["count"], 0);
  EXPECT_EQ(a["histograms"]["establishment"]["count"], 20);
  EXPECT_EQ(a["histograms"]["tcp_connect"]["count"], 20);
  // Exact equality holds the file to full precision: a percentile rounded when written would fail
  // here.
  EXPECT_EQ(a["histograms"]["establishment"]["p99"].get<double>(),
            snapA.establishment.percentile(0.99));
  EXPECT_EQ(a["histograms"]["establishment"]["buckets"].size(), stats::kBuckets + 1);

  // Without this the second file would also contain the first run, and the merger would count it
  // twice.
  stats::reset();
  stats::records(12);
  recordRun(9, 3100us, 1);
  ASSERT_FALSE(services::writeSummaryFile((dir / "b.json").string(), kUnset));

  // The reference run leaves out stats::records, which is why the merged records are compared with
  // the plain sum 30 + 12 = 42 further down.
  stats::reset();
  recordRun(20, 700us, 2);
  recordRun(9, 3100us, 1);
  const auto both = stats::snapshot();

  test::ProcessOptions options;
  options.args = {(dir / "a.json").string(), (dir / "b.json").string()};
  options.timeLimit = 60s;
  // The merger is a script of the source tree, run as its own process; it prints the merged
  // summary to standard output, which is parsed next.
  auto merged =
      test::runProcess(std::string(FLEET_SOURCE_DIR) + "/scripts/merge-summaries", options);
  ASSERT_EQ(merged.exitCode, 0) << merged.err;
  const auto m = nlohmann::json::parse(merged.out);
  EXPECT_EQ(m["counts"]["records"], 42);
  EXPECT_EQ(m["counts"]["established"], both.establishedTotal);
  EXPECT_EQ(m["failed"]["auth"]["count"], 3);
  EXPECT_EQ(m["shards"].size(), 2u);
  for (const char* name : {"establishment", "tcp_connect"}) {
    const auto& h = m["histograms"][name];
    // The connect step is read as steps[0], so this relies on TcpConnect being the first of the
    // steps.
    const auto& mine = std::string(name) == "establishment" ? both.establishment : both.steps[0];
    EXPECT_EQ(h["count"], mine.count) << name;
    for (std::size_t i = 0; i < mine.buckets.size(); ++i)
      EXPECT_EQ(h["buckets"][i]["count"], mine.buckets[i]) << name << " bucket " << i;
    // Counts are whole numbers and must match exactly; the script works out percentiles in its own
    // floating point, so these get a tiny tolerance.
    for (auto [key, q] : {std::pair{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}})
      EXPECT_NEAR(h[key].get<double>(), mine.percentile(q), 1e-12) << name << " " << key;
  }
  fs::remove_all(dir);
}

// The summary's settings name every setting that shapes the run, the TLS library by the
// one in use; a failure example's text reads as the statistics line shows it.
TEST_F(Reporters, SummarySettingsAndExamplesSayWhatTheRunWas) {
  // Each case changes a default Config through its function and lists the settings it expects;
  // settings not listed are not compared.
  struct Case {
    const char* what;
    std::function<void(config::models::Extensions&)> set;
    nlohmann::json expected;  // of the settings below
  } cases[] = {
      {"unset",
       [](auto&) {},
       {{"TLS_LIBRARY", "gnutls"},
        {"REQUIRE_TLS", nullptr},
        {"SOURCE_ADDRESSES", nullptr},
        {"SHARD_COUNT", nullptr},
        {"SHARD_INDEX", nullptr},
        {"IO_THREADS", nullptr}}},
      {"set",
       [](auto& e) {
         e.Tls = config::models::TlsLibrary::OpenSsl;
         e.RequireTls = true;
         e.SourceAddresses = {"127.0.0.2", "127.0.0.3"};
         e.ShardCount = 4;
         // Index 0 is a real shard, so it must come out as 0 and not as null, which stands for an
         // unset value.
         e.ShardIndex = 0;
         e.IoThreads = 4;
       },
       {{"TLS_LIBRARY", "openssl"},
        {"REQUIRE_TLS", true},
        {"SOURCE_ADDRESSES", {"127.0.0.2", "127.0.0.3"}},
        {"SHARD_COUNT", 4},
        {"SHARD_INDEX", 0},
        {"IO_THREADS", 4}}},
  };
  // The failure's text begins with a colon and a space while the ending's does not; both have to
  // read without that prefix in the summary.
  stats::failed(stats::Reason::Auth, "a@h", ": auth failure: not-authorized");
  stats::ended(stats::Reason::StreamError, "b@h", "stream error: conflict");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config config;
    c.set(config.Extensions);
    const auto summary = services::summaryJson(stats::snapshot(), config);
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(summary["settings"][key], value) << key;
    EXPECT_EQ(summary["failed"]["auth"]["example"]["text"], "auth failure: not-authorized");
    EXPECT_EQ(summary["ended"]["stream_error"]["example"]["text"], "stream error: conflict");
  }
}

// A line of the statistics file tells the interval's own samples and rates: a slow
// interval after many fast logins shows slow percentiles, which the run's would hide.
TEST_F(Reporters, AStatisticsFileLineHoldsTheIntervalsSamplesAndRatesOnly) {
  for (int i = 0; i < 100; ++i) stats::established(10ms);
  for (int i = 0; i < 7; ++i) stats::count(stats::Event::PresencesSent);
  stats::failed(stats::Reason::Auth, "a@h", "no");
  // This snapshot marks the start of the interval: what was counted above belongs to the run's
  // totals but not to the interval's rates or histograms.
  const stats::Snapshot before = stats::snapshot();
  for (int i = 0; i < 10; ++i) stats::established(900ms);
  stats::stepTook(stats::Step::Sasl, 2ms);
  for (int i = 0; i < 4; ++i) stats::count(stats::Event::PresencesSent);
  stats::ended(stats::Reason::StreamEnd, "b@h", "gone");
  const auto line = services::statsFileLine(stats::snapshot(), before, 2.0, kUnset);

  EXPECT_EQ(line["counts"]["established"], 110);
  // 110 logins less the 1 ending; the failed unit never was established and does not lower it.
  EXPECT_EQ(line["counts"]["established_now"], 109);
  EXPECT_EQ(line["counts"]["presences_sent"], 11);
  EXPECT_EQ(line["failed"]["auth"], 1);
  EXPECT_EQ(line["ended"]["stream_end"], 1);
  // 10 new logins over 2.0 s give 5.0, and 4 new presences give 2.0. The only failure came before
  // the interval, so its rate is 0 while its total above stays 1.
  EXPECT_DOUBLE_EQ(line["rates"]["logins"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(line["rates"]["presences_sent"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(line["rates"]["failures"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(line["rates"]["endings"].get<double>(), 0.5);

  const auto& e = line["histograms"]["establishment"];
  EXPECT_EQ(e["count"], 10);
  // Over the whole run the median would be 10 ms, as 100 of the 110 logins took that long; a value
  // above 0.7 s can come only from the 10 slow ones.
  EXPECT_GT(e["p50"].get<double>(), 0.7);
  EXPECT_LE(e["p99"].get<double>(), e["max_seconds"].get<double>());
  EXPECT_LE(e["max_seconds"].get<double>(), 1.0);
  // Only the bucket that grew, as [lower, upper, count].
  ASSERT_EQ(e["buckets"].size(), 1u) << e;
  // The bounds are checked as a range around the 0.9 s sample, excluding the lower and including
  // the upper.
  EXPECT_LT(e["buckets"][0][0].get<double>(), 0.9);
  EXPECT_GE(e["buckets"][0][1].get<double>(), 0.9);
  EXPECT_EQ(e["buckets"][0][2], 10);
  EXPECT_EQ(line["histograms"]["sasl"]["count"], 1);
  // A histogram without samples in the interval says so rather than repeating old ones.
  EXPECT_EQ(line["histograms"]["tcp_connect"]["count"], 0);
  EXPECT_TRUE(line["histograms"]["tcp_connect"]["p50"].is_null());
  // Every histogram of the summary is in the line, under the same names.
  const auto summary = services::summaryJson(stats::snapshot(), kUnset);
  // The names are taken from the summary itself, so a histogram added there but not to the line
  // fails here.
  for (const auto& [name, h] : summary["histograms"].items())
    EXPECT_TRUE(line["histograms"].contains(name)) << name;
  EXPECT_FALSE(line.contains("commands")) << "a run without commanders";
}

TEST_F(Reporters, SummaryFileThatCannotBeWrittenIsAnError) {
  // The folder does not exist, so the write cannot succeed; the error has to name the path so that
  // the user can tell which file was meant.
  Error err = services::writeSummaryFile("/nonexistent-dir/summary.json", kUnset);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/nonexistent-dir/summary.json"), std::string::npos) << err.text();
}

// Whatever stands beside the target, a link above all, is neither followed nor replaced:
// the file is written under a new name of its own and renamed into place, also when the
// target itself is a link.
TEST_F(Reporters, SummaryFileIsWrittenThroughNoExistingFileOrLink) {
  const fs::path dir = fs::path(test::workDir()) / ("summary-links-" + std::to_string(::getpid()));
  // The folder is named by process id, which the system can reuse, and a leftover link would make
  // create_symlink throw.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "victim") << "keep";
  // One link sits beside the targets under a name that a partial file might plausibly take, the
  // other is a target itself. Both lead to the victim, whose content reveals any write that went
  // through them.
  for (const char* name : {"summary.json.partial", "linked.json"})
    fs::create_symlink(dir / "victim", dir / name);
  stats::records(3);
  for (const char* target : {"summary.json", "linked.json"}) {
    SCOPED_TRACE(target);
    ASSERT_FALSE(services::writeSummaryFile((dir / target).string(), kUnset));
    // Renaming onto a link replaces the link and not what it points to, so the target is now a
    // regular file.
    EXPECT_FALSE(fs::is_symlink(dir / target));
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir / target))["counts"]["records"], 3);
    std::string victim;
    std::getline(std::ifstream(dir / "victim"), victim);
    EXPECT_EQ(victim, "keep");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "summary.json.partial"));
  // No partial file is left behind.
  std::vector<std::string> names;
  // A directory is listed in no particular order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked.json", "summary.json", "summary.json.partial",
                                             "victim"}));
  fs::remove_all(dir);
}

TEST_F(Reporters, MetricFamiliesCarryTheCountersByReasonAndCumulativeBuckets) {
  // Of 4 units, 2 log in and 1 fails, leaving 1 connecting; 1 of the 2 then ends, leaving 1
  // established while the established total stays 2.
  stats::records(4);
  for (int i = 0; i < 4; ++i) stats::connecting();
  stats::established(2ms);
  stats::established(300ms);
  stats::failed(stats::Reason::Auth, "a@h", "x");
  stats::ended(stats::Reason::KeepaliveFailure, "b@h", "y");
  stats::count(stats::Event::IqErrorsSent);
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, services::collectMetrics(kUnset));
  const std::string exposition = text.str();
  // Buckets are cumulative: the 2 ms login is within 0.00251 s, so that bucket reads 1, and the
  // one up to 0.316 s adds the 300 ms login and reads 2, as does +Inf. Reasons and histograms
  // without samples are still exposed, with 0.
  for (const char* expected : {
           "fleetload_records 4\n",
           "fleetload_sessions_connecting 1\n",
           "fleetload_sessions_established 1\n",
           "fleetload_sessions_established_total 2\n",
           "fleetload_sessions_failed_total{reason=\"auth\"} 1\n",
           "fleetload_sessions_failed_total{reason=\"tcp_connect\"} 0\n",
           "fleetload_sessions_ended_total{reason=\"keepalive_failure\"} 1\n",
           "fleetload_iq_errors_sent_total 1\n",
           "# TYPE fleetload_establishment_seconds histogram\n",
           "fleetload_establishment_seconds_count 2\n",
           "fleetload_establishment_seconds_bucket{le=\"0.00251\"} 1\n",
           "fleetload_establishment_seconds_bucket{le=\"0.316\"} 2\n",
           "fleetload_establishment_seconds_bucket{le=\"+Inf\"} 2\n",
           "fleetload_tls_handshake_seconds_count 0\n",
       })
    EXPECT_NE(exposition.find(expected), std::string::npos) << expected << "\n" << exposition;
  // An ending is never a failure label, nor the other way round.
  EXPECT_EQ(exposition.find("fleetload_sessions_failed_total{reason=\"keepalive_failure\"}"),
            std::string::npos);
  EXPECT_EQ(exposition.find("fleetload_sessions_ended_total{reason=\"auth\"}"), std::string::npos);
}

// The reconnection figures appear in every reporter with RECONNECT_BACKOFF, and in none
// without it (nor the lifetime ending without SESSION_LIFETIME).
TEST_F(Reporters, ReconnectionFiguresAppearOnlyWithReconnection) {
  stats::records(3);
  // The counters are filled once and reported under both configurations, so any difference in the
  // reports comes from the settings and not from the data.
  stats::reconnectScheduled(stats::Reason::StreamError);
  stats::reconnectScheduled(stats::Reason::StreamError);
  stats::reconnectScheduled(stats::Reason::TcpConnect);
  stats::reconnecting(1);
  stats::presenceSkipped();
  // Each call makes its own StatsLine, so both configurations are reported as a first interval;
  // front() is the line of counts.
  auto reported = [](const config::Config& config) {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, services::collectMetrics(config));
    services::StatsLine line(config);
    const auto snap = stats::snapshot();
    return std::tuple{text.str(), line.next(snap, 1s).front(), services::summaryJson(snap, config)};
  };
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    config::Config config;
    if (on) {
      config.Extensions.ReconnectMin = 1;
      config.Extensions.ReconnectMax = 4;
    }
    const auto [metrics, line, summary] = reported(config);
    const bool inMetrics =
        metrics.find("fleetload_reconnects_total{reason=\"stream_error\"} 2\n") !=
            std::string::npos &&
        metrics.find("fleetload_sessions_reconnecting 1\n") != std::string::npos;
    EXPECT_EQ(inMetrics, on) << metrics;
    // Neither configuration sets SESSION_LIFETIME, so the lifetime reason must be missing even
    // with reconnection on.
    EXPECT_EQ(metrics.find("reason=\"lifetime\""), std::string::npos) << metrics;
    // Matching the end of the line also fixes the place of these figures: they come after all the
    // others. The attempts are the sum over reasons, 1 + 2 = 3.
    EXPECT_EQ(line.ends_with(", reconnecting 1, attempts 3 (tcp_connect 1, stream_error 2), "
                             "presences skipped 1"),
              on)
        << line;
    EXPECT_EQ(summary.contains("recoveries"), on);
    EXPECT_EQ(summary["counts"].contains("presences_skipped"), on);
    EXPECT_FALSE(summary["ended"].contains("lifetime"));
    if (on) {
      EXPECT_EQ(summary["reconnects"]["total"], 3);
      EXPECT_EQ(summary["reconnects"]["by_reason"]["stream_error"], 2);
      EXPECT_EQ(summary["counts"]["reconnecting"], 1);
      // The two bounds, 1 and 4, are written back as a single range.
      EXPECT_EQ(summary["settings"]["RECONNECT_BACKOFF"], "1-4");
    }
  }
  config::Config lifetimes;
  lifetimes.Extensions.ReconnectMax = 4;
  lifetimes.Extensions.SessionLifetime = 5;
  EXPECT_TRUE(services::summaryJson(stats::snapshot(), lifetimes)["ended"].contains("lifetime"));
}

// The counting does not depend on the setting: JSON and metrics carry the logins by mechanism
// either way, and only the text lines of the summary leave them out when no mechanisms were
// chosen.
TEST_F(Reporters, LoginsAreCountedByMechanismAndListedOnlyWhereMechanismsWereChosen) {
  stats::loggedIn(stats::Mechanism::ScramSha256);
  stats::loggedIn(stats::Mechanism::ScramSha256);
  stats::loggedIn(stats::Mechanism::External);
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "SASL_MECHANISMS set" : "unset");
    config::Config config;
    if (chosen) config.Extensions.SaslMechanisms = {"SCRAM-SHA-256", "EXTERNAL"};
    const auto snap = stats::snapshot();
    const auto lines = services::summaryLines(snap, config);
    // When listed, all four mechanisms appear, also those that were not chosen and had no login,
    // such as plain 0.
    const bool listed = std::find(lines.begin(), lines.end(),
                                  "summary: logins plain 0, scram_sha_1 0, scram_sha_256 2, "
                                  "external 1") != lines.end();
    EXPECT_EQ(listed, chosen);
    const auto summary = services::summaryJson(snap, config);
    EXPECT_EQ(summary["counts"]["logins_scram_sha_256"], 2);
    EXPECT_EQ(summary["counts"]["logins_external"], 1);
    EXPECT_EQ(summary["counts"]["logins_plain"], 0);
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, services::collectMetrics(config));
    EXPECT_NE(text.str().find("fleetload_logins_total{mechanism=\"scram_sha_256\"} 2\n"),
              std::string::npos)
        << text.str();
  }
}

}  // namespace
}  // namespace fleet
