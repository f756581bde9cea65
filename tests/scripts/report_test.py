"""The report page (scripts/report) as its reader meets it: opened from a file in a real
browser (Debian's headless Chromium, in a network namespace of its own), every chart drawn,
no reference to a network address, the table equal to the summary it was made from, and a
stalled or early-ended shard drawn and said rather than joined over.

Run under /usr/bin/python3 (Debian's matplotlib and Pillow); the statistics files are made
here in the tool's line format.
"""

import datetime
import html.parser
import importlib.machinery
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
REPORT = os.path.join(REPO, "scripts", "report")
MERGE = os.path.join(REPO, "scripts", "merge-summaries")


def load(path, name):
    module = types.ModuleType(name)
    module.__file__ = path
    importlib.machinery.SourceFileLoader(name, path).exec_module(module)
    return module


report = load(REPORT, "report")
merger = load(MERGE, "merge_summaries")

T0 = datetime.datetime(2026, 12, 20, 14, 0, 0, tzinfo=datetime.timezone.utc)
REASONS_FAILED = ["create", "tcp_connect", "tls", "stream", "auth", "bind", "session",
                  "timeout"]
REASONS_ENDED = ["stream_error", "stream_end", "read_failure", "write_failure",
                 "keepalive_failure"]
HISTOGRAMS = ["establishment", "tcp_connect", "tls_handshake", "sasl", "bind"]


def iso(seconds):
    when = T0 + datetime.timedelta(seconds=seconds)
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000)


def interval_histogram(count, lower, upper):
    if not count:
        return {"count": 0, "p50": None, "p90": None, "p99": None, "max_seconds": None,
                "buckets": []}
    return {"count": count, "p50": (lower + upper) / 2, "p90": upper, "p99": upper,
            "max_seconds": upper, "buckets": [[lower, upper, count]]}


def stats_lines(index, count, seconds, units, interval=1.0, skip=(), end=True, slow_from=None):
    """The lines of one shard: a login a second up to 11 s, a presence and an
    acknowledgement rate, a stream-error storm at 12 s; `skip` the seconds with no line."""
    lines = []
    established = failed = ended = presences = 0
    for k in range(seconds + 1):
        if k in skip:
            continue
        logins = 1 if 0 < k < 12 and established + failed < units else 0
        if k == 12:
            ended += established // 2
        new_failed = 1 if k == 3 else 0
        established += logins - new_failed
        failed += new_failed
        presences += 3 if k > 0 else 0
        slow = slow_from is not None and k >= slow_from
        lower, upper = (1.0, 1.26) if slow else (0.01, 0.0126)
        line = {
            "time": iso(k * interval + index * 0.2), "elapsed_seconds": k * interval,
            "format": "fleetload-stats", "version": 1, "interval_seconds": interval if k else 0,
            "shard": {"index": index, "count": count},
            "counts": {"records": units, "established": established,
                       "established_now": established - ended, "connecting": 0,
                       "failed": failed, "ended": ended, "pending_replies": 0,
                       "presences_sent": presences, "acks_sent": k},
            "failed": {r: failed if r == "auth" else 0 for r in REASONS_FAILED},
            "ended": {r: ended if r == "stream_error" else 0 for r in REASONS_ENDED},
            "rates": {"logins": float(logins), "failures": float(new_failed),
                      "endings": float(ended if k == 12 else 0), "presences_sent": 3.0,
                      "acks_sent": 1.0},
            "histograms": {h: interval_histogram(logins, lower, upper) for h in HISTOGRAMS},
        }
        if index == 0:  # this shard's run commands its units
            line["commands"] = {
                "counts": {"sent": 2 * k, "acked": 2 * k, "in_flight": 0},
                "rates": {"sent": 2.0 if k else 0.0, "acked": 2.0 if k else 0.0},
                "histograms": {"delivery": interval_histogram(2 if k else 0, 0.02, 0.0251)}}
        if k == 0:
            line["start"] = True
            line["settings"] = {"STATS_INTERVAL": 1, "STATS_FILE": "s%d.jsonl" % index}
        lines.append(line)
    if end:
        lines[-1]["end"] = True
    return lines


def write_lines(path, lines, cut_last=False):
    with open(path, "w") as f:
        for line in lines:
            f.write(json.dumps(line) + "\n")
        if cut_last:
            f.write(json.dumps(lines[-1])[:40])


