#!/usr/bin/python3
"""fleetload side by side with Tsung, against one private Prosody (or ejabberd).

For each size N (default 1,000 and 5,000) this starts a private Prosody on loopback with
accounts unit0..unitN (unit i's password is "secret" followed by i, as Tsung builds its
passwords), then runs, one after the other and against that same server:

  Tsung     N users arriving within one second; each connects, negotiates STARTTLS,
            logs in with SASL PLAIN, binds, sends its initial presence, two seconds later a
            presence with the 777-byte status that fleetload sends, and then stays idle;
  fleetload N units with PRESENCE_STATUS_DELAY=1: every unit logs in at once, sends its
            initial presence, and the status presence in the presence rounds (about 2 s
            after the start and a minute later).

  floor     N bare TLS connections from bench/floor_client (TCP connect and a TLS 1.3
            handshake verified by chain and name, no XMPP) to a sink server with the XMPP
            server's own certificate, on fleetload's timeline: a presence-sized record to
            each at about 2 s and a minute later, a keepalive-sized one every 30 s. What no
            client that logs in over TLS can avoid (--no-floor leaves it out).

All run for the same time (--duration, 70 s by default) and are then killed, so that
none's ending of its sessions is measured. Each process's CPU time and
resident memory are sampled every 100 ms (Tsung: its whole process tree). The report gives
per tool and size: CPU per session (all CPU of the run over N), the resident memory in the
idle part of the run and its peak, and between two sizes the marginal figures (slopes, so
that no process's own start-up counts): CPU and RSS per added session; then fleetload's and
the floor's shares of Tsung's figures, and the floor's CPU per login (its ramp alone).

Tsung runs with its web interface off (-n), its Erlang node named after 127.0.0.1, its
distribution listening on loopback only (inet_dist_use_interface) on ports of this run's
own, and an epmd of its own bound to 127.0.0.1 on a port of this run's own, which is ended
with everything else when the run ends.

With --server ejabberd the server is a private ejabberd from Debian's package instead
(scripts/ejabberd.sh: loopback only, no port mapper, unitN's password checked by a small
external authentication program), where logins run in parallel on all cores.
"""

import argparse
import ctypes
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time
from xml.sax.saxutils import quoteattr

from lib import (PASSWORD, REPO, UNITS_PER_ADDRESS, Children, JsonLines, absolute,
                 add_build_options, build, cpu_seconds, floor_argv, guarded, log,
                 raise_file_limit, rss_kb, status_presence, stop_on)

SAMPLE_INTERVAL = 0.1
PRESENCE_DELAY = 2  # seconds from Tsung's initial presence to its status presence
FLOOR_PORT = 20  # the floor's sink listens at the port base + 20 and up
OWN_NETWORK = "FLEET_BENCH_OWN_NETWORK"  # set in the copy of this script that --own-network runs


