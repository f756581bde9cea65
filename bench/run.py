#!/usr/bin/python3
"""Benchmark of fleetload: logins, memory and CPU of a fleet of N units.

Starts a server on loopback (the project's sink server, or a private Prosody), writes a
credentials file for N units, runs fleetload against it with PRESENCE_STATUS_DELAY=1 and
COMMAND_REPLY_DELAY=1, samples the tool's CPU time and resident memory every 100 ms, and
writes a report (markdown and JSON) and a plot of the sessions established over time.

Each size runs twice by default: with the tool's standard output (the traffic log) going
to a file, and to /dev/null. Against the sink the floor (FloorRun) runs alongside the last
variant, from 5 s after its ramp (after the variants with --floor-after or --quick): as
many bare TLS connections from floor_client to a sink of their own, on the same timeline,
whose figures are taken with the same windows; the report gives each figure as a ratio to
its floor. Alongside, both see the same speed of a machine whose speed drifts.

Timeline of one run (times from the tool's start):
  0 s        all connections start; the ramp lasts until every session is established
  ~2 s       first presence round (covers the sessions registered by then)
  quiet      keepalives only
  ~62 s      second presence round, all sessions: the first measured round
  +2 s       idle window: keepalives only; idle CPU and RSS per session are taken here
  +60 s ...  --rounds N rounds are measured (default 3), each followed by an idle window
  then       optional messages from the sink (paced, or a burst), acknowledged by the units
With --quick one round is measured, the first after the ramp, and the idle window after
it: about 40 s a variant.

Each idle window lasts one keepalive interval (30 s) and starts 2 s after a measured round
(and the ramp), so that every session sends one keepalive in it however long the ramp took;
none follows the ramp directly, as every session's first keepalive costs otherwise than
the later ones. A round's CPU is taken from 0.5 s before its first presence to 0.5 s after
its last, less what the same span used one keepalive interval later (or earlier, at the
end of a run): the same keepalives, no presences. CPU over these spans comes
from the scheduler's nanosecond counts of every thread (/proc/PID/task/*/schedstat), as
/proc/PID/stat counts in clock ticks. The tool runs as many I/O threads (IO_THREADS) as the
floor's client has threads, by default one per CPU this run may use.
"""

import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

from lib import (KEEPALIVE_INTERVAL, KERNEL_MIN_SESSIONS, PASSWORD, REPO, UNITS_PER_ADDRESS,
                 Children, JsonLines, ThreadCpu, absolute, add_build_options, build, cpu_seconds,
                 floor_argv, guarded, kernel_kb, log, make_certificates, median, presence_bytes,
                 raise_file_limit, rss_kb, socket_kernel_kb, softirq_threads, stop_on,
                 write_credentials)

# Reference figures for Tsung 1.7, measured earlier on this kind of machine against Prosody
# at 5,000 users. They were not measured by this script.
REFERENCE_CPU_MS_PER_USER = 40.0  # login plus a minute of idle presences
REFERENCE_RSS_KB_PER_SESSION = 150.0

SAMPLE_INTERVAL = 0.1
ROUND_GAP = 2.0  # presences further apart than this belong to different rounds
FLOOR_AFTER = 5.0  # the floor alongside starts this long after the tool's ramp
ROUND_PAD = 0.5  # a round's CPU is taken from this long before its first presence to after its last
QUIET_AFTER = 2.0  # an idle window starts this long after the ramp or a round
# An idle window lasts one keepalive interval: every session sends exactly one keepalive in it
# wherever it starts after the ramp. A longer or shorter one would count a share of the
# keepalive waves that depends on how long the ramp took.
IDLE_WINDOW = float(KEEPALIVE_INTERVAL)


def sample_times(t0):
    """Endless: sleeps until the next sample is due, every SAMPLE_INTERVAL from t0, and
    yields the time since t0."""
    next_sample = t0
    while True:
        now = time.monotonic()
        if now < next_sample:
            time.sleep(next_sample - now)
        next_sample += SAMPLE_INTERVAL
        yield time.monotonic() - t0


