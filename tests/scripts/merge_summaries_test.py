"""scripts/merge-summaries: summaries of several runs in, one summary of the same format out."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "merge-summaries")
BOUNDS = [0.001, 0.01, 0.1, "+Inf"]


def summary(start, end, counts, failed, buckets, max_seconds, shard=None):
    """A summary in the file format, with one histogram over BOUNDS."""
    return {
        "format": "fleetload-summary", "version": 1, "start": start, "end": end,
        "duration_seconds": 0, "settings": {"PRESENCE_STATUS_DELAY": 1, "SUMMARY_FILE": start},
        "shard": shard, "counts": counts, "failed": failed,
        "ended": {"read_failure": {"count": 0, "example": None}},
        "histograms": {"establishment": {
            "count": sum(buckets), "sum_seconds": 0.01 * sum(buckets), "max_seconds": max_seconds,
            "p50": None, "p90": None, "p99": None,
            "buckets": [{"le": le, "count": n} for le, n in zip(BOUNDS, buckets)]}}}


A = summary("2026-12-20T14:00:05.000Z", "2026-12-20T14:10:00.500Z",
            {"records": 10, "established": 8, "acks_sent": 5},
            {"auth": {"count": 1, "example": None},
             "tcp_connect": {"count": 1, "example": {"jid": "a@h", "text": "refused"}}},
            [1, 1, 0, 0], 0.009, shard={"index": 0, "count": 2})
B = summary("2026-12-20T14:00:01.250Z", "2026-12-20T14:09:59.000Z",
            {"records": 7, "established": 6, "acks_sent": 2},
            {"auth": {"count": 1, "example": {"jid": "b@h", "text": "not-authorized"}},
             "tcp_connect": {"count": 0, "example": None}},
            [0, 1, 1, 0], 0.05, shard={"index": 1, "count": 2})


class MergeSummaries(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, doc):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    def run_merge(self, *paths):
        return subprocess.run([sys.executable, SCRIPT] + list(paths), capture_output=True,
                              text=True, timeout=60)

    def test_two_shards_merge_into_one_summary(self):
        a, b = self.write("a.json", A), self.write("b.json", B)
        done = self.run_merge(a, b)
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = json.loads(done.stdout)
        self.assertEqual(merged["format"], "fleetload-summary")
        self.assertEqual(merged["counts"], {"records": 17, "established": 14, "acks_sent": 7})
        # Counts summed per reason; the first example found is kept.
        self.assertEqual(merged["failed"]["auth"],
                         {"count": 2, "example": {"jid": "b@h", "text": "not-authorized"}})
        self.assertEqual(merged["failed"]["tcp_connect"],
                         {"count": 1, "example": {"jid": "a@h", "text": "refused"}})
        self.assertEqual(merged["start"], "2026-12-20T14:00:01.250Z")
        self.assertEqual(merged["end"], "2026-12-20T14:10:00.500Z")
        self.assertAlmostEqual(merged["duration_seconds"], 599.25)
        self.assertIsNone(merged["shard"])
        self.assertEqual([(s["file"], s["shard"]) for s in merged["shards"]],
                         [(a, A["shard"]), (b, B["shard"])])
        # Settings the shards share stay; those that differ list each shard's value.
        self.assertEqual(merged["settings"]["PRESENCE_STATUS_DELAY"], 1)
        self.assertEqual(merged["settings"]["SUMMARY_FILE"], [A["start"], B["start"]])
        h = merged["histograms"]["establishment"]
        self.assertEqual([x["count"] for x in h["buckets"]], [1, 2, 1, 0])
        self.assertEqual([x["le"] for x in h["buckets"]], BOUNDS)
        self.assertEqual(h["count"], 4)
        self.assertEqual(h["max_seconds"], 0.05)
        # p50: rank 2 of 4 lies halfway through the second bucket (0.001 .. 0.01); p90 and
        # p99 fall in the third bucket (0.01 .. 0.1), clamped to the largest sample.
        self.assertAlmostEqual(h["p50"], 0.0055)
        self.assertAlmostEqual(h["p90"], 0.05)
        self.assertAlmostEqual(h["p99"], 0.05)

    def test_a_merged_summary_merges_again_with_its_shards_listed(self):
        first = self.run_merge(self.write("a.json", A), self.write("b.json", B))
        again = self.run_merge(self.write("ab.json", first.stdout), self.write("c.json", A))
        self.assertEqual(again.returncode, 0, again.stderr)
        merged = json.loads(again.stdout)
        self.assertEqual(len(merged["shards"]), 3)
        self.assertEqual(merged["counts"]["records"], 27)
        self.assertEqual(merged["histograms"]["establishment"]["count"], 6)

    def test_the_shards_expected_and_those_missing_are_told(self):
        def shard(index, count):
            return dict(A, shard=None if count is None else {"index": index, "count": count})
        cases = [("all there", [(0, 2), (1, 2)], 2, []),
                 ("one of three", [(1, 3)], 3, [0, 2]),
                 ("the last missing", [(0, 4), (2, 4), (1, 4)], 4, [3]),
                 ("counts differ: the largest", [(0, 2), (1, 3)], 3, [2]),
                 ("not sharded", [(0, None), (0, None)], None, [])]
        for label, inputs, expected, missing in cases:
            with self.subTest(label):
                paths = [self.write("s%d.json" % i, shard(*x)) for i, x in enumerate(inputs)]
                done = self.run_merge(*paths)
                self.assertEqual(done.returncode, 0, done.stderr)
                merged = json.loads(done.stdout)
                self.assertEqual(merged["shards_expected"], expected)
                self.assertEqual(merged["shards_missing"], missing)
        # A merged summary's shards count when it is merged again.
        first = self.run_merge(self.write("a.json", shard(0, 3)), self.write("b.json", shard(2, 3)))
        again = json.loads(self.run_merge(self.write("ab.json", first.stdout),
                                          self.write("c.json", shard(1, 3))).stdout)
        self.assertEqual((again["shards_expected"], again["shards_missing"]), (3, []))

    def test_commands_merge_with_their_histograms_in_milliseconds(self):
        def commands(sent, acked, lost, buckets, max_ms):
            return {"sent": sent, "delivered": sent - lost, "acked": acked, "lost_delivery": lost,
                    "commanders": {"records": 1, "failed_by_reason": {"auth": lost}},
                    "delivery_ms": {"count": sum(buckets), "sum_ms": 1.5 * sum(buckets),
                                    "max_ms": max_ms, "p50": None, "p90": None, "p99": None,
                                    "buckets": [{"le": le * 1000 if le != "+Inf" else le,
                                                 "count": n} for le, n in zip(BOUNDS, buckets)]}}
        a = dict(A, commands=commands(10, 9, 1, [0, 6, 3, 0], 40.0))
        b = dict(B, commands=commands(5, 5, 0, [0, 1, 4, 0], 90.0))
        done = self.run_merge(self.write("a.json", a), self.write("b.json", b),
                              self.write("c.json", A))  # a run without commanders
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = json.loads(done.stdout)["commands"]
        self.assertEqual((merged["sent"], merged["delivered"], merged["acked"],
                          merged["lost_delivery"]), (15, 14, 14, 1))
        self.assertEqual(merged["commanders"], {"records": 2, "failed_by_reason": {"auth": 1}})
        h = merged["delivery_ms"]
        self.assertEqual([x["count"] for x in h["buckets"]], [0, 7, 7, 0])
        self.assertEqual((h["count"], h["sum_ms"], h["max_ms"]), (14, 21.0, 90.0))
        # rank 7 of 14 ends the second bucket (1 .. 10 ms); p90 lies in the third (10 .. 100
        # ms), p99 too but above the largest sample, so it is that.
        self.assertAlmostEqual(h["p50"], 10.0)
        self.assertAlmostEqual(h["p90"], 10 + 90 * (12.6 - 7) / 7)
        self.assertAlmostEqual(h["p99"], 90.0)
        without = self.run_merge(self.write("a2.json", A), self.write("b2.json", B))
        self.assertNotIn("commands", json.loads(without.stdout))

    def test_reconnects_add_and_episodes_of_the_shards_become_one_of_the_fleet(self):
        def episode(start, dropped, back):
            return {"start": start, "dropped": dropped, "back": len(back), "seconds_to": {},
                    "back_seconds": back}
        a = dict(A, reconnects={"total": 5, "by_reason": {"stream_error": 4, "tcp_connect": 1}},
                 recoveries=[episode("2026-12-20T14:01:00.000Z", 3, [1.0, 2.0, 4.0]),
                             episode("2026-12-20T14:05:00.000Z", 1, [])])
        # Two shards' episodes may start at the very same millisecond.
        b = dict(B, reconnects={"total": 2, "by_reason": {"stream_error": 2}},
                 recoveries=[episode("2026-12-20T14:01:02.500Z", 1, [0.5]),
                             episode("2026-12-20T14:05:00.000Z", 1, [])])
        done = self.run_merge(self.write("a.json", a), self.write("b.json", b))
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = json.loads(done.stdout)
        self.assertEqual(merged["reconnects"],
                         {"total": 7, "by_reason": {"stream_error": 6, "tcp_connect": 1}})
        first, second = merged["recoveries"]
        self.assertEqual(first["start"], "2026-12-20T14:01:00.000Z")
        self.assertEqual(first["dropped"], 4)
        # B's unit was back 0.5 s after its shard's start, 3 s after the fleet's.
        self.assertEqual(first["back_seconds"], [1.0, 2.0, 3.0, 4.0])
        self.assertEqual(first["seconds_to"], {"50": 2.0, "90": 4.0, "99": 4.0, "100": 4.0})
        self.assertEqual(second["dropped"], 2)
        self.assertEqual(second["seconds_to"], {"50": None, "90": None, "99": None, "100": None})
        # Without reconnection in any input, the merged summary has neither.
        done = self.run_merge(self.write("a2.json", A), self.write("b2.json", B))
        self.assertNotIn("recoveries", json.loads(done.stdout))

    def test_inputs_that_cannot_be_merged_are_refused(self):
        other = json.loads(json.dumps(B))
        other["histograms"]["establishment"]["buckets"][0]["le"] = 0.002
        cases = [("other bounds", other, "different bucket bounds"),
                 ("not a summary", {"counts": {}}, "not a fleetload summary"),
                 ("not JSON", "{", "not-json.json"),
                 ("a later version", dict(A, version=2), "version 2")]
        for label, doc, text in cases:
            with self.subTest(label):
                name = "not-json.json" if label == "not JSON" else "bad.json"
                done = self.run_merge(self.write("a.json", A), self.write(name, doc))
                self.assertEqual(done.returncode, 1)
                self.assertIn(text, done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