def tsung_scenario(path, units, port, idle):
    """Tsung's XML scenario: N users within a second, login, presences, then idle for longer
    than the run lasts. The phase ends once N users have arrived; its 30 s are there only
    so that a Tsung that falls behind its arrival rate still starts all N."""
    presence = quoteattr(status_presence())
    text = f"""<?xml version="1.0"?>
<!DOCTYPE tsung SYSTEM "/usr/share/tsung/tsung-1.0.dtd">
<tsung loglevel="warning" dumptraffic="false" version="1.0">
  <clients>
    <client host="localhost" use_controller_vm="true" maxusers="{units + 10}"/>
  </clients>
  <servers>
    <server host="127.0.0.1" port="{port}" type="tcp"/>
  </servers>
  <load>
    <arrivalphase phase="1" duration="30" unit="second">
      <users maxnumber="{units}" arrivalrate="{units * 2}" unit="second"/>
    </arrivalphase>
  </load>
  <options>
    <option type="ts_jabber" name="global_number" value="{units}"/>
    <option type="ts_jabber" name="userid_max" value="{units}"/>
    <option type="ts_jabber" name="domain" value="localhost"/>
    <option type="ts_jabber" name="username" value="unit"/>
    <option type="ts_jabber" name="passwd" value="{PASSWORD}"/>
  </options>
  <sessions>
    <session probability="100" name="unit" bidi="true" type="ts_jabber">
      <request><jabber type="connect" ack="local"/></request>
      <request><jabber type="starttls" ack="bidi_ack"/></request>
      <request><jabber type="connect" ack="local"/></request>
      <request><jabber type="auth_sasl" ack="local"/></request>
      <request><jabber type="connect" ack="local"/></request>
      <request><jabber type="auth_sasl_bind" ack="local"/></request>
      <request><jabber type="presence:initial" ack="no_ack"/></request>
      <thinktime value="{PRESENCE_DELAY}" random="false"/>
      <request><jabber type="raw" ack="no_ack" data={presence}/></request>
      <thinktime value="{idle}" random="false"/>
    </session>
  </sessions>
</tsung>
"""
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["xmllint", "--noout", "--dtdvalid", "/usr/share/tsung/tsung-1.0.dtd", path],
                   check=True, stdout=subprocess.DEVNULL)


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                data = f.read()
        except OSError:
            continue
        ppid = int(data[data.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


class Sampler:
    """CPU and RSS of a process tree, every 100 ms; remembers every pid it saw, so that
    whatever the tree started can be ended by pid."""

    def __init__(self, root):
        self.root = root
        self.seen = {root}
        self.samples = []  # (t, cpu_s, rss_kb)
        self.cpu_of_gone = 0.0
        self.last_cpu = {}

    def sample(self, t):
        pids = descendants(self.root)
        self.seen.update(pids)
        now = {}
        rss = 0
        for p in pids:
            c = cpu_seconds(p)
            if c is None:
                continue
            now[p] = c
            rss += rss_kb(p) or 0
        for p, c in self.last_cpu.items():
            if p not in now:
                self.cpu_of_gone += c  # its last reading; a child's own end adds little
        self.last_cpu = now
        self.samples.append((t, self.cpu_of_gone + sum(now.values()), rss))

    def kill_all(self):
        for p in sorted(self.seen, reverse=True):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


def idle_window(duration):
    return 0.6 * duration, 0.85 * duration


def figures(sampler, units, duration, extra):
    s = sampler.samples
    w0, w1 = idle_window(duration)
    rss = sorted(x[2] for x in s if w0 <= x[0] <= w1)
    cpu = s[-1][1] if s else None
    out = {"units": units, "cpu_s": round(cpu, 3) if cpu is not None else None,
           "cpu_ms_per_session": round(cpu / units * 1000, 3) if cpu is not None else None,
           "idle_rss_kb": rss[len(rss) // 2] if rss else None,
           "peak_rss_kb": max((x[2] for x in s), default=None)}
    if out["idle_rss_kb"]:
        out["rss_kb_per_session"] = round(out["idle_rss_kb"] / units, 1)
    if out["peak_rss_kb"]:
        out["peak_rss_kb_per_session"] = round(out["peak_rss_kb"] / units, 1)
    out.update(extra)
    return out


def write_samples(path, samples):
    with open(path, "w") as f:
        f.write("t_s\tcpu_s\trss_kb\n")
        for t, c, r in samples:
            f.write(f"{t:.2f}\t{c:.3f}\t{r}\n")


def sample_until(proc, sampler, deadline):
    t0 = time.monotonic()
    nxt = t0
    while proc.poll() is None and time.monotonic() < deadline:
        now = time.monotonic()
        if now < nxt:
            time.sleep(nxt - now)
        nxt += SAMPLE_INTERVAL
        sampler.sample(time.monotonic() - t0)


def sample_for(proc, sampler, duration, name):
    """Samples for `duration` s, and says so when the process ended before."""
    sample_until(proc, sampler, time.monotonic() + duration)
    if proc.poll() is not None:
        log(f"  {name} ended early, with status {proc.returncode}")


def epmd_pids(port):
    """The epmd daemons started with ERL_EPMD_PORT=port (this run's own)."""
    mark = f"ERL_EPMD_PORT={port}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if f.read().strip() != b"epmd":
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def end_epmd(port, env):
    """Ends the epmd that Tsung's Erlang node started: a daemon, outside Tsung's process
    tree. It refuses to stop while it still lists the node that was just killed, so it is
    asked a few times, and then ended by pid."""
    for _ in range(10):
        subprocess.run(["epmd", "-port", str(port), "-kill"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not epmd_pids(port):
            return
        time.sleep(0.2)
    for pid in epmd_pids(port):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def free_ephemeral_ports():
    """The ports of the box's ephemeral range that no TCP socket holds (connections in
    TIME-WAIT included), and the range's size."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    held = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    port = int(line.split()[1].rsplit(":", 1)[1], 16)
                    if low <= port <= high:
                        held.add(port)
        except OSError:
            pass
    size = high - low + 1
    return size - len(held), size


def wait_for_ports(units, limit=90.0):
    """Tsung's connections take ports that no other socket of the box holds, so that the
    connections that other work on the box left in TIME-WAIT can make its users fail to
    connect: waits (at most `limit` s, for those to expire) until the range has room for
    `units` and a margin."""
    need = units + units // 5 + 1000
    free, size = free_ephemeral_ports()
    if free >= need or need > size:
        return
    log(f"  waiting for ephemeral ports: {free:,} of {size:,} free, {need:,} wanted")
    end = time.monotonic() + limit
    while free < need and time.monotonic() < end:
        time.sleep(2.0)
        free, _ = free_ephemeral_ports()
    if free < need:
        log(f"  going on with {free:,} ephemeral ports free")


def run_tsung(args, children, d, units, port):
    wait_for_ports(units)
    scenario = os.path.join(d, "tsung.xml")
    # The sessions stay idle past the measured time: the run ends there.
    idle = round(args.duration + 60)
    tsung_scenario(scenario, units, port, idle)
    logs = os.path.join(d, "tsung-log")
    os.makedirs(logs, exist_ok=True)
    epmd_port = args.port_base + 10
    dist_min, dist_max = args.port_base + 11, args.port_base + 18
    env = dict(os.environ, ERL_EPMD_ADDRESS="127.0.0.1", ERL_EPMD_PORT=str(epmd_port),
               ERL_FLAGS="-kernel inet_dist_use_interface {127,0,0,1}", HOME=d)
    argv = ["tsung", "-n", "-F", "-I", "127.0.0.1", "-t", str(dist_min), "-T", str(dist_max),
            "-f", scenario, "-l", logs, "start"]
    out = open(os.path.join(d, "tsung.stdout"), "wb")
    proc = children.start(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=env, cwd=d)
    out.close()
    sampler = Sampler(proc.pid)
    try:
        sample_for(proc, sampler, args.duration, "Tsung")
    finally:
        sampler.kill_all()
        proc.wait()
        end_epmd(epmd_port, env)
    write_samples(os.path.join(d, "tsung-samples.tsv"), sampler.samples)
    stats = tsung_stats(logs)
    return figures(sampler, units, args.duration, {"tsung": stats})


def tsung_stats(logs):
    """From Tsung's tsung.log: the most users connected at once, the users started and
    finished, and its error counters."""
    found = {}
    for root, _, files in os.walk(logs):
        if "tsung.log" in files:
            with open(os.path.join(root, "tsung.log")) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[0] == "stats:":
                        name = parts[1]
                        value = int(float(parts[-1]))
                        if name == "connected":
                            found["most_connected"] = max(found.get("most_connected", 0), value)
                        elif name == "users_count" or \
                                name.startswith("error"):
                            found[name] = value
    return found


def settle(pid, limit=30.0):
    """Waits (at most `limit` s) until the process uses under a tenth of a core, so that
    the server's clean-up after one tool does not fall into the next one's run."""
    end = time.monotonic() + limit
    last = cpu_seconds(pid)
    while last is not None and time.monotonic() < end:
        time.sleep(1.0)
        now = cpu_seconds(pid)
        if now is None or now - last < 0.1:
            return
        last = now


def run_fleetload(args, children, d, units, port, tools):
    credentials = os.path.join(d, "credentials.json")
    records = [{"username": f"unit{i}", "password": f"{PASSWORD}{i}", "host": "localhost",
                "port": port, "ping": 30} for i in range(1, units + 1)]
    with open(credentials, "w") as f:
        json.dump(records, f)
    server_dir = server_path(args, units)
    env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="1",
               COMMAND_REPLY_DELAY="1", SSL_CERT_FILE=os.path.join(server_dir, "ca.pem"),
               SSL_CERT_DIR=os.path.join(server_dir, "ca-dir"))
    err_path = os.path.join(d, "fleetload.stderr")
    err = open(err_path, "wb")
    proc = children.start([tools["fleetload"]], stdout=subprocess.DEVNULL, stderr=err,
                          stdin=subprocess.DEVNULL, cwd=d, env=env)
    err.close()
    sampler = Sampler(proc.pid)
    try:
        sample_until(proc, sampler, time.monotonic() + args.duration)
        status = proc.poll()
    finally:
        children.end(proc, signal.SIGKILL)
    write_samples(os.path.join(d, "fleetload-samples.tsv"), sampler.samples)
    with open(err_path, "rb") as f:
        text = f.read()
    extra = {"status_presences": text.count(b"sent online status"), "exited": status}
    return figures(sampler, units, args.duration, extra)


def run_floor(args, children, d, units, tools):
    """floor_client's bare TLS connections to a sink with the XMPP server's certificate,
    sampled like the tools for the same time; its ramp line gives the CPU per login."""
    server_dir = server_path(args, units)
    n_ports = max(1, math.ceil(units / UNITS_PER_ADDRESS))
    ports = [args.port_base + FLOOR_PORT + i for i in range(n_ports)]
    sink_path = os.path.join(d, "floor-sink.jsonl")
    out = open(sink_path, "wb")
    err = open(os.path.join(d, "floor-sink.stderr"), "wb")
    sink = children.start([tools["sink"], "--bare-ports", ",".join(map(str, ports)),
                           "--threads", str(args.floor_threads),
                           "--cert", os.path.join(server_dir, "tls", "server.pem"),
                           "--key", os.path.join(server_dir, "tls", "server.key"),
                           "--messages", "0"],
                          stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    out.close()
    err.close()
    sink_lines = JsonLines(sink_path)
    deadline = time.monotonic() + 10
    while not any(line.get("type") == "listening" for line in sink_lines.poll()):
        if sink.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"the floor's sink did not start; see {d}/floor-sink.stderr")
        time.sleep(0.01)
    lines_path = os.path.join(d, "floor.jsonl")
    out = open(lines_path, "wb")
    err = open(os.path.join(d, "floor.stderr"), "wb")
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(server_dir, "ca.pem"),
               SSL_CERT_DIR=os.path.join(server_dir, "ca-dir"))
    proc = children.start(floor_argv(tools["floor"], ports, units, args.floor_threads),
                          stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
    out.close()
    err.close()
    sampler = Sampler(proc.pid)
    try:
        sample_for(proc, sampler, args.duration, "floor_client")
    finally:
        children.end(proc, signal.SIGTERM)
        children.end(sink, signal.SIGTERM, grace=5)
    write_samples(os.path.join(d, "floor-samples.tsv"), sampler.samples)
    lines = JsonLines(lines_path).poll()
    ready = next((x for x in lines if x.get("type") == "ready"), None)
    ramp = next((x for x in lines if x.get("type") == "ramp"), None)
    extra = {"established": ramp["established"] if ramp else 0,
             "failed": ramp["failed"] if ramp else None}
    if ready and ramp and ramp["established"]:
        extra["cpu_ms_per_login"] = round((ramp["cpu_s"] - ready["cpu_s"]) * 1000 /
                                          ramp["established"], 3)
        extra["ramp_s"] = round((ramp["t_ms"] - ready["t_ms"]) / 1000, 2)
    return figures(sampler, units, args.duration, extra)


def server_path(args, units):
    return os.path.join(args.out_dir, f"{args.server}-{units}")


def start_server(args, children, units, port):
    d = server_path(args, units)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    if args.server == "ejabberd":
        # Every unitN is accepted with its password: no accounts to write.
        children.ejabberd_dirs.append(d)
        subprocess.run([os.path.join(REPO, "scripts", "ejabberd.sh"), "start", d, str(port),
                        PASSWORD], check=True, stdout=subprocess.DEVNULL)
        return
    script = os.path.join(REPO, "scripts", "prosody.sh")
    children.prosody_dirs.append(d)
    subprocess.run([script, "start", d, str(port)], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, PROSODY_LOG_LEVEL="warn"))
    # Tsung draws user ids from 1 up to N; unit0 as well in case it starts from 0.
    subprocess.run([script, "numbered-accounts", d, "localhost", "unit", "0", str(units),
                    PASSWORD], check=True)


def server_pid(args, units):
    out = subprocess.run([os.path.join(REPO, "scripts", f"{args.server}.sh"), "pid",
                          server_path(args, units)], capture_output=True, text=True)
    return int(out.stdout.strip()) if out.returncode == 0 else 0


def ratio(a, b):
    return round(a / b, 3) if a is not None and b else None


def slope(rows, key, scale):
    if len(rows) < 2 or any(r.get(key) is None for r in (rows[0], rows[-1])):
        return None
    lo, hi = rows[0], rows[-1]
    return round((hi[key] - lo[key]) * scale / (hi["units"] - lo["units"]), 3)


TOOLS = ("tsung", "fleetload", "floor")
SERVER_NAMES = {"prosody": "Prosody", "ejabberd": "ejabberd"}
FIGURES = (("CPU per session", "cpu_ms_per_session", "{:,.2f} ms"),
           ("RSS per session, idle", "rss_kb_per_session", "{:,.1f} KB"),
           ("peak RSS per session", "peak_rss_kb_per_session", "{:,.1f} KB"))


def share(a, b):
    r = ratio(a, b)
    return "–" if r is None else f"{r:.2f}"


def marginal_of(results):
    """Per tool, the slopes between the smallest and the largest size."""
    sizes = sorted(results)
    marginal = {}
    if len(sizes) < 2:
        return marginal
    for tool in TOOLS:
        if any(tool not in results[n] for n in (sizes[0], sizes[-1])):
            continue
        ends = [results[n][tool] for n in (sizes[0], sizes[-1])]
        marginal[tool] = {"cpu_ms_per_session": slope(ends, "cpu_s", 1000),
                          "rss_kb_per_session": slope(ends, "idle_rss_kb", 1),
                          "peak_rss_kb_per_session": slope(ends, "peak_rss_kb", 1)}
    return marginal


def table_rows(server, results, marginal):
    """(server, row label, {tool: figures}) for each size, then the slopes."""
    sizes = sorted(results)
    rows = []
    for n in sizes:
        connected = results[n]["tsung"].get("tsung", {}).get("most_connected", 0)
        short = f" (Tsung: {connected:,} connected at once)" if connected < 0.99 * n else ""
        rows.append((server, f"{n:,}{short}", results[n]))
    if marginal:
        rows.append((server, f"per added session, {sizes[0]:,} to {sizes[-1]:,}", marginal))
    return rows


def tables(rows):
    """One table per figure: the three side by side and their ratios; the CPU table adds the
    floor's CPU per login."""
    lines = []
    for title, key, fmt in FIGURES:
        login = key == "cpu_ms_per_session"
        lines += [f"{title}:", "",
                  "| server | N | Tsung | fleetload | floor | fleetload / Tsung | floor / Tsung | "
                  "fleetload / floor |" + (" floor's CPU per login |" if login else ""),
                  "|---|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if login else "")]
        for server, label, r in rows:
            t, f, fl = (r.get(tool, {}).get(key) for tool in TOOLS)
            cells = ["–" if v is None else fmt.format(v) for v in (t, f, fl)]
            cells += [share(f, t), share(fl, t), share(f, fl)]
            if login:
                per_login = r.get("floor", {}).get("cpu_ms_per_login")
                cells.append("–" if per_login is None else f"{per_login:.2f} ms")
            lines.append(f"| {server} | {label} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def report(results, args):
    sizes = sorted(results)
    server = SERVER_NAMES[args.server]
    marginal = marginal_of(results)
    lines = [f"# fleetload, Tsung and the floor against one private {server} "
             f"({args.duration:g} s each)", "",
             f"{len(os.sched_getaffinity(0))} CPUs. Scenario: STARTTLS, SASL PLAIN, bind, "
             "initial presence, one presence with the 777-byte status, idle; Tsung's users "
             "arrive within one second, fleetload's units all start at once. The floor: as "
             "many bare TLS connections (TCP connect and a verified TLS 1.3 handshake, no "
             "XMPP) to a sink with the server's certificate, a presence-sized record at about "
             "2 s and 62 s, a keepalive-sized one every 30 s.", ""]
    lines += tables(table_rows(server, results, marginal))
    for n in sizes:
        t, f, fl = (results[n].get(tool) for tool in TOOLS)
        line = (f"- {n:,}: Tsung's counters {t['tsung']}; fleetload logged "
                f"{f['status_presences']} status presences")
        if fl:
            line += (f"; the floor established {fl['established']:,} ({fl['failed']} failed) "
                     f"in {fl.get('ramp_s')} s, {fl.get('cpu_ms_per_login')} ms CPU per login")
        lines.append(line)
    w0, w1 = idle_window(args.duration)
    lines += ["", f"CPU: all of each process's CPU time in the run (Tsung: its whole process tree). "
              f"Idle RSS: the median of the samples from {w0:.0f} s to {w1:.0f} s, when every "
              "session is idle; peak: the largest sample."]
    return "\n".join(lines) + "\n", marginal


def summary(dirs):
    """The tables over the reports in several folders, one block of rows per report, each
    server's reports numbered as runs in the order given."""
    saved = []
    for d in dirs:
        with open(os.path.join(d, "report.json")) as f:
            saved.append(json.load(f))
    servers = [SERVER_NAMES[s.get("server", "prosody")] for s in saved]
    rows = []
    for i, (report, server) in enumerate(zip(saved, servers)):
        if servers.count(server) > 1:
            server += f", run {servers[:i + 1].count(server)}"
        results = {int(n): r for n, r in report["results"].items()}
        rows += table_rows(server, results, report.get("marginal"))
    return "\n".join(tables(rows))


def rerun_in_own_network():
    """This script again, in a network namespace of its own (unshare --net) whose loopback
    only this run uses; the namespace ends with its last process. SIGTERM and SIGHUP are
    passed on, so that the copy ends what it started, and sent to it should this one die."""
    env = dict(os.environ, **{OWN_NETWORK: "1"})
    pr_set_pdeathsig = 1
    proc = subprocess.Popen(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                             *sys.argv[1:]], env=env,
                            preexec_fn=lambda: ctypes.CDLL(None).prctl(pr_set_pdeathsig,
                                                                       signal.SIGTERM, 0, 0, 0))
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: proc.send_signal(signum))
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the terminal's reaches the copy itself
    return proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="1000,5000",
                        help="comma-separated session counts (default 1000,5000)")
    parser.add_argument("--duration", type=float, default=70.0,
                        help="seconds each tool runs at each size (default 70)")
    parser.add_argument("--server", choices=("prosody", "ejabberd"), default="prosody",
                        help="the XMPP server both tools log in to (default prosody)")
    parser.add_argument("--port-base", type=int, default=17700,
                        help="the server listens here (ejabberd's distribution at base+1); "
                             "Tsung's epmd and distribution use base+10..+18, the floor's "
                             "sink base+20 (and one port more per 25,000 sessions)")
    parser.add_argument("--no-floor", action="store_true",
                        help="leave out the floor run (bare TLS connections)")
    parser.add_argument("--floor-threads", type=int, default=4,
                        help="threads of the floor's client and of its sink (default 4)")
    add_build_options(parser)
    parser.add_argument("--out", type=absolute, default=None,
                        help="report folder (default BUILD_DIR/bench-out/tsung)")
    parser.add_argument("--own-network", action="store_true",
                        help="run in a network namespace of its own, so that the box's other "
                             "sockets hold none of the ephemeral ports that Tsung needs")
    parser.add_argument("--summary", nargs="+", metavar="DIR", type=absolute,
                        help="print the tables over the reports in these folders, run nothing")
    args = parser.parse_args()
    if args.summary:
        print(summary(args.summary), end="")
        return 0
    if args.own_network and not os.environ.get(OWN_NETWORK):
        return rerun_in_own_network()
    if os.environ.get(OWN_NETWORK):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sizes = sorted({int(x) for x in args.sizes.split(",") if x.strip()})
    if not sizes or sizes[0] < 1:
        parser.error("--sizes needs at least one positive count")
    if args.duration < 10:
        parser.error("--duration must be at least 10 s")
    if args.server == "ejabberd" and not os.access("/usr/sbin/ejabberdctl", os.X_OK):
        log("ejabberd is not installed (apt-get install ejabberd)")
        return 1
    if not shutil.which("tsung"):
        log("tsung is not installed (scripts/setup.sh installs it)")
        return 1
    build_dir = args.build_dir
    args.out_dir = args.out or os.path.join(build_dir, "bench-out", "tsung")
    os.makedirs(args.out_dir, exist_ok=True)

    children = Children()

    stop_on(signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    return guarded(children, lambda: measure(args, children, build_dir, sizes))


def measure(args, children, build_dir, sizes):
    """Both tools and the floor at every size, the report written; 0 when every run is
    complete."""
    if not args.no_build:
        build(build_dir)
    tools = {"fleetload": os.path.join(build_dir, "fleetload"),
             "sink": os.path.join(build_dir, "bench", "sink_server"),
             "floor": os.path.join(build_dir, "bench", "floor_client")}
    for name in ("fleetload",) + (() if args.no_floor else ("sink", "floor")):
        if not os.access(tools[name], os.X_OK):
            raise RuntimeError(f"{tools[name]} is missing: build it or drop --no-build")
    limit = raise_file_limit()
    if sizes[-1] + 100 > limit:
        log(f"warning: {sizes[-1]} sessions but only {limit} open files per process")
    results = {}
    port = args.port_base
    for n in sizes:
        d = os.path.join(args.out_dir, str(n))
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        start_server(args, children, n, port)
        try:
            log(f"{n} sessions: Tsung")
            t = run_tsung(args, children, d, n, port)
            log(f"  Tsung: {t['cpu_ms_per_session']} ms CPU and "
                f"{t.get('rss_kb_per_session')} KB per session")
            settle(server_pid(args, n))
            log(f"{n} sessions: fleetload")
            f = run_fleetload(args, children, d, n, port, tools)
            log(f"  fleetload: {f['cpu_ms_per_session']} ms CPU and "
                f"{f.get('rss_kb_per_session')} KB per session")
            results[n] = {"tsung": t, "fleetload": f}
            if not args.no_floor:
                log(f"{n} sessions: the floor")
                fl = run_floor(args, children, d, n, tools)
                log(f"  floor: {fl['cpu_ms_per_session']} ms CPU and "
                    f"{fl.get('rss_kb_per_session')} KB per session, "
                    f"{fl.get('cpu_ms_per_login')} ms per login")
                results[n]["floor"] = fl
        finally:
            children.end_all()
    text, marginal = report(results, args)
    with open(os.path.join(args.out_dir, "report.json"), "w") as fh:
        json.dump({"server": args.server, "duration_s": args.duration, "sizes": sizes,
                   "results": {str(k): v for k, v in results.items()},
                   "marginal": marginal}, fh, indent=2)
    with open(os.path.join(args.out_dir, "report.md"), "w") as fh:
        fh.write(text)
    print(text)
    complete = all(r["fleetload"]["status_presences"] > 0 and
                   r["tsung"]["tsung"].get("most_connected") and
                   r.get("floor", {"established": 1})["established"]
                   for r in results.values())
    short = [n for n, r in results.items() if r["tsung"]["tsung"].get("users_count") != n]
    # A Tsung of which more than a few users failed to connect did less work than the
    # others: no ratio holds.
    unconnected = [n for n, r in results.items()
                   if r["tsung"]["tsung"].get("most_connected", 0) < 0.99 * n]
    left = epmd_pids(args.port_base + 10)
    if not complete:
        log("incomplete: a tool (or the floor) established no session or sent no status "
            "presence")
    elif short:
        log(f"incomplete: Tsung started fewer users than asked at {short}")
    elif unconnected:
        log(f"incomplete: under 99% of Tsung's users were connected at once at "
            f"{unconnected} (see its counters in the report)")
    elif left:
        log(f"Tsung's epmd is still running: pids {left}")
    else:
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