class Tail:
    """Counts occurrences of byte patterns in a file that another process is writing."""

    def __init__(self, path, patterns):
        self.path = path
        self.patterns = patterns
        self.counts = {p: 0 for p in patterns}
        self.keep = max(len(p) for p in patterns) - 1
        self.carry = b""
        self.offset = 0
        self.file = None

    def poll(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except OSError:
                return self.counts
        while True:
            chunk = self.file.read(1 << 22)
            if not chunk:
                break
            self.offset += len(chunk)
            data = self.carry + chunk
            for p in self.patterns:
                # A match that lies wholly in the carried tail was counted last time.
                self.counts[p] += data.count(p) - self.carry.count(p)
            self.carry = data[-self.keep:] if self.keep else b""
        return self.counts

    def close(self):
        if self.file:
            self.file.close()


def pick_measured_round(rounds, ramp_end, quick):
    """Index of the measured round in `rounds` ([start, end, count] each), or None.

    It is the first round to start once every session was up; a full run waits for one
    at least 30 s in, so that a quiet minute with keepalives comes before it. A quick run
    whose ramp outlasted the first round takes that round, partial as it is, rather than
    wait a minute for the next."""
    threshold = ramp_end if quick else max(ramp_end, 30.0)
    for i, r in enumerate(rounds):
        if r[0] >= threshold - SAMPLE_INTERVAL:
            return i
    if quick and rounds:
        return len(rounds) - 1
    return None


def rounds_done(rounds, ramp_end, t, args):
    """True at time t once the variant has all it measures: its `args.rounds` rounds after
    the ramp, and the idle window after the last of them."""
    first = pick_measured_round(rounds, ramp_end, args.quick)
    if first is None:
        return False
    measured = rounds[first:first + args.rounds]
    end = measured[-1][1]
    return (len(measured) >= args.rounds and t - end >= ROUND_GAP
            and t >= max(ramp_end, end) + QUIET_AFTER + IDLE_WINDOW + ROUND_PAD)


def variant_deadline(args):
    """Seconds a variant may take: --timeout, else room for the ramp, its rounds a minute
    apart and the messages."""
    if args.timeout:
        return args.timeout
    return (75 if args.quick else 120) + 60 * (args.rounds - 1 if args.quick else args.rounds)


# ---------------------------------------------------------------------------------------
# One run


class Run:
    """One variant: one server, one fleetload process, its samples."""

    def __init__(self, args, children, variant_dir, stdout_mode, tools):
        self.args = args
        self.children = children
        self.dir = variant_dir
        self.stdout_mode = stdout_mode
        self.tools = tools
        self.samples = []  # (t, cpu, rss_kb, server_cpu, client_presences, client_initial)
        self.ticks = []  # sink ticks, t converted to the tool's clock
        self.command = None
        self.totals = None
        self.notes = []
        self.exit_status = None
        self.timed_out = False
        self.sockets_kb = None  # the kernel memory of this run's connections, at the end
        self.companion = None  # a FloorRun to run alongside, once the sessions are up
        self.companion_at = None  # when it started, on this run's clock

    # -- servers

    def start_sink(self, ports, bare=False):
        out = open(os.path.join(self.dir, "sink.jsonl"), "wb")
        argv = [self.tools["sink"], "--bare-ports" if bare else "--ports", ",".join(map(str, ports)),
                "--threads", str(self.args.sink_threads),
                "--cert", self.tools["cert"], "--key", self.tools["key"],
                "--messages", str(self.args.messages),
                "--message-rate", str(self.args.message_rate)]
        started = time.monotonic()
        err = open(os.path.join(self.dir, "sink.stderr"), "wb")
        proc = self.children.start(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        lines = JsonLines(os.path.join(self.dir, "sink.jsonl"))
        deadline = started + 10
        while time.monotonic() < deadline:
            for line in lines.poll():
                if line.get("type") == "listening":
                    # The sink's clock starts just before its line: map it onto ours.
                    self.sink_epoch = time.monotonic() - line["t_ms"] / 1000
                    self.sink_lines = lines
                    return proc
            if proc.poll() is not None:
                break
            time.sleep(0.005)
        raise RuntimeError("the sink server did not start; see " +
                           os.path.join(self.dir, "sink.stderr"))

    def start_prosody(self, port, units):
        d = os.path.join(self.dir, "prosody")
        env = dict(os.environ, PROSODY_LOG_LEVEL="warn")
        self.children.prosody_dirs.append(d)
        subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "start", d, str(port),
                        str(units), PASSWORD], check=True, env=env, stdout=subprocess.DEVNULL)
        pid = subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "pid", d],
                             check=True, capture_output=True, text=True).stdout.strip()
        return int(pid), os.path.join(d, "ca.pem"), os.path.join(d, "ca-dir")

    # -- the run

    def execute(self):
        args = self.args
        units = args.units
        n_ports = max(1, math.ceil(units / UNITS_PER_ADDRESS))
        ports = [args.port_base + i for i in range(n_ports)]
        sink = None
        if args.server == "sink":
            sink = self.start_sink(ports)
            server_pid = sink.pid
            ca_file, ca_dir = self.tools["ca"], self.tools["ca_dir"]
        else:
            if n_ports > 1:
                raise RuntimeError("the Prosody set-up listens on one port: at most "
                                   f"{UNITS_PER_ADDRESS} units")
            server_pid, ca_file, ca_dir = self.start_prosody(ports[0], units)
            self.sink_epoch = None

        credentials = os.path.join(self.dir, "credentials.json")
        write_credentials(credentials, units, ports)
        stdout_path = os.path.join(self.dir, "fleetload.stdout")
        stderr_path = os.path.join(self.dir, "fleetload.stderr")
        env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="1",
                   COMMAND_REPLY_DELAY="1", SSL_CERT_FILE=ca_file, SSL_CERT_DIR=ca_dir,
                   IO_THREADS=str(args.threads))
        out = open(stdout_path, "wb") if self.stdout_mode == "file" else open(os.devnull, "wb")
        err = open(stderr_path, "wb")
        self.kernel = [(0.0, kernel_kb())]
        t0 = time.monotonic()
        tool = self.children.start([self.tools["fleetload"]], stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL, cwd=self.dir, env=env)
        out.close()
        err.close()
        self.t0 = t0
        log(f"  fleetload pid {tool.pid}, server pid {server_pid}")

        stderr_tail = Tail(stderr_path, [b"sent online status"])
        stdout_tail = Tail(stdout_path, [b"<presence/>"]) if self.stdout_mode == "file" else None
        quick = args.quick
        deadline = t0 + variant_deadline(args)
        clocks = self.clocks(tool.pid, server_pid)
        floor = self.companion
        floor_reason = None

        ramp_done_at = None
        last_change = (0.0, -1)
        rounds_seen = []  # [start_t, end_t, count_before]
        command_sent_at = None
        stop_reason = None
        for t in sample_times(t0):
            cpu = cpu_seconds(tool.pid)
            if cpu is None or tool.poll() is not None:
                self.exit_status = tool.poll()
                stop_reason = f"fleetload exited with status {self.exit_status}"
                break
            rss = rss_kb(tool.pid)
            server_cpu = cpu_seconds(server_pid)
            presences = stderr_tail.poll()[b"sent online status"]
            initial = stdout_tail.poll()[b"<presence/>"] if stdout_tail else None
            self.samples.append((t, cpu, rss, server_cpu, presences, initial) + clocks())
            if t - self.kernel[-1][0] >= 1.0:
                self.kernel.append((t, kernel_kb()))
            if sink:
                self.read_sink()

            established = self.established_now()
            if established is not None and established != last_change[1]:
                last_change = (t, established)

            # Ramp: every unit established, or no progress for 3 s (failures), or, with no
            # session count at all, the server gone quiet.
            if ramp_done_at is None:
                if established is not None:
                    if established >= units or (t > 5 and t - last_change[0] > 3):
                        ramp_done_at = t
                elif t > 5 and self.server_rate(1.0) < 0.15:
                    ramp_done_at = t

            # Presence rounds, from the tool's own "sent online status" lines.
            prev = self.samples[-2][4] if len(self.samples) > 1 else 0
            if presences > prev:
                if rounds_seen and t - rounds_seen[-1][1] <= ROUND_GAP:
                    rounds_seen[-1][1] = t
                else:
                    rounds_seen.append([t, t, prev])

            # The floor alongside: started FLOOR_AFTER s after the ramp, so that its ramp
            # falls into the tool's quiet time before its first keepalives, and its rounds
            # between the tool's.
            if floor is not None and floor_reason is None:
                if floor.t0 is None:
                    if ramp_done_at is not None and t >= ramp_done_at + FLOOR_AFTER:
                        log(f"  the floor alongside: {units} bare TLS connections to a sink "
                            "of their own")
                        floor.begin()
                        self.companion_at = t
                        deadline = max(deadline, time.monotonic() + variant_deadline(args))
                else:
                    floor_reason = floor.poll(time.monotonic() - floor.t0)

            # The measured rounds: the first that starts once every session is up (with a
            # full run, the one a minute in, after a quiet window with keepalives) and the
            # next ones; then, once the floor alongside is done, the messages.
            if (command_sent_at is None and ramp_done_at is not None
                    and (floor is None or floor_reason is not None)
                    and rounds_done(rounds_seen, ramp_done_at, t, args)):
                self.sockets_kb = socket_kernel_kb(ports)
                if sink and args.messages > 0:
                    sink.send_signal(signal.SIGUSR1)
                command_sent_at = t
            if command_sent_at is not None:
                acked = self.ticks[-1]["messages"] if self.ticks else 0
                waited = t - command_sent_at
                sending = args.messages / args.message_rate if args.message_rate else 0
                enough = (not sink or args.messages == 0 or acked >= args.messages
                          or waited > 10 + sending)
                horizon = quick or t >= (ramp_done_at or 0) + 61
                if enough and waited >= 1.0 and horizon:
                    stop_reason = "completed"
                    break
            if time.monotonic() > deadline:
                self.timed_out = True
                stop_reason = "time bound reached"
                break

        self.stop_reason = stop_reason
        self.ramp_done_at = ramp_done_at
        self.write_samples()
        if floor is not None and floor.t0 is not None:
            floor.finish(floor_reason or f"ended with the tool's run ({stop_reason})")
        self.command_sent_at = command_sent_at
        self.children.end(tool, signal.SIGKILL)
        stderr_tail.close()
        if stdout_tail:
            stdout_tail.close()
            self.stdout_bytes = stdout_tail.offset
        else:
            self.stdout_bytes = None
        if sink:
            self.children.end(sink, signal.SIGTERM, grace=5)
            self.read_sink()
        else:
            subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "stop",
                            os.path.join(self.dir, "prosody")], stdout=subprocess.DEVNULL)
        log(f"  {stop_reason} after {time.monotonic() - t0:.1f} s")

    def write_samples(self):
        with open(os.path.join(self.dir, "samples.tsv"), "w") as f:
            f.write("t_s\tcpu_s\trss_kb\tserver_cpu_s\tpresences_logged\tinitial_presences\t"
                    "cpu_ns_s\tserver_cpu_ns_s\tsoftirq_cpu_s\n")
            for row in self.samples:
                f.write("\t".join("" if v is None else str(v) for v in row) + "\n")

    @staticmethod
    def clocks(pid, server_pid):
        """A function giving the sample's finer CPU columns: the process's and the server's
        CPU from the scheduler's nanosecond counts, and the ksoftirqd threads' of this run's
        CPUs."""
        process, server = ThreadCpu(pid), ThreadCpu(server_pid)
        softirq = [ThreadCpu(p) for p in softirq_threads()]

        def read():
            times = [c.read() for c in softirq]
            return (process.read(), server.read(),
                    sum(x for x in times if x is not None) if softirq else None)

        return read

    def read_sink(self):
        for line in self.sink_lines.poll():
            kind = line.get("type")
            if kind == "tick":
                line["t"] = self.sink_epoch + line["t_ms"] / 1000 - self.t0
                for k in ("presence_first_ms", "presence_last_ms"):
                    if k in line:
                        line[k[:-3]] = self.sink_epoch + line[k] / 1000 - self.t0
                self.ticks.append(line)
            elif kind == "command":
                self.command = line
            elif kind == "totals":
                self.totals = line

    def established_now(self):
        if self.ticks:
            return self.ticks[-1]["established"]
        if self.samples and self.samples[-1][5] is not None:
            return self.samples[-1][5]
        return None if self.args.server == "prosody" else 0

    def server_rate(self, window):
        """The server's CPU use over the last `window` seconds, in cores."""
        s = self.samples
        if len(s) < 2 or s[-1][3] is None:
            return 1.0
        t1, c1 = s[-1][0], s[-1][3]
        for t, _, _, c, *_ in reversed(s):
            if c is not None and t1 - t >= window:
                return (c1 - c) / (t1 - t)
        return 1.0


