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

Both run for the same time (--duration, 70 s by default) and are then killed, so that
neither's ending of its sessions is measured. Each process's CPU time and
resident memory are sampled every 100 ms (Tsung: its whole process tree). The report gives
per tool and size: CPU per session (all CPU of the run over N), the resident memory in the
idle part of the run, and between two sizes the marginal figures (slopes, so that neither
process's own start-up counts): CPU and RSS per added session; then fleetload's share of
Tsung's figures.

Tsung runs with its web interface off (-n), its Erlang node named after 127.0.0.1, its
distribution listening on loopback only (inet_dist_use_interface) on ports of this run's
own, and an epmd of its own bound to 127.0.0.1 on a port of this run's own, which is ended
with everything else when the run ends.

With --server ejabberd the server is a private ejabberd from Debian's package instead
(scripts/ejabberd.sh: loopback only, no port mapper, unitN's password checked by a small
external authentication program), where logins run in parallel on all cores.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from xml.sax.saxutils import quoteattr

from lib import (PASSWORD, REPO, Children, absolute, add_build_options, build, cpu_seconds,
                 guarded, log, raise_file_limit, rss_kb, status_presence, stop_on)

SAMPLE_INTERVAL = 0.1
PRESENCE_DELAY = 2  # seconds from Tsung's initial presence to its status presence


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


def run_tsung(args, children, d, units, port):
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
        sample_until(proc, sampler, time.monotonic() + args.duration)
        if proc.poll() is not None:
            log(f"  Tsung ended early, with status {proc.returncode}")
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


def report(results, args):
    sizes = sorted(results)
    server = {"prosody": "Prosody", "ejabberd": "ejabberd"}[args.server]
    lines = [f"# fleetload and Tsung against one private {server} ({args.duration:g} s each)", "",
             f"{len(os.sched_getaffinity(0))} CPUs. Scenario: STARTTLS, SASL PLAIN, bind, "
             "initial presence, one presence with the 777-byte status, idle; Tsung's users "
             "arrive within one second, fleetload's units all start at once.", "",
             "| N | Tsung CPU per session (ms) | fleetload (ms) | ratio | Tsung RSS per "
             "session (KB) | fleetload (KB) | ratio |", "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        t, f = results[n]["tsung"], results[n]["fleetload"]
        lines.append(f"| {n:,} | {t['cpu_ms_per_session']} | {f['cpu_ms_per_session']} | "
                     f"{ratio(f['cpu_ms_per_session'], t['cpu_ms_per_session'])} | "
                     f"{t.get('rss_kb_per_session')} | {f.get('rss_kb_per_session')} | "
                     f"{ratio(f.get('rss_kb_per_session'), t.get('rss_kb_per_session'))} |")
    marginal = {}
    if len(sizes) >= 2:
        for tool in ("tsung", "fleetload"):
            rows = [results[n][tool] for n in (sizes[0], sizes[-1])]
            marginal[tool] = {"cpu_ms_per_session": slope(rows, "cpu_s", 1000),
                              "rss_kb_per_session": slope(rows, "idle_rss_kb", 1)}
        t, f = marginal["tsung"], marginal["fleetload"]
        lines += ["", f"Between {sizes[0]:,} and {sizes[-1]:,} sessions (slopes):", "",
                  "| per added session | Tsung | fleetload | ratio |", "|---|---:|---:|---:|",
                  f"| CPU (ms) | {t['cpu_ms_per_session']} | {f['cpu_ms_per_session']} | "
                  f"{ratio(f['cpu_ms_per_session'], t['cpu_ms_per_session'])} |",
                  f"| RSS (KB) | {t['rss_kb_per_session']} | {f['rss_kb_per_session']} | "
                  f"{ratio(f['rss_kb_per_session'], t['rss_kb_per_session'])} |"]
    lines += [""]
    for n in sizes:
        t, f = results[n]["tsung"], results[n]["fleetload"]
        lines.append(f"- {n:,}: Tsung's counters {t['tsung']}; fleetload logged "
                     f"{f['status_presences']} status presences")
    w0, w1 = idle_window(args.duration)
    lines += ["", f"CPU: all of each process's CPU time in the run (Tsung: its whole process tree). RSS: the median of the "
              f"samples from {w0:.0f} s to {w1:.0f} s, when every session is idle."]
    return "\n".join(lines) + "\n", marginal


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
                             "Tsung's epmd and distribution use base+10..+18")
    add_build_options(parser)
    parser.add_argument("--out", type=absolute, default=None,
                        help="report folder (default BUILD_DIR/bench-out/tsung)")
    args = parser.parse_args()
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
    """Both tools at every size, the report written; 0 when every run is complete."""
    if not args.no_build:
        build(build_dir)
    tools = {"fleetload": os.path.join(build_dir, "fleetload")}
    if not os.access(tools["fleetload"], os.X_OK):
        raise RuntimeError(f"{tools['fleetload']} is missing: build it or drop --no-build")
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
        finally:
            children.end_all()
        results[n] = {"tsung": t, "fleetload": f}
    text, marginal = report(results, args)
    with open(os.path.join(args.out_dir, "report.json"), "w") as fh:
        json.dump({"server": args.server, "duration_s": args.duration, "sizes": sizes,
                   "results": {str(k): v for k, v in results.items()},
                   "marginal": marginal}, fh, indent=2)
    with open(os.path.join(args.out_dir, "report.md"), "w") as fh:
        fh.write(text)
    print(text)
    complete = all(r["fleetload"]["status_presences"] > 0 and
                   r["tsung"]["tsung"].get("most_connected") for r in results.values())
    short = [n for n, r in results.items() if r["tsung"]["tsung"].get("users_count") != n]
    left = epmd_pids(args.port_base + 10)
    if not complete:
        log("incomplete: a tool established no session or sent no status presence")
    elif short:
        log(f"incomplete: Tsung started fewer users than asked at {short}")
    elif left:
        log(f"Tsung's epmd is still running: pids {left}")
    else:
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
