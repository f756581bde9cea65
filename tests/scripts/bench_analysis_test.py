"""bench/run.py's analysis on a made-up run whose CPU is known: every session's keepalive
every 30 s from its establishment, presence rounds a minute apart, a steady background. The
idle and presence figures must come out as the costs put in, however long the ramp took."""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import run  # noqa: E402

SESSIONS = 19000
KEEPALIVE_S = 15e-6  # CPU of one keepalive
PRESENCE_S = 20e-6  # CPU of one presence
BACKGROUND = 1e-3  # cores, always
ROUND_WALL = 0.3


class MadeUpRun:
    """What analyse() reads of a run: samples every 100 ms, the sink's ticks, the rounds."""

    def __init__(self, ramp, quick, rounds, duration):
        self.args = argparse.Namespace(server="sink", units=SESSIONS, quick=quick, rounds=rounds)
        self.variant = f"ramp {ramp} s"
        self.stdout_mode = "floor"
        self.stdout_bytes = None
        self.stop_reason, self.timed_out, self.notes = "completed", False, []
        self.ramp_done_at = self.command_sent_at = self.totals = None
        self.kernel = [(0.0, None)]
        self.ramp = ramp
        self.rounds = []  # [start, end, presences]
        for j in range(int(duration // 60) + 1):
            start = 2.0 + 60 * j
            if start + ROUND_WALL < duration:
                self.rounds.append([start, start + ROUND_WALL, self.established(start)])
        times = [i * run.SAMPLE_INTERVAL for i in range(int(duration / run.SAMPLE_INTERVAL) + 1)]
        self.samples = [(t, self.cpu(t), 30000, 0.0, 0, None, self.cpu(t), None, None)
                        for t in times]
        self.ticks = [{"t": t, "established": round(self.established(t))} for t in times]

    def established(self, t):
        """Sessions established by t: evenly over the ramp, from 0.2 s."""
        return SESSIONS * min(1.0, max(0.0, (t - 0.2) / self.ramp))

    def cpu(self, t):
        keepalives = sum(self.established(t - 30 * j) for j in range(1, int(t // 30) + 1))
        presences = sum(r[2] * min(1.0, max(0.0, (t - r[0]) / ROUND_WALL)) for r in self.rounds)
        return BACKGROUND * t + KEEPALIVE_S * keepalives + PRESENCE_S * presences

    def client_rounds(self):
        return [list(r) for r in self.rounds]


IDLE_US = (BACKGROUND / SESSIONS + KEEPALIVE_S / 30) * 1e6


class Analysis(unittest.TestCase):
    def test_figures_whatever_the_ramp(self):
        # (ramp s, quick, rounds, duration s, measured round starts, their idle references,
        # idle windows)
        cases = [
            (3.0, False, 3, 216.0, [62.0, 122.0, 182.0], ["+30 s"] * 3, 3),
            (12.0, False, 3, 216.0, [62.0, 122.0, 182.0], ["+30 s"] * 3, 3),
            # A run that ends before the last round's span 30 s later: 30 s before it; and no
            # whole idle window after that round.
            (35.0, False, 2, 135.0, [62.0, 122.0], ["+30 s", "-30 s"], 1),
            (1.0, True, 1, 40.0, [2.0], ["+30 s"], 1),
        ]
        for ramp, quick, rounds, duration, starts, reference, windows in cases:
            with self.subTest(ramp=ramp, quick=quick):
                m = run.analyse(MadeUpRun(ramp, quick, rounds, duration))
                self.assertEqual([r["start_s"] for r in m["rounds"]], starts)
                self.assertEqual([r["idle_reference"] for r in m["rounds"]], reference)
                self.assertEqual(len(m["idle_windows"]), windows)
                for w in m["idle_windows"]:
                    q0, q1 = w["window_s"]
                    self.assertAlmostEqual(q1 - q0, 30.0, places=3)
                    self.assertGreaterEqual(q0, ramp)
                    # No window reaches into a round.
                    self.assertFalse(any(s - 1 < q1 and q0 < s + ROUND_WALL for s in starts))
                self.assertAlmostEqual(m["idle_cpu_us_per_session_s"], IDLE_US, delta=0.01)
                self.assertAlmostEqual(m["round_cpu_us_per_presence"], PRESENCE_S * 1e6,
                                       delta=0.1)
                if rounds > 1:
                    lo, hi = m["round_cpu_us_per_presence_spread"]
                    self.assertLessEqual(hi - lo, 0.2)

    def test_no_round_after_the_ramp(self):
        # A run that ends before its first measured round: one idle window from 2 s after the
        # ramp (its last session at 3.2 s), no round figure.
        m = run.analyse(MadeUpRun(3.0, False, 3, 50.0))
        self.assertNotIn("round_cpu_us_per_presence", m)
        self.assertEqual([w["window_s"] for w in m["idle_windows"]], [[5.2, 35.2]])
        self.assertAlmostEqual(m["idle_cpu_us_per_session_s"], IDLE_US, delta=0.01)
        self.assertIn("no presence round after the ramp", m["notes"])

    def test_ratio_range(self):
        tool = {"round_cpu_us_per_presence": 20.0, "round_cpu_us_per_presence_spread": [18.0, 24.0],
                "cpu_s_per_1000_logins": 1.2}
        floor = {"round_cpu_us_per_presence": 16.0, "round_cpu_us_per_presence_spread": [15.0, 20.0],
                 "cpu_s_per_1000_logins": 0.8}
        ratios = run.against_floor(tool, floor)
        self.assertEqual(ratios["round_cpu_us_per_presence"], 1.25)
        self.assertEqual(ratios["spread"], {"round_cpu_us_per_presence": [0.9, 1.6]})
        self.assertEqual(ratios["cpu_s_per_1000_logins"], 1.5)


if __name__ == "__main__":
    unittest.main()