class FloorRun(Run):
    """The floor beside the tool: floor_client's bare TLS connections, as many as the units,
    to a sink of the same threads on ports of its own, on the tool's timeline (all at once,
    a presence-sized record to each at about 2 s and then every minute, a keepalive-sized one
    per connection every 30 s), sampled like the tool. It runs alongside the tool's last
    variant, started once the tool's sessions are up (Run.companion), or on its own."""

    def __init__(self, args, children, variant_dir, tools, port_base):
        super().__init__(args, children, variant_dir, "floor", tools)
        self.variant = "floor: bare TLS connections"
        self.port_base = port_base
        self.floor_rounds = []  # [start_t, end_t, written], on this run's clock
        self.floor_ramp = None
        self.floor_totals = None
        self.stdout_bytes = None
        self.t0 = None
        self.ramp_done_at = None
        self.command_sent_at = None

    def client_rounds(self):
        return [list(r) for r in self.floor_rounds]

    def execute(self):
        self.begin()
        for t in sample_times(self.t0):
            reason = self.poll(t)
            if reason:
                break
        self.finish(reason)

    def begin(self):
        """Starts the sink and the connections; the run's clock starts here."""
        args = self.args
        n_ports = max(1, math.ceil(args.units / UNITS_PER_ADDRESS))
        self.ports = ports = [self.port_base + i for i in range(n_ports)]
        self.sink = self.start_sink(ports, bare=True)
        out_path = os.path.join(self.dir, "floor.jsonl")
        env = dict(os.environ, SSL_CERT_FILE=self.tools["ca"], SSL_CERT_DIR=self.tools["ca_dir"])
        argv = floor_argv(self.tools["floor"], ports, args.units, args.threads)
        out = open(out_path, "wb")
        err = open(os.path.join(self.dir, "floor.stderr"), "wb")
        self.kernel = [(0.0, kernel_kb())]
        self.t0 = time.monotonic()
        self.proc = self.children.start(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                        env=env)
        out.close()
        err.close()
        self.lines = JsonLines(out_path)
        log(f"  floor_client pid {self.proc.pid}, server pid {self.sink.pid}")
        self.deadline = self.t0 + variant_deadline(args)
        self.clocks_now = self.clocks(self.proc.pid, self.sink.pid)
        # The floor's clock starts a moment after ours; its lines are placed on ours.
        self.epoch = None

    def poll(self, t):
        """One sample at t on this run's clock; the reason to stop, or None."""
        proc = self.proc
        cpu = cpu_seconds(proc.pid)
        if cpu is None or proc.poll() is not None:
            return f"floor_client exited with status {proc.poll()}"
        for line in self.lines.poll():
            kind = line.get("type")
            if kind == "ready":
                self.epoch = t - line["t_ms"] / 1000
            elif kind == "ramp":
                self.floor_ramp = line
            elif kind == "round" and self.epoch is not None:
                self.floor_rounds.append([self.epoch + line["start_ms"] / 1000,
                                          self.epoch + line["end_ms"] / 1000, line["written"]])
        written = sum(r[2] for r in self.floor_rounds)
        self.samples.append((t, cpu, rss_kb(proc.pid), cpu_seconds(self.sink.pid), written, None) +
                            self.clocks_now())
        if t - self.kernel[-1][0] >= 1.0:
            self.kernel.append((t, kernel_kb()))
        self.read_sink()
        ramp_end = self.floor_ramp and (self.epoch or 0) + self.floor_ramp["t_ms"] / 1000
        if ramp_end and rounds_done(self.floor_rounds, ramp_end, t, self.args):
            self.sockets_kb = socket_kernel_kb(self.ports)
            return "completed"
        if time.monotonic() > self.deadline:
            self.timed_out = True
            return "time bound reached"
        return None

    def finish(self, stop_reason):
        self.stop_reason = stop_reason
        self.write_samples()
        self.children.end(self.proc, signal.SIGTERM)
        for line in self.lines.poll():
            if line.get("type") == "totals":
                self.floor_totals = line
        self.children.end(self.sink, signal.SIGTERM, grace=5)
        self.read_sink()
        if self.floor_ramp and self.floor_ramp.get("failed"):
            self.notes.append(f"{self.floor_ramp['failed']} bare connections failed")
        log(f"  floor: {stop_reason} after {time.monotonic() - self.t0:.1f} s")


def floor_baseline(tools, out_dir, children):
    """RSS of floor_client with no connections, after its start."""
    d = os.path.join(out_dir, "floor-baseline")
    os.makedirs(d, exist_ok=True)
    env = dict(os.environ, SSL_CERT_FILE=tools["ca"], SSL_CERT_DIR=tools["ca_dir"])
    proc = children.start([tools["floor"], "--ports", "1", "--units", "0"],
                          stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(d, "floor.stderr"), "wb"),
                          stdin=subprocess.DEVNULL, env=env)
    try:
        time.sleep(1.0)
        return rss_kb(proc.pid)
    finally:
        children.end(proc, signal.SIGKILL)


def baseline(tools, out_dir, children):
    """RSS and CPU of fleetload with no units, after its start-up pause."""
    d = os.path.join(out_dir, "baseline")
    os.makedirs(d, exist_ok=True)
    credentials = os.path.join(d, "credentials.json")
    write_credentials(credentials, 0, [1])
    env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="1",
               COMMAND_REPLY_DELAY="1")
    proc = children.start([tools["fleetload"]], stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(d, "fleetload.stderr"), "wb"),
                          stdin=subprocess.DEVNULL, cwd=d, env=env)
    try:
        time.sleep(3.0)
        return rss_kb(proc.pid), cpu_seconds(proc.pid)
    finally:
        children.end(proc, signal.SIGKILL)


