#!/usr/bin/python3
"""Benchmark of a fleet bigger than one process: N units in S shard processes on this box
(scripts/fleet.sh), against K sink servers on K loopback ports, beside a fleet of one
process, with the same settings and the same definitions.

One fleetload process holds at most about 19,900 sessions (20,000 open files), and so
does one sink process: a fleet of N units needs at least N / 19,000 of each. Sessions
connect from the SOURCE_ADDRESSES given (127.0.0.2-127.0.0.9 by default), each record's
address by its position in the file.

For each fleet it samples every tool process's CPU time and resident memory and the
sinks' session counts every 0.25 s, and reports:
  logins/s         sessions established / time from the start until the last of them
  CPU per login    CPU time of all the tool processes at that moment / sessions
  RSS per session  resident memory of all the tool processes, the median over a quiet
                   window after the ramp (keepalives only) / sessions
  errors           sessions that failed (the sinks' count), tool processes that ended,
                   and program-log lines other than the start-up and presence lines
  memory           the tools', the sinks' and the kernel's (socket slabs and TCP buffer
                   pages, box-wide, against the reading before the start) per session
The traffic log goes to /dev/null, as in the single-process benchmark. Each run is
bounded: the ramp may last at most --ramp-limit seconds (longer when --ramp paces it),
then the quiet window.

The ramp: all at once (--ramp all, the default), or --ramp R sessions a second for the
whole fleet, each shard starting R / S a second (CONNECT_RATE).

Memory: before each fleet starts, its need is predicted as units x (tool + sink + kernel
memory per session) x 1.25 (all at once) or 1.1 (paced) for the ramp's peak, the per-session
figures being those of the one-process fleet measured just before (or, without one, those measured earlier:
PER_SESSION_KB in bench/lib.py); a fleet whose need would leave less than --keep-free GB of the
box's available memory is not started, and a run during which the available memory falls
below it is stopped, each with the reason.

Usage: bench/scale.sh [--units 100000] [--shards 6] [--sinks 6] [--baseline 19000]
                      [--ramp all|R] [--keep-free GB] [--out DIR] [--port-base P]
                      [--build-dir DIR] [--no-build]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

import lib as bench

REPO = bench.REPO
SAMPLE = 0.25
SHARD_PIDS = []  # the runner's shard processes: ended by pid should the runner not end them
KNOWN_LINE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (Shard \d+ of \d+ |Client credentials length |Host |Jid |"
    r"Port |Credential |<[^>]+> sent online status$)")


log = bench.logger("scale")


def start_sinks(children, tools, ports, threads, directory):
    sinks = []
    for i, port in enumerate(ports):
        out = os.path.join(directory, f"sink-{i}.jsonl")
        with open(out, "wb") as o, open(os.path.join(directory, f"sink-{i}.stderr"), "wb") as e:
            proc = children.start([tools["sink"], "--ports", str(port), "--threads", str(threads),
                                   "--cert", tools["cert"], "--key", tools["key"]],
                                  stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        sinks.append({"proc": proc, "lines": bench.JsonLines(out), "tick": None})
    deadline = time.monotonic() + 15
    waiting = list(sinks)
    while waiting and time.monotonic() < deadline:
        for s in list(waiting):
            for line in s["lines"].poll():
                if line.get("type") == "listening":
                    waiting.remove(s)
                    break
            if s["proc"].poll() is not None:
                raise RuntimeError("a sink server ended at start; see " + directory)
        time.sleep(0.01)
    if waiting:
        raise RuntimeError("the sink servers did not start")
    return sinks


def read_sinks(sinks):
    for s in sinks:
        for line in s["lines"].poll():
            if line.get("type") in ("tick", "totals"):
                s["tick"] = line
    ticks = [s["tick"] or {} for s in sinks]
    return sum(t.get("established", 0) for t in ticks), sum(t.get("failed", 0) for t in ticks)


def check_memory(args, units, per_session, source):
    """Raises, with the reason, when the fleet would leave less than --keep-free GB."""
    return bench.check_memory(units, per_session, source, args.ramp, args.keep_free, log)


def fleet_run(args, children, tools, label, units, shards, sinks_count):
    d = os.path.join(args.out, label)
    os.makedirs(d, exist_ok=True)
    ports = [args.port_base + i for i in range(sinks_count)]
    load = round(os.getloadavg()[0], 1)  # the other users of the machine, mostly
    log(f"{label}: {units} units, {shards} shard processes, {sinks_count} sink ports "
        f"{ports[0]}..{ports[-1]}, load {load}")
    kernel_start = bench.kernel_kb()
    sinks = start_sinks(children, tools, ports, args.sink_threads, d)
    credentials = os.path.join(d, "credentials.json")
    bench.write_credentials(credentials, units, ports)
    env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="2",
               COMMAND_REPLY_DELAY="1", SSL_CERT_FILE=tools["ca"], SSL_CERT_DIR=tools["ca_dir"],
               SOURCE_ADDRESSES=args.source_addresses)
    ramp_limit = args.ramp_limit
    if args.ramp != "all":
        env["CONNECT_RATE"] = f"{float(args.ramp) / shards:g}"
        ramp_limit = max(ramp_limit, units / float(args.ramp) * 1.5 + 30)
    out = os.path.join(d, "fleet")
    pids_file = os.path.join(out, "pids")
    if os.path.exists(pids_file):
        os.remove(pids_file)  # an earlier run's
    t0 = time.monotonic()
    runner = children.start([os.path.join(REPO, "scripts", "fleet.sh"), str(shards), "--out", out,
                             "--binary", tools["fleetload"], "--no-traffic-log"],
                            env=env, stdin=subprocess.DEVNULL,
                            stderr=open(os.path.join(d, "runner.stderr"), "wb"))
    pids = []
    while len(pids) < shards and time.monotonic() - t0 < 10:
        try:
            with open(pids_file) as f:
                pids = [int(p) for p in f.read().split()]
        except (OSError, ValueError):
            pass
        time.sleep(0.01)
    SHARD_PIDS.extend(pids)
    if len(pids) != shards:
        raise RuntimeError("the runner did not start its shards; see " + d)

    samples = []
    ramp_end = None
    last_change = (0.0, -1)
    quiet_until = None
    ended = []
    guard = None
    kernel = []
    while True:
        t = time.monotonic() - t0
        cpu = rss = 0.0
        for pid in pids:
            c, r = bench.cpu_seconds(pid), bench.rss_kb(pid)
            if c is None:
                if pid not in ended:
                    ended.append(pid)
                continue
            cpu += c
            rss += r or 0
        established, failed = read_sinks(sinks)
        sink_cpu = sum(bench.cpu_seconds(s["proc"].pid) or 0 for s in sinks)
        sink_rss = sum(bench.rss_kb(s["proc"].pid) or 0 for s in sinks)
        samples.append({"t": t, "cpu": cpu, "rss": rss, "established": established,
                        "failed": failed, "sink_cpu": sink_cpu, "sink_rss": sink_rss})
        if not kernel or t - kernel[-1][0] >= 1.0:
            kernel.append((t, bench.kernel_kb()))
        available = bench.available_kb()
        if available < args.keep_free * 1024 ** 2:
            guard = (f"stopped at {t:.1f} s with {established:,} established: the box's "
                     f"available memory fell to {available / 1024 ** 2:.1f} GB, below the "
                     f"{args.keep_free:g} GB to stay free")
            log(f"{label}: {guard}")
            break
        if established != last_change[1]:
            last_change = (t, established)
        if ramp_end is None:
            stalled = t - last_change[0] > 15
            if established + failed >= units or stalled or t > ramp_limit or ended:
                # The moment the count reached its final value.
                ramp_end = last_change[0]
                quiet_until = t + args.quiet
                log(f"{label}: {established} established, {failed} failed after {ramp_end:.1f} s")
        elif t >= quiet_until or ended:
            break
        time.sleep(max(0.0, SAMPLE - (time.monotonic() - t0 - t)))

    runner.send_signal(signal.SIGTERM)
    try:
        runner.wait(60)
        del SHARD_PIDS[:]  # the runner has waited for every one
    except subprocess.TimeoutExpired:
        runner.kill()
    for s in sinks:
        children.end(s["proc"])

    established = samples[-1]["established"]
    failed = samples[-1]["failed"]
    odd = []
    for i in range(shards):
        with open(os.path.join(out, f"shard-{i}.err"), errors="replace") as f:
            for line in f:
                if not KNOWN_LINE.match(line) and len(odd) < 20:
                    odd.append(f"shard {i}: {line.rstrip()}")
    m = {"label": label, "units": units, "shards": shards, "sink_ports": sinks_count,
         "load_at_start": load,
         "established": established, "failed_sessions": failed,
         "ended_processes": len(ended), "other_log_lines": odd, "ramp": args.ramp,
         "stopped_by_memory_guard": guard}
    if established and ramp_end:
        cpu_ramp = bench.interpolate(samples, ramp_end, "cpu")
        q0 = ramp_end + 3.0
        quiet = sorted(s["rss"] for s in samples if s["t"] >= q0)
        rss_quiet = quiet[len(quiet) // 2] if quiet else samples[-1]["rss"]
        sink_quiet = sorted(s["sink_rss"] for s in samples if s["t"] >= q0)
        sink_rss = sink_quiet[len(sink_quiet) // 2] if sink_quiet else samples[-1]["sink_rss"]
        grown = sorted(kb for t, kb in kernel if t >= q0 and kb is not None)
        if grown and kernel_start is not None and established >= bench.KERNEL_MIN_SESSIONS:
            m["kernel_kb_per_session"] = round(
                (grown[len(grown) // 2] - kernel_start) / established, 2)
        m["sink_rss_kb_per_session"] = round(sink_rss / established, 2)
        m.update({
            "ramp_s": round(ramp_end, 2),
            "logins_per_s": round(established / ramp_end, 1),
            "cpu_s_ramp": round(cpu_ramp, 2),
            "cpu_ms_per_login": round(cpu_ramp / established * 1000, 3),
            "sink_cpu_ms_per_login": round(bench.interpolate(samples, ramp_end, "sink_cpu") / established
                                           * 1000, 3),
            "rss_mb_total": round(rss_quiet / 1024, 1),
            "rss_kb_per_session": round(rss_quiet / established, 2),
            "peak_rss_mb_total": round(max(s["rss"] for s in samples) / 1024, 1),
            "quiet_window_s": [round(q0, 1), round(samples[-1]["t"], 1)],
        })
    with open(os.path.join(d, "samples.json"), "w") as f:
        json.dump(samples, f)
    return m


def report(results, args):
    rows = [("units", "{:,}"), ("shards", "{}"), ("sink_ports", "{}"), ("established", "{:,}"),
            ("failed_sessions", "{}"), ("ended_processes", "{}"), ("ramp_s", "{:.1f}"),
            ("load_at_start", "{}"), ("logins_per_s", "{:,.0f}"), ("cpu_ms_per_login", "{:.2f}"),
            ("sink_cpu_ms_per_login", "{:.2f}"),
            ("rss_kb_per_session", "{:.1f}"), ("sink_rss_kb_per_session", "{:.1f}"),
            ("kernel_kb_per_session", "{:.1f}"), ("rss_mb_total", "{:,.0f}"),
            ("peak_rss_mb_total", "{:,.0f}")]
    lines = ["| figure | " + " | ".join(r["label"] for r in results) + " |",
             "|---|" + "---:|" * len(results)]
    for key, fmt in rows:
        cells = [fmt.format(r[key]) if r.get(key) is not None else "–" for r in results]
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    if len(results) == 2 and all(r.get("cpu_ms_per_login") for r in results):
        base, big = results
        for key in ("cpu_ms_per_login", "rss_kb_per_session"):
            lines.append(f"\n{key}: {big[key] / base[key]:.3f} x the baseline")
    for r in results:
        for line in r["other_log_lines"]:
            lines.append(f"\n{r['label']} log: {line}")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump(results, f, indent=1)
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--units", type=int, default=100000)
    p.add_argument("--shards", type=int, default=6)
    p.add_argument("--sinks", type=int, default=6)
    p.add_argument("--baseline", type=int, default=19000,
                   help="units of the one-process fleet beside it (0: none)")
    p.add_argument("--source-addresses", default="127.0.0.2-127.0.0.9")
    p.add_argument("--sink-threads", type=int, default=4)
    p.add_argument("--ramp-limit", type=float, default=240)
    p.add_argument("--ramp", default="all",
                   help="'all' (every unit at once) or sessions a second for the whole fleet")
    p.add_argument("--keep-free", type=float, default=6.0,
                   help="GB of the box's available memory that a run must leave")
    p.add_argument("--quiet", type=float, default=20)
    p.add_argument("--port-base", type=int, default=24960)
    bench.add_build_options(p)
    p.add_argument("--out", type=bench.absolute, default=None)
    args = p.parse_args()
    args.out = args.out or os.path.join(args.build_dir, "bench-out", f"scale-{args.units}")
    if args.ramp != "all":
        try:
            if float(args.ramp) <= 0:
                raise ValueError
        except ValueError:
            p.error("--ramp takes 'all' or a number of sessions a second above 0")
    if args.units > 19000 * args.shards or args.units > 19000 * args.sinks:
        p.error("a process holds at most about 19,000 sessions: give more shards and sinks")
    children = bench.set_up(args, args.out, signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    ca, ca_dir, cert, key = bench.make_certificates(os.path.join(args.build_dir, "bench-certs"))
    tools = {"fleetload": os.path.join(args.build_dir, "fleetload"),
             "sink": os.path.join(args.build_dir, "bench", "sink_server"),
             "ca": ca, "ca_dir": ca_dir, "cert": cert, "key": key}
    results = []
    try:
        per_session, source = dict(bench.PER_SESSION_KB), "measured earlier"
        if args.baseline:
            check_memory(args, args.baseline, per_session, source)
            base = fleet_run(args, children, tools, f"{args.baseline}-in-1", args.baseline, 1, 1)
            results.append(base)
            if base.get("rss_kb_per_session") and base.get("kernel_kb_per_session") is not None:
                per_session = {"tool": base["rss_kb_per_session"],
                               "sink": base["sink_rss_kb_per_session"],
                               "kernel": base["kernel_kb_per_session"]}
                source = f"measured by the {args.baseline:,}-unit fleet just before"
        check_memory(args, args.units, per_session, source)
        results.append(fleet_run(args, children, tools, f"{args.units}-in-{args.shards}",
                                 args.units, args.shards, args.sinks))
    except bench.Stop:
        log("stopped")
        return 1
    except RuntimeError as e:
        log(str(e))
        if results:
            print(report(results, args))
        return 1
    finally:
        children.end_all()
        for pid in SHARD_PIDS:
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(tools["fleetload"]):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
    print(report(results, args))
    bad = [r for r in results if r["established"] != r["units"] or r["ended_processes"]
           or r["other_log_lines"] or r["stopped_by_memory_guard"]]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