def summary():
    counts = {"records": 40, "established": 37, "established_now": 18, "connecting": 0,
              "failed": 3, "ended": 19, "pending_replies": 0, "presences_sent": 120,
              "presences_failed": 0, "messages_received": 12, "acks_sent": 12,
              "acks_failed": 0, "iq_errors_sent": 4}
    failed = {r: {"count": 0, "example": None} for r in REASONS_FAILED}
    failed["auth"] = {"count": 3, "example": {"jid": "unit3@localhost",
                                              "text": ": auth failure: not-authorized <&>"}}
    ended = {r: {"count": 0, "example": None} for r in REASONS_ENDED}
    ended["stream_error"] = {"count": 19, "example": {"jid": "unit9@localhost",
                                                      "text": "stream error: system-shutdown"}}
    histograms = {}
    for i, name in enumerate(HISTOGRAMS):
        histograms[name] = {"count": 37 - i, "sum_seconds": 0.5, "max_seconds": 1.7 - i * 0.3,
                            "p50": 0.0184 / (i + 1), "p90": 0.031, "p99": 0.94 - i * 0.2,
                            "buckets": []}
    histograms["bind"] = {"count": 0, "sum_seconds": 0, "max_seconds": 0, "p50": None,
                          "p90": None, "p99": None, "buckets": []}
    # Parts of the summary that a feature adds of its own, as the page meets them.
    extra = {"reconnects": {"total": 21, "by_reason": {"stream_error": 19, "auth": 2}},
             "commands": {"sent": 40, "delivery_ms": {
                 "count": 40, "sum_ms": 700.0, "p50": 12.5, "p90": 30.0, "p99": 30.0,
                 "max_ms": 30.0,
                 "buckets": [{"le": 10.0, "count": 10}, {"le": "+Inf", "count": 30}]}},
             "recoveries": [{"start": iso(5), "dropped": 19, "back": 2,
                             "seconds_to": {"50": 1.25, "100": None},
                             "back_seconds": [0.5, 1.25]}]}
    return {"format": "fleetload-summary", "version": 1, "start": iso(0), "end": iso(30),
            "duration_seconds": 30.0, **extra,
            "settings": {"CREDENTIALS_FILE_LOCATION": "units.json", "PRESENCE_STATUS_DELAY": 1,
                         "STATS_INTERVAL": 1, "METRICS_ADDRESS": None,
                         "SOURCE_ADDRESSES_EXAMPLE": ["a", "b"]},
            "shard": None, "counts": counts, "failed": failed, "ended": ended,
            "histograms": histograms}


def run_report(*args):
    return subprocess.run(["/usr/bin/python3", REPORT, *args], capture_output=True, text=True,
                          timeout=120)


class Rows(html.parser.HTMLParser):
    """The page's table rows by their data-key: the texts of their cells."""

    def __init__(self):
        super().__init__()
        self.rows = {}
        self.key = None
        self.cell = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and "data-key" in attrs:
            self.key = attrs["data-key"]
            self.rows[self.key] = []
        elif tag in ("td", "th") and self.key is not None:
            self.cell = ""

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.rows[self.key].append(self.cell)
            self.cell = None
        elif tag == "tr":
            self.key = None


def seconds_of(text):
    if text == "–":
        return None
    value, unit = text.split()
    return float(value) / 1000 if unit == "ms" else float(value)


def chromium_command():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError("no chromium: scripts/setup.sh --test installs Debian's")


def screenshot(page, png, profile, height):
    """Debian's headless Chromium opens the page from its file; in a network namespace of
    its own, so that nothing it might send can leave the namespace."""
    command = [chromium_command(), "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-quic", "--user-data-dir=" + profile,
               "--host-resolver-rules=MAP * ~NOTFOUND", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--window-size=1100,%d" % height,
               "--screenshot=" + png, "file://" + page]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
        command = ["unshare", "--net"] + command
    elif subprocess.run(["unshare", "--user", "--map-current-user", "--net", "true"],
                        capture_output=True).returncode == 0:
        command = ["unshare", "--user", "--map-current-user", "--net"] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            start_new_session=True)
    if result.returncode != 0 or not os.path.exists(png):
        raise AssertionError("chromium: %s" % result.stderr[-2000:])


FRAME = (0xc8, 0xc8, 0xd0)  # the border of a chart's box (the page's CSS)


def frames(image):
    """The boxes of the charts in a screenshot: rectangles of the frame colour, found by
    their left edges (long runs of it down one column)."""
    width, height = image.size
    px = image.load()
    boxes = []
    x = 0
    while x < width:
        y = 0
        while y < height:
            if px[x, y][:3] == FRAME:
                top = y
                while y < height and px[x, y][:3] == FRAME:
                    y += 1
                if y - top > 100 and px[x + 1, top][:3] == FRAME:
                    right = x + 1
                    while right < width and px[right, top][:3] == FRAME:
                        right += 1
                    boxes.append((x, top, right - 1, y - 1))
            y += 1
        if boxes:
            break  # every chart's box starts at the same column
        x += 1
    return boxes