# ---------------------------------------------------------------------------------------
# Analysis


def interp(samples, t, col=1):
    """The value of sample column `col` at time t, linearly interpolated."""
    if not samples:
        return None
    if t <= samples[0][0]:
        return samples[0][col]
    for a, b in zip(samples, samples[1:]):
        if a[0] <= t <= b[0]:
            if a[col] is None or b[col] is None:
                return None
            if b[0] == a[0]:
                return b[col]
            return a[col] + (b[col] - a[col]) * (t - a[0]) / (b[0] - a[0])
    return samples[-1][col]


def idle_windows(ramp_end, busy, measured, limit):
    """The idle windows [q0, q1] of one variant, each IDLE_WINDOW long: one after each
    measured round, starting QUIET_AFTER after it, the ramp and every other round (`busy`:
    [start, end] of every round seen) that ended by then; none that would reach into the next
    round or past `limit`. With no measured round, one after the ramp and the rounds.

    None follows the ramp directly: every session's first keepalive after its establishment
    can cost otherwise than the later ones (in one run at 19,000 sessions the tool's first
    keepalive wave took 30% more CPU than its third, the floor's first window 20% less than
    its next ones)."""
    def after(t):
        return max([ramp_end] + [b[1] for b in busy if b[1] <= t]) + QUIET_AFTER

    def fits(q0, until):
        return q0 + IDLE_WINDOW <= min(until, limit)

    if not measured:
        q0 = after(limit)
        return [[q0, q0 + IDLE_WINDOW]] if fits(q0, limit) else []
    windows = []
    for k, r in enumerate(measured):
        q0 = after(r[1] + 1.0)
        until = measured[k + 1][0] - 1.0 if k + 1 < len(measured) else limit
        if fits(q0, until):
            windows.append([q0, q0 + IDLE_WINDOW])
    return windows


def idle_reference(w0, w1, ramp_end, busy, limit):
    """The shift (one keepalive interval forward, else back) that takes the round's span
    [w0, w1] to a span after the ramp that no round touches; None when neither does. Every
    session's keepalives repeat with that interval, so the shifted span holds the same ones."""
    for shift in (IDLE_WINDOW, -IDLE_WINDOW):
        a, b = w0 + shift, w1 + shift
        if a >= ramp_end + ROUND_PAD and b <= limit and not any(
                r[0] - ROUND_PAD < b and a < r[1] + ROUND_PAD for r in busy):
            return shift
    return None


def put(m, key, values, digits):
    """m[key] the median of `values`; with more than one, m[key + "_spread"] their range."""
    m[key] = round(median(values), digits)
    if len(values) > 1:
        m[key + "_spread"] = [round(min(values), digits), round(max(values), digits)]


def group_bursts(events, gap):
    """Groups sorted (t_first, t_last, count) events into bursts separated by > gap s."""
    bursts = []
    for first, last, count in events:
        if bursts and first - bursts[-1][1] <= gap:
            bursts[-1][1] = max(bursts[-1][1], last)
            bursts[-1][2] += count
        else:
            bursts.append([first, last, count])
    return bursts


def analyse(run, base_rss_kb=None):
    args = run.args
    s = run.samples
    variant = getattr(run, "variant", None) or (
        f"{args.server}, stdout to {'a file' if run.stdout_mode == 'file' else '/dev/null'}")
    m = {"variant": variant,
         "server": args.server, "stdout": run.stdout_mode, "units": args.units,
         "stop": run.stop_reason, "timed_out": run.timed_out, "notes": run.notes}
    if not s:
        return m
    duration = s[-1][0]
    m["duration_s"] = round(duration, 1)

    # Established sessions over time: the sink's count, else the tool's initial presences.
    if run.ticks:
        timeline = [(0.0, 0)] + [(tk["t"], tk["established"]) for tk in run.ticks if tk["t"] > 0]
        m["timeline_source"] = "sink server (bound resources)"
    elif s[-1][5] is not None:
        timeline = [(0.0, 0)] + [(x[0], x[5]) for x in s]
        m["timeline_source"] = "traffic log (initial presences written)"
    else:
        timeline = []
        m["timeline_source"] = "none (no traffic log with /dev/null)"
    run.timeline = timeline

    # Presence rounds: the sink's arrival times, else the tool's log lines.
    if hasattr(run, "client_rounds"):
        client_rounds = run.client_rounds()
    else:
        client_events = []
        for a, b in zip(s, s[1:]):
            if b[4] > a[4]:
                client_events.append((a[0], b[0], b[4] - a[4]))
        client_rounds = group_bursts(client_events, ROUND_GAP)
    server_rounds = group_bursts(
        [(tk["presence_first"], tk["presence_last"], 0) for tk in run.ticks
         if "presence_first" in tk], ROUND_GAP)
    m["rounds_seen"] = len(client_rounds)

    # Ramp: until the session count reached its final value; with no count, until the
    # server's CPU went quiet.
    if timeline:
        sessions = max(c for _, c in timeline)
        if not sessions:
            m["sessions"] = 0
            return m
        ramp_end = next(t for t, c in timeline if c >= sessions)
        m["ramp_source"] = "session count"
    else:
        sessions = None
        ramp_end = run.ramp_done_at or duration
        busy = [a[0] for a, b in zip(s, s[1:]) if a[3] is not None and b[3] is not None
                and b[0] > a[0] and (b[3] - a[3]) / (b[0] - a[0]) > 0.25 and b[0] <= ramp_end]
        if busy:
            ramp_end = busy[-1] + SAMPLE_INTERVAL
        m["ramp_source"] = "server CPU (no session count)"

    # The measured round: the first to start once every session was up.
    index = pick_measured_round(client_rounds, ramp_end, args.quick)
    measured = client_rounds[index] if index is not None else None
    if sessions is None and measured:
        sessions = measured[2]  # every registered client sends one presence per round
    m["sessions"] = sessions
    if not sessions:
        return m

    m["ramp_s"] = round(ramp_end, 2)
    m["logins_per_s"] = round(sessions / ramp_end, 1) if ramp_end > 0 else None
    if timeline:
        best = 0
        j = 0
        for i in range(len(timeline)):
            while timeline[j][0] < timeline[i][0] - 1.0:
                j += 1
            best = max(best, timeline[i][1] - timeline[j][1])
        m["peak_logins_per_s_1s"] = best
    cpu_ramp = interp(s, ramp_end)
    m["cpu_s_ramp"] = round(cpu_ramp, 2)
    m["cpu_s_per_1000_logins"] = round(cpu_ramp / sessions * 1000, 3)
    m["peak_rss_mb"] = round(max(x[2] or 0 for x in s) / 1024, 1)

    # The measured rounds: the first to start once every session was up, and the next ones.
    # Idle windows: one keepalive interval each, after each measured round; never past the
    # messages.
    rounds = client_rounds[index:index + args.rounds] if index is not None else []
    limit = duration if run.command_sent_at is None else min(duration, run.command_sent_at - 0.2)
    busy = [(r[0], r[1]) for r in client_rounds + server_rounds]
    windows = idle_windows(ramp_end, busy, rounds, limit)
    if not windows:
        run.notes.append("no idle window of a keepalive interval after the ramp")
    fine = 6 if all(x[6] is not None for x in s) else 1  # the nanosecond column if complete
    idle = []
    for q0, q1 in windows:
        rate = (interp(s, q1, fine) - interp(s, q0, fine)) / (q1 - q0)
        idle.append({"window_s": [round(q0, 1), round(q1, 1)], "cpu_cores": round(rate, 4),
                     "us_per_session_s": round(rate / sessions * 1e6, 3),
                     "rss_kb": median([x[2] for x in s if q0 <= x[0] <= q1 and x[2]] or [0])})
    idle_rate = median([w["cpu_cores"] for w in idle]) if idle else None
    if idle:
        m["quiet_window_s"] = idle[0]["window_s"]
        m["idle_windows"] = idle
        m["idle_cpu_cores"] = idle_rate
        put(m, "idle_cpu_us_per_session_s", [w["us_per_session_s"] for w in idle], 2)
        rss_quiet = median([x[2] for x in s if x[2] and any(q0 <= x[0] <= q1
                                                            for q0, q1 in windows)])
        spread = [w["rss_kb"] / sessions for w in idle]
        if len(spread) > 1:
            m["rss_kb_per_session_spread"] = [round(min(spread), 1), round(max(spread), 1)]
    else:
        rss_quiet = s[-1][2]
    # Box-wide: with the floor alongside, the tool's readings are those between its ramp and
    # the floor's start.
    spans = windows
    if getattr(run, "companion_at", None) is not None:
        spans = [[ramp_end + 1.0, run.companion_at]]
    kernel = [kb for t, kb in getattr(run, "kernel", [])[1:]
              if kb is not None and any(q0 <= t <= q1 for q0, q1 in spans)]
    if getattr(run, "sockets_kb", None) is not None:
        m["kernel_kb_per_session"] = round(run.sockets_kb / sessions, 1)
        m["kernel_source"] = "this run's connections (ss -tm, slab object sizes)"
    elif kernel and run.kernel[0][1] is not None and sessions >= KERNEL_MIN_SESSIONS:
        # The median reading of the idle windows less the one before the start.
        grown = median(kernel) - run.kernel[0][1]
        m["kernel_kb_per_session"] = round(grown / sessions, 1)
    m["rss_mb_after_ramp"] = round(rss_quiet / 1024, 1)
    if "kernel_kb_per_session" in m:
        m["memory_kb_per_session"] = round(rss_quiet / sessions + m["kernel_kb_per_session"], 1)
    m["rss_kb_per_session"] = round(rss_quiet / sessions, 1)
    if base_rss_kb:
        m["baseline_rss_mb"] = round(base_rss_kb / 1024, 1)
        m["rss_kb_per_session_above_baseline"] = round((rss_quiet - base_rss_kb) / sessions, 1)

    measured_rounds = []
    for k, measured in enumerate(rounds):
        start, end = measured[0], measured[1]
        r = {"number": index + k + 1}
        sr = next((x for x in server_rounds if x[1] >= start - 1.0 and x[0] <= end + 1.0), None)
        if sr:
            start, end = min(start, sr[0]), max(end, sr[1])
            r["wall_s"] = round(sr[1] - sr[0], 3)
            m["round_wall_source"] = "sink: first to last presence arrival"
            presences = sum(tk["presences"] - prev["presences"]
                            for prev, tk in zip(run.ticks, run.ticks[1:])
                            if sr[0] - 0.2 <= tk["t"] <= sr[1] + 0.2)
        else:
            r["wall_s"] = round(measured[1] - measured[0], 2)
            m["round_wall_source"] = "tool log lines, 100 ms samples"
            presences = measured[2]
        r["start_s"] = round(start, 2)
        r["presences"] = presences
        w0, w1 = start - ROUND_PAD, end + ROUND_PAD
        r["cpu_s"] = round(interp(s, w1, fine) - interp(s, w0, fine), 3)
        partial = measured[0] < ramp_end - SAMPLE_INTERVAL
        if partial:
            run.notes.append("the measured round started during the ramp: it covers only the "
                             "sessions registered by then, and its CPU is not told apart from "
                             "the logins'")
        else:
            shift = idle_reference(w0, w1, ramp_end, busy, limit)
            if shift is not None:
                # The same span one keepalive interval away holds the same keepalives and no
                # round: what it used is what the round's span would have used without it.
                r["idle_reference"] = f"{shift:+.0f} s"
                for key, col in (("net_s", fine), ("server_net_s", 7), ("softirq_s", 8)):
                    a = [interp(s, t, col) for t in (w0, w1, w0 + shift, w1 + shift)]
                    if None not in a:
                        r[key] = round(a[1] - a[0] - (a[3] - a[2]), 4)
            elif idle_rate is not None:
                r["idle_reference"] = "mean idle rate"
                r["net_s"] = round(r["cpu_s"] - idle_rate * (w1 - w0), 4)
            if "net_s" in r and presences:
                r["us_per_presence"] = round(r["net_s"] / presences * 1e6, 2)
                for key in ("server_net_s", "softirq_s"):
                    if key in r:
                        r[key.replace("_net", "").replace("_s", "") + "_us_per_presence"] = round(
                            r[key] / presences * 1e6, 2)
        measured_rounds.append(r)
    if measured_rounds:
        first = measured_rounds[0]
        m["rounds"] = measured_rounds
        m["round_number"] = first["number"]
        m["round_start_s"] = first["start_s"]
        m["round_presences"] = median([r["presences"] for r in measured_rounds])
        m["round_wall_s"] = round(median([r["wall_s"] for r in measured_rounds]), 3)
        if all("cpu_s" in r for r in measured_rounds) and "idle_reference" in first:
            m["round_cpu_s"] = round(median([r["cpu_s"] for r in measured_rounds]), 3)
        for key, figure, digits in (("net_s", "round_cpu_net_s", 3),
                                    ("us_per_presence", "round_cpu_us_per_presence", 1),
                                    ("server_us_per_presence", "sink_cpu_us_per_presence", 1),
                                    ("softirq_us_per_presence", "softirq_cpu_us_per_presence", 1)):
            values = [r[key] for r in measured_rounds if key in r]
            if values:
                put(m, figure, values, digits)
    else:
        run.notes.append("no presence round after the ramp")

    # Messages and their acknowledgements.
    if run.totals and run.totals.get("acks", {}).get("sent"):
        a = run.totals["acks"]
        m["acks"] = {"sent": a["sent"], "received": a["received"], "p50_ms": a["p50_ms"],
                     "p90_ms": a["p90_ms"], "p99_ms": a["p99_ms"], "max_ms": a["max_ms"]}

    # The server's side, for context.
    server_cpu_ramp = interp(s, ramp_end, col=3)
    if server_cpu_ramp is not None:
        m["server_cpu_s_ramp"] = round(server_cpu_ramp - (s[0][3] or 0), 2)

    # Against the reference figures.
    horizon = ramp_end + 60
    if horizon <= duration:
        per_user = interp(s, horizon) / sessions * 1000
        m["cpu_ms_per_user_login_plus_minute"] = round(per_user, 3)
        m["cpu_ms_per_user_source"] = "measured: CPU from start to 60 s after the ramp"
    elif idle_rate is not None:
        per_round = m.get("round_cpu_net_s", 0)
        per_user = (cpu_ramp + idle_rate * 60 + per_round) / sessions * 1000
        m["cpu_ms_per_user_login_plus_minute"] = round(per_user, 3)
        m["cpu_ms_per_user_source"] = "estimated: ramp CPU + 60 s at the idle rate + one round"
    if "cpu_ms_per_user_login_plus_minute" in m:
        m["ratio_cpu_vs_reference"] = round(m["cpu_ms_per_user_login_plus_minute"] /
                                            REFERENCE_CPU_MS_PER_USER, 4)
    m["ratio_rss_vs_reference"] = round(m["rss_kb_per_session"] / REFERENCE_RSS_KB_PER_SESSION, 3)
    if run.stdout_bytes is not None:
        m["traffic_log_mb"] = round(run.stdout_bytes / 1e6, 1)
    return m