def coloured(image, box):
    """Pixels of a clear colour (not grey, nor the background) inside a box: drawn data."""
    px = image.load()
    x0, y0, x1, y1 = box
    n = 0
    for y in range(y0 + 2, y1 - 1):
        for x in range(x0 + 2, x1 - 1):
            r, g, b = px[x, y][:3]
            if max(r, g, b) - min(r, g, b) > 60:
                n += 1
    return n


class ReportPage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="report-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def shards(self):
        """Three shards: one whole, one that stalled from 8 s to 13 s, one killed at 20 s
        (no end line, its last line cut short)."""
        write_lines(self.path("s0.jsonl"), stats_lines(0, 3, 30, 14, slow_from=10))
        write_lines(self.path("s1.jsonl"), stats_lines(1, 3, 30, 13, skip=range(8, 14)))
        write_lines(self.path("s2.jsonl"), stats_lines(2, 3, 20, 13, end=False), cut_last=True)
        with open(self.path("summary.json"), "w") as f:
            json.dump(summary(), f)
        return [self.path(n) for n in ("s0.jsonl", "s1.jsonl", "s2.jsonl", "summary.json")]

    def test_the_page_opens_from_its_file_with_every_chart_drawn_and_no_network_address(self):
        page = self.path("report.html")
        result = run_report("-o", page, "--png", self.path("png"), *self.shards())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page) as f:
            text = f.read()
        charts = re.findall(r'<div class="chart" id="([^"]+)"', text)
        for ident in ("sessions", "logins", "establishment", "steps", "reasons", "stanzas",
                      "commands", "command-delivery"):
            self.assertIn(ident, charts)
        # Nothing to fetch: no address of any scheme, no source or link but the page's own
        # fragments, no style sheet from elsewhere.
        self.assertIsNone(re.search(r"[a-zA-Z][a-zA-Z0-9+.-]*://", text))
        self.assertIsNone(re.search(r"(?i)@import|url\(\s*['\"]?(?!#)", text))
        for attribute, value in re.findall(r'(?i)\b((?:xlink:)?href|src|srcset|action)='
                                           r'"([^"]*)"', text):
            self.assertTrue(value.startswith("#"), (attribute, value))
        self.assertIsNone(re.search(r"(?i)<(script|link|iframe|img|object|embed)\b", text))
        # Each chart as a PNG too.
        for ident in charts:
            self.assertGreater(os.path.getsize(self.path("png/%s.png" % ident)), 1000, ident)

        from PIL import Image
        png = self.path("shot.png")
        screenshot(page, png, self.path("profile"), 400 * len(charts) + 600)
        image = Image.open(png).convert("RGB")
        boxes = frames(image)
        self.assertEqual(len(boxes), len(charts), boxes)
        for ident, box in zip(charts, boxes):
            self.assertGreater(box[3] - box[1], 200, (ident, box))
            self.assertGreater(coloured(image, box), 300, "chart %s drawn blank" % ident)

    def test_the_table_equals_the_summary_it_was_made_from(self):
        files = self.shards()
        for given in ([files[-1]], files):  # the summary alone, and beside the statistics
            page = self.path("table.html")
            result = run_report("-o", page, *given)
            self.assertEqual(result.returncode, 0, result.stderr)
            parser = Rows()
            with open(page) as f:
                parser.feed(f.read())
            rows = parser.rows
            s = summary()
            for key, value in s["counts"].items():
                self.assertEqual(rows["counts." + key][1:], [str(value)], key)
            for group in ("failed", "ended"):
                for reason, entry in s[group].items():
                    cells = rows["%s.%s" % (group, reason)]
                    self.assertEqual(int(cells[1]), entry["count"], reason)
                    example = entry["example"]
                    self.assertEqual(cells[2], "%s: %s" % (example["jid"], example["text"])
                                     if example else "", reason)
            for name, h in s["histograms"].items():
                cells = rows["histograms." + name]
                self.assertEqual(int(cells[1]), h["count"], name)
                for cell, key in zip(cells[2:], ("p50", "p90", "p99", "max_seconds")):
                    want = h[key] if h["count"] else None
                    got = seconds_of(cell)
                    if want is None:
                        self.assertIsNone(got, (name, key))
                    else:
                        self.assertAlmostEqual(got, want, delta=max(want * 0.006, 5e-5),
                                               msg=(name, key))
            for key, value in s["settings"].items():
                want = "unset" if value is None else (
                    json.dumps(value) if isinstance(value, list) else str(value))
                self.assertEqual(rows["settings." + key][1:], [want], key)
            # A part the page has no table of its own for: every leaf in a row.
            self.assertEqual(rows["reconnects.total"][1:], ["21"])
            self.assertEqual(rows["reconnects.by_reason.auth"][1:], ["2"])
            self.assertEqual(rows["recoveries.0.dropped"][1:], ["19"])
            self.assertEqual(rows["recoveries.0.seconds_to.50"][1:], ["1.25"])
            self.assertEqual(rows["recoveries.0.seconds_to.100"][1:], ["–"])
            self.assertEqual(rows["recoveries.0.back"][1:], ["2"])
            self.assertEqual(rows["recoveries.0.back_seconds"][1:], ["0.5, 1.25"])
            self.assertEqual(rows["commands.delivery_ms.p50"][1:], ["12.5"])
            self.assertFalse([k for k in rows if "buckets" in k])
            self.assertEqual(rows["start"][1:], [s["start"]])
            self.assertEqual(rows["end"][1:], [s["end"]])

    def test_several_summaries_are_merged_as_merge_summaries_merges_them(self):
        a, b = summary(), summary()
        b["counts"]["records"] = 2
        b["ended"]["stream_end"] = {"count": 5, "example": None}
        for name, doc in (("a.json", a), ("b.json", b)):
            with open(self.path(name), "w") as f:
                json.dump(doc, f)
        page = self.path("merged.html")
        result = run_report("-o", page, self.path("a.json"), self.path("b.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        parser = Rows()
        with open(page) as f:
            parser.feed(f.read())
        merged = merger.merge([("a.json", a), ("b.json", b)])
        self.assertEqual(parser.rows["counts.records"][1], str(merged["counts"]["records"]))
        self.assertEqual(parser.rows["ended.stream_end"][1], "5")
        self.assertEqual(parser.rows["counts.records"][1], "42")

    def test_a_stalled_shard_and_an_early_end_are_drawn_and_said_not_joined(self):
        files = self.shards()
        page = self.path("gaps.html")
        result = run_report("-o", page, *files)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page) as f:
            text = f.read()
        notes = re.search(r'<ul class="notes">(.*?)</ul>', text, re.S).group(1)
        self.assertIn("shard 1: no lines from 14:00:07 to 14:00:14 (7 s)", notes)
        self.assertIn("shard 2: ended without its last line (killed, or its file cut off) at "
                      "14:00:20, 10 s before the run", notes)
        self.assertIn("s2.jsonl: line 22 is cut short", notes)
        self.assertNotIn("shard 0", notes)
        # Drawn: the missing spans, hatched, in every chart.
        for chart in re.findall(r'<div class="chart" id="[^"]+">(.*?)</div>', text, re.S):
            self.assertEqual(len(re.findall(r'<g id="missing-\d+"', chart)), 2)

        # Not joined: where a shard tells nothing the sums are of the others, and marked so.
        timeline = report.Timeline([report.read_input(p)[1] for p in files[:3]])
        established = timeline.values(lambda p: p["counts"]["established_now"])

        def at(second):
            i = min(range(len(timeline.times)),
                    key=lambda k: abs(timeline.times[k] - (T0.timestamp() + second)))
            return i, timeline.present(i)

        i, present = at(10)
        self.assertFalse(timeline.complete(i))
        self.assertEqual([p["shard"]["index"] for p in present], [0, 2])
        self.assertEqual(established[i], sum(p["counts"]["established_now"] for p in present))
        i, present = at(16)
        self.assertTrue(timeline.complete(i))
        i, present = at(25)
        self.assertFalse(timeline.complete(i))
        self.assertEqual([p["shard"]["index"] for p in present], [0, 1])
        # The shards' interval samples add up before their percentiles are taken: fast
        # logins of two shards and slow ones of one give a p99 among the slow.
        i, present = at(11)
        pct = report.merged_percentiles(present, "establishment")
        self.assertGreaterEqual(pct["p99"], 1.0)
        self.assertLess(pct["p50"], 1.26)

    def test_inputs_of_neither_kind_are_refused_and_nothing_is_written(self):
        with open(self.path("other.json"), "w") as f:
            f.write('{"format": "something-else"}\n')
        with open(self.path("empty.jsonl"), "w") as f:
            pass
        cases = [(self.path("other.json"), "is not a fleetload statistics line"),
                 (self.path("missing.jsonl"), "No such file or directory"),
                 (self.path("empty.jsonl"), "empty")]
        for path, said in cases:
            page = self.path("never.html")
            result = run_report("-o", page, path)
            self.assertEqual(result.returncode, 1, path)
            self.assertIn(said, result.stderr)
            self.assertFalse(os.path.exists(page))
        self.assertEqual(run_report().returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