# ---------------------------------------------------------------------------------------
# Report


ROWS = [
    ("sessions", "sessions established", "{}"),
    ("ramp_s", "ramp: start to last session (s)", "{:.2f}"),
    ("logins_per_s", "logins per second (over the ramp)", "{:.0f}"),
    ("peak_logins_per_s_1s", "logins per second (best 1-s window)", "{}"),
    ("cpu_s_per_1000_logins", "CPU s per 1,000 logins", "{:.3f}"),
    ("peak_rss_mb", "peak RSS (MB)", "{:.1f}"),
    ("rss_kb_per_session", "RSS per established session after the ramp (KB)", "{:.1f}"),
    ("rss_kb_per_session_spread", "  spread over the idle windows", "{:.1f}–{:.1f}"),
    ("rss_kb_per_session_above_baseline", "  the same, above the idle process (KB)", "{:.1f}"),
    ("kernel_kb_per_session", "kernel memory per session, both ends (KB)", "{:.1f}"),
    ("memory_kb_per_session", "RSS and kernel memory per session (KB)", "{:.1f}"),
    ("idle_cpu_us_per_session_s", "CPU per idle session (µs per s)", "{:.2f}"),
    ("idle_cpu_us_per_session_s_spread", "  spread over the idle windows", "{:.2f}–{:.2f}"),
    ("round_presences", "presences in the measured round", "{}"),
    ("round_cpu_net_s", "CPU of one presence round, less idle (s)", "{:.3f}"),
    ("round_cpu_us_per_presence", "CPU per presence (µs)", "{:.1f}"),
    ("round_cpu_us_per_presence_spread", "  spread over the measured rounds", "{:.1f}–{:.1f}"),
    ("sink_cpu_us_per_presence", "  the sink's CPU per presence (µs)", "{:.1f}"),
    ("softirq_cpu_us_per_presence", "  ksoftirqd's CPU per presence, on this run's CPUs (µs)",
     "{:.1f}"),
    ("round_wall_s", "wall time of one presence round (s)", "{:.3f}"),
    ("acks.p50_ms", "ack delay p50 (ms)", "{:.1f}"),
    ("acks.p99_ms", "ack delay p99 (ms)", "{:.1f}"),
    ("cpu_ms_per_user_login_plus_minute", "CPU per user, login + 1 min (ms)", "{:.2f}"),
    ("ratio_cpu_vs_reference", "  vs Tsung reference 40 ms", "{:.3f}×"),
    ("ratio_rss_vs_reference", "RSS per session vs Tsung reference 150 KB", "{:.3f}×"),
    ("server_cpu_s_ramp", "server CPU during the ramp (s)", "{:.2f}"),
    ("traffic_log_mb", "traffic log written (MB)", "{:.1f}"),
]


# The figures that are set against the floor's: (key, label, format of the two values,
# target of the ratio).
FLOOR_ROWS = [
    ("cpu_s_per_1000_logins", "CPU per login (ms)", "{:.3f}", "≤ 1.5×"),
    ("round_cpu_us_per_presence", "CPU per presence (µs)", "{:.1f}", "≤ 1.3×"),
    ("idle_cpu_us_per_session_s", "CPU per idle session (µs per s)", "{:.2f}", "≤ 1.3×"),
    ("rss_kb_per_session", "RSS per session (KB)", "{:.1f}", "≤ 1.5×, ≤ 15 KB"),
    ("rss_kb_per_session_above_baseline", "RSS per session above the idle process (KB)",
     "{:.1f}", ""),
    ("kernel_kb_per_session", "kernel memory per session, both ends (KB)", "{:.1f}", ""),
    ("memory_kb_per_session", "RSS and kernel memory per session (KB)", "{:.1f}", ""),
    ("sink_cpu_us_per_presence", "the sink's CPU per presence (µs)", "{:.1f}", ""),
    ("softirq_cpu_us_per_presence", "ksoftirqd's CPU per presence (µs)", "{:.1f}", ""),
]


def against_floor(result, floor):
    """Each figure of `result` over the floor's, where both were measured; with a spread on
    either side, the ratio's range too (the lowest figure over the floor's highest, to the
    highest over its lowest), under "spread"."""
    ratios, spreads = {}, {}
    for key, *_ in FLOOR_ROWS:
        a, b = lookup(result, key), lookup(floor, key)
        if a is not None and b:
            ratios[key] = round(a / b, 3)
            lo_a, hi_a = result.get(key + "_spread", [a, a])
            lo_b, hi_b = floor.get(key + "_spread", [b, b])
            if (lo_a, hi_a, lo_b, hi_b) != (a, a, b, b) and lo_b > 0:
                spreads[key] = [round(lo_a / hi_b, 3), round(hi_a / lo_b, 3)]
    if spreads:
        ratios["spread"] = spreads
    return ratios


def with_spread(fmt, value, spread):
    """A figure as the report shows it: the value, and its range in brackets if there is one."""
    text = fmt.format(value)
    return text if not spread else text + " (" + "–".join(fmt.format(v) for v in spread) + ")"


def floor_markdown(results, floor):
    """The table of each figure beside its floor, one pair of columns per variant."""
    variants = [r for r in results if r is not floor]
    lines = ["| figure | floor | " + " | ".join(f"{r['variant']} | ratio" for r in variants) +
             " | target |",
             "|---|---:|" + "---:|---:|" * len(variants) + "---:|"]
    for key, label, fmt, target in FLOOR_ROWS:
        b = lookup(floor, key)
        cells = ["–" if b is None else with_spread(fmt, b, floor.get(key + "_spread"))]
        for r in variants:
            a = lookup(r, key)
            ratio = r.get("vs_floor", {}).get(key)
            spread = r.get("vs_floor", {}).get("spread", {}).get(key)
            cells += ["–" if a is None else with_spread(fmt, a, r.get(key + "_spread")),
                      "–" if ratio is None else with_spread("{:.2f}×", ratio, spread)]
        if all(c == "–" for c in cells):
            continue
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {target or '–'} |")
    return lines


def tsung_markdown(dirs):
    """The ratios to Tsung from bench/tsung.py's reports (each its own run of both tools and
    of the floor against one server): fleetload's and the floor's CPU and RSS per session
    over Tsung's."""
    lines = ["", "Beside Tsung (`bench/tsung.py`, both tools and the floor against one private "
             "server in one run of their own; each figure over Tsung's):", "",
             "| server | N | CPU per session: fleetload / Tsung | ratio | floor | ratio "
             "| RSS per session: fleetload / Tsung | ratio | floor | ratio |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for d in dirs:
        with open(os.path.join(d, "report.json")) as f:
            report = json.load(f)
        server = report.get("server", "prosody")
        rows = [(f"{int(n):,}", r) for n, r in sorted(report["results"].items(),
                                                      key=lambda kv: int(kv[0]))]
        if report.get("marginal"):
            rows.append(("per added session", report["marginal"]))
        for label, r in rows:
            cells = []
            for key, unit in (("cpu_ms_per_session", "ms"), ("rss_kb_per_session", "KB")):
                t = r["tsung"].get(key)
                for tool in ("fleetload", "floor"):
                    a = r.get(tool, {}).get(key)
                    shown = f"{a} / {t} {unit}" if tool == "fleetload" else f"{a} {unit}"
                    cells += [shown if a is not None and t is not None else "–",
                              f"{a / t:.2f}×" if a is not None and t else "–"]
            lines.append(f"| {server} | {label} | " + " | ".join(cells) + " |")
    return lines


def lookup(m, key):
    for part in key.split("."):
        if not isinstance(m, dict) or part not in m:
            return None
        m = m[part]
    return m


def markdown(results, args, plot_name):
    lines = [f"# fleetload benchmark: {args.units} units against "
             f"{'the sink server' if args.server == 'sink' else 'Prosody'}"
             f"{' (quick)' if args.quick else ''}", "",
             f"{len(os.sched_getaffinity(0))} CPUs; sink server threads: {args.sink_threads}; "
             f"messages sent by the sink: {args.messages} "
             f"({f'{args.message_rate:g} per second' if args.message_rate else 'all at once'});"
             " PRESENCE_STATUS_DELAY=1, "
             "COMMAND_REPLY_DELAY=1 (every reply delay is 0); "
             f"I/O threads of the tool (IO_THREADS) and of the floor's client: {args.threads}; "
             f"per variant {args.rounds} measured presence round{'s' * (args.rounds > 1)} and "
             f"idle window{'s' * (args.rounds > 1)} of {IDLE_WINDOW:g} s, each figure the "
             "median, its range in brackets.", ""]
    lines.append("| measure | " + " | ".join(r["variant"] for r in results) + " |")
    lines.append("|---|" + "---:|" * len(results))
    for key, label, fmt in ROWS:
        cells = []
        for r in results:
            v = lookup(r, key)
            cells.append("–" if v is None else fmt.format(*v) if isinstance(v, list)
                         else fmt.format(v))
        if all(c == "–" for c in cells):
            continue
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    floor = next((r for r in results if r.get("stdout") == "floor"), None)
    if floor:
        alongside = not (args.floor_after or args.quick)
        lines += ["", "Each figure beside its floor: the same number of bare TLS connections "
                  "(TCP connect and a verified TLS 1.3 handshake with GnuTLS, no XMPP) to a "
                  "sink of the same threads, with one record of the presence's size per round "
                  "and one keepalive-sized record per connection every 30 s, "
                  f"{'alongside the last variant' if alongside else 'after the variants'}. "
                  "Kernel memory: the slab objects of this run's sockets (TCP socket, inode, "
                  "file, dentry, epoll entry) and their buffers (`ss -tm`), both ends of each "
                  "loopback connection, at the end of the last idle window.", ""]
        lines += floor_markdown(results, floor)
    if args.tsung:
        lines += tsung_markdown(args.tsung)
    lines.append("")
    lines.append("Reference figures (Tsung 1.7, measured earlier on this kind of machine against "
                 "Prosody at 5,000 users, not by this run): about 40 ms of CPU per simulated user "
                 "for login plus a minute of idle presences, about 150 KB of RSS per session. "
                 "A ratio below 1 means fleetload uses less.")
    lines.append("")
    for r in results:
        extra = []
        for k in ("timeline_source", "ramp_source", "round_wall_source", "cpu_ms_per_user_source"):
            if r.get(k):
                extra.append(f"{k.replace('_', ' ')}: {r[k]}")
        if r.get("idle_windows"):
            extra.append("idle windows: " + ", ".join("{}–{} s".format(*w["window_s"])
                                                      for w in r["idle_windows"]))
        if r.get("rounds"):
            extra.append("measured rounds at " + ", ".join(
                f"{x['start_s']:.1f}" + (f" ({x['idle_reference']})" if "idle_reference" in x
                                         else "") for x in r["rounds"]) + " s")
        if r.get("acks"):
            a = r["acks"]
            extra.append(f"acks: {a['received']} of {a['sent']} (p90 {a['p90_ms']} ms, "
                         f"max {a['max_ms']} ms)")
        extra.append(f"run: {r.get('stop')}, {r.get('duration_s')} s")
        extra += r.get("notes", [])
        lines.append(f"- {r['variant']}: " + "; ".join(extra))
    if plot_name:
        lines += ["", f"![sessions established over time]({plot_name})"]
    return "\n".join(lines) + "\n"


SUMMARY_COLUMNS = [
    ("units", "units", "{:,}"),
    ("server", "server", "{}"),
    ("stdout", "stdout", "{}"),
    ("sessions", "sessions", "{:,}"),
    ("logins_per_s", "logins/s", "{:,.0f}"),
    ("cpu_s_per_1000_logins", "CPU s /1k logins", "{:.2f}"),
    ("peak_rss_mb", "peak RSS MB", "{:.0f}"),
    ("rss_kb_per_session", "RSS KB /session", "{:.1f}"),
    ("idle_cpu_us_per_session_s", "idle CPU µs /session/s", "{:.2f}"),
    ("round_cpu_net_s", "round CPU s", "{:.3f}"),
    ("round_wall_s", "round wall s", "{:.3f}"),
    ("acks.p50_ms", "ack p50 ms", "{:.1f}"),
    ("acks.p99_ms", "ack p99 ms", "{:.1f}"),
    ("cpu_ms_per_user_login_plus_minute", "CPU ms /user (login+1 min)", "{:.2f}"),
    ("ratio_cpu_vs_reference", "CPU vs ref.", "{:.3f}×"),
    ("ratio_rss_vs_reference", "RSS vs ref.", "{:.2f}×"),
]


def summary(dirs):
    """One markdown table over the report.json files of several runs."""
    lines = ["| " + " | ".join(c[1] for c in SUMMARY_COLUMNS) + " |",
             "|" + "---|" * 3 + "---:|" * (len(SUMMARY_COLUMNS) - 3)]
    for d in dirs:
        with open(os.path.join(d, "report.json")) as f:
            report = json.load(f)
        for r in report["results"]:
            row = dict(r, stdout="file" if r["stdout"] == "file" else "/dev/null")
            cells = []
            for key, _, fmt in SUMMARY_COLUMNS:
                v = lookup(row, key)
                cells.append("–" if v is None else fmt.format(v))
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def plot(runs, out_dir, units):
    if not shutil.which("gnuplot"):
        log("gnuplot not found (apt-get install -y gnuplot-nox): no plot")
        return None
    series = []
    for i, run in enumerate(runs):
        if not getattr(run, "timeline", None):
            continue
        path = os.path.join(run.dir, "established.dat")
        with open(path, "w") as f:
            for t, c in run.timeline:
                f.write(f"{t:.3f} {c}\n")
        series.append((path, run.label))
    if not series:
        return None
    png = os.path.join(out_dir, "sessions.png")
    xmax = max(run.timeline[-1][0] for run in runs if getattr(run, "timeline", None))
    script = [
        "set terminal pngcairo size 900,500" if has_pngcairo() else "set terminal png size 900,500",
        f"set output '{png}'",
        f"set title 'fleetload: sessions established, {units} units'",
        "set xlabel 'seconds since start'", "set ylabel 'sessions'", "set grid",
        "set key bottom right", f"set xrange [0:{xmax:.1f}]", f"set yrange [0:{units * 1.05:.0f}]",
        "plot " + ", ".join(f"'{p}' using 1:2 with lines lw 2 title '{label}'"
                            for p, label in series),
    ]
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    return png


def has_pngcairo():
    try:
        out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
        return "pngcairo" in out.stdout + out.stderr
    except OSError:
        return False


# ---------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--units", type=int, default=1000)
    parser.add_argument("--server", choices=("sink", "prosody"), default="sink")
    parser.add_argument("--messages", type=int, default=None,
                        help="messages the sink sends after the measured round "
                             "(default: min(units, 1000); 0: none; sink only)")
    parser.add_argument("--message-rate", type=float, default=500,
                        help="messages per second the sink sends, one after the other "
                             "(0: all at once, a burst)")
    parser.add_argument("--out", type=absolute, default=None,
                        help="report folder (default BUILD_DIR/bench-out/N-server)")
    parser.add_argument("--stdout", choices=("file", "null", "both"), default="both",
                        help="where the tool's standard output goes")
    parser.add_argument("--quick", action="store_true",
                        help="measure the first round after the ramp (about 35 s per variant)")
    add_build_options(parser)
    parser.add_argument("--port-base", type=int, default=17600)
    parser.add_argument("--sink-threads", type=int, default=4)
    parser.add_argument("--no-floor", action="store_true",
                        help="skip the floor run (bare TLS connections; sink only)")
    parser.add_argument("--tsung", nargs="+", metavar="DIR", default=[], type=absolute,
                        help="bench/tsung.py report folders whose ratios to Tsung the report "
                             "shows beside the floors")
    parser.add_argument("--threads", "--floor-threads", type=int, default=None,
                        help="the tool's I/O threads (IO_THREADS) and the floor's client's "
                             "threads (default: the CPUs this run may use, at most 16)")
    parser.add_argument("--floor-after", action="store_true",
                        help="run the floor after the tool's variants, not alongside the last "
                             "(always so with --quick)")
    parser.add_argument("--rounds", type=int, default=None,
                        help="presence rounds and idle windows measured per variant, a minute "
                             "apart (default 3; 1 with --quick)")
    parser.add_argument("--timeout", type=float, default=0,
                        help="time bound of one variant in seconds (default 75 quick, 300)")
    parser.add_argument("--summary", nargs="+", metavar="DIR",
                        help="print one table over the reports in these folders, run nothing")
    args = parser.parse_args()
    if args.summary:
        print(summary(args.summary), end="")
        return 0
    if args.units < 1:
        parser.error("--units must be at least 1")
    if args.rounds is None:
        args.rounds = 1 if args.quick else 3
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.threads is None:
        args.threads = min(16, len(os.sched_getaffinity(0)))
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    for d in args.tsung:
        if not os.path.exists(os.path.join(d, "report.json")):
            parser.error(f"--tsung: no report.json in {d}")
    if args.messages is None:
        args.messages = min(args.units, 1000) if args.server == "sink" else 0
    if args.server == "prosody" and args.messages:
        log("messages are sent by the sink server only; none with Prosody")
        args.messages = 0
    build_dir = args.build_dir
    out_dir = args.out or os.path.join(
        build_dir, "bench-out", f"{args.units}-{args.server}{'-quick' if args.quick else ''}")
    os.makedirs(out_dir, exist_ok=True)

    children = Children()

    stop_on(signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    return guarded(children, lambda: measure(args, children, build_dir, out_dir))


def measure(args, children, build_dir, out_dir):
    """Every variant of the run, its report written; 0 when every one completed."""
    if not args.no_build:
        build(build_dir)
    tools = {"fleetload": os.path.join(build_dir, "fleetload"),
             "sink": os.path.join(build_dir, "bench", "sink_server"),
             "floor": os.path.join(build_dir, "bench", "floor_client")}
    with_floor = args.server == "sink" and not args.no_floor
    for name in ("fleetload", "sink") + (("floor",) if with_floor else ()):
        if not os.access(tools[name], os.X_OK):
            raise RuntimeError(f"{tools[name]} is missing: build it or drop --no-build")
    limit = raise_file_limit()
    if args.units + 100 > limit:
        log(f"warning: {args.units} units but only {limit} open files per process")
    if args.server == "sink":
        ca, ca_dir, cert, key = make_certificates(os.path.join(out_dir, "certs"))
        tools.update(ca=ca, ca_dir=ca_dir, cert=cert, key=key)

    base_rss, _ = baseline(tools, out_dir, children)
    log(f"fleetload with no units: {base_rss / 1024:.1f} MB RSS")
    modes = ["file", "null"] if args.stdout == "both" else [args.stdout]
    runs, results = [], []
    floor = None
    # A quick run's idle window follows its round at once: the floor comes after the tool.
    floor_after = args.floor_after or args.quick
    if with_floor:
        floor_rss = floor_baseline(tools, out_dir, children)
        d = os.path.join(out_dir, "floor")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        n_ports = max(1, math.ceil(args.units / UNITS_PER_ADDRESS))
        floor = FloorRun(args, children, d, tools, args.port_base + n_ports)
        floor.label = "floor: bare TLS connections"
    for i, mode in enumerate(modes):
        d = os.path.join(out_dir, f"stdout-{mode}")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        log(f"{args.units} units against {args.server}, stdout to "
            f"{'a file' if mode == 'file' else '/dev/null'}")
        run = Run(args, children, d, mode, tools)
        run.label = f"stdout to {'a file' if mode == 'file' else '/dev/null'}"
        if floor and not floor_after and i == len(modes) - 1:
            run.companion = floor
        try:
            run.execute()
        finally:
            children.end_all()
        runs.append(run)
        results.append(analyse(run, base_rss))
    if floor:
        if floor_after:
            log(f"the floor: {args.units} bare TLS connections to a sink of their own")
            try:
                floor.execute()
            finally:
                children.end_all()
        runs.append(floor)
        if floor.t0 is None:
            floor.stop_reason = "not started"
        floor_result = analyse(floor, floor_rss)
        for r in results:
            r["vs_floor"] = against_floor(r, floor_result)
        results.append(floor_result)
        floor = floor_result

    png = plot(runs, out_dir, args.units)
    report = {"units": args.units, "server": args.server, "quick": args.quick,
              "messages": args.messages, "message_rate": args.message_rate,
              "sink_threads": args.sink_threads, "threads": args.threads,
              "rounds": args.rounds, "idle_window_s": IDLE_WINDOW,
              "cpus": len(os.sched_getaffinity(0)), "baseline_rss_kb": base_rss,
              "reference": {"tool": "Tsung 1.7", "users": 5000, "server": "Prosody",
                            "cpu_ms_per_user_login_plus_minute": REFERENCE_CPU_MS_PER_USER,
                            "rss_kb_per_session": REFERENCE_RSS_KB_PER_SESSION,
                            "note": "reference figures measured earlier, not by this run"},
              "results": results,
              "floor": {"client": "floor_client (GnuTLS)", "threads": args.threads,
                        "alongside": not (args.floor_after or args.quick),
                        "presence_bytes": presence_bytes(args.units)} if floor else None}
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=2)
    text = markdown(results, args, os.path.basename(png) if png else None)
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write(text)
    print(text)
    log(f"report: {os.path.join(out_dir, 'report.md')}")

    problems = [r["variant"] + ": " + str(r.get("stop")) for r in results
                if r.get("stop") != "completed"]
    problems += [r["variant"] + ": no session established" for r in results
                 if not r.get("sessions")]
    if problems:
        log("incomplete: " + "; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
