#!/usr/bin/python3
"""Login latency under a thundering herd and under connect ramps, against Prosody.

For each arrival shape (all at once, or CONNECT_RATE=r for each r given) it starts a fresh
private Prosody (scripts/prosody.sh) on loopback, runs fleetload for N units against it until
every session is established (or the time limit), and measures:

  - each session's establishment latency: from the start of its connect task to the moment
    its bound JID shows in the traffic log. A connect task starts right after its record's
    "Jid" line on standard error when all start at once, and k / r seconds after the last
    record line with a ramp; both moments are taken as this script reads the lines, so the
    figures include the tool's output queues (well below a millisecond when idle);
  - the same latency as the tool itself measures it (its SUMMARY_FILE, written when it is
    stopped: the establishment histogram's p50, p90 and p99);
  - the server's CPU time (utime + stime of the Prosody process) from the tool's start to
    the last establishment, per login and as a share of one core over that time.

Usage: bench/ramp.sh [--units N] [--rates all,1000,500,250] [--port PORT] [--out DIR]
                     [--build-dir DIR] [--no-build] [--limit SECONDS]
Writes report.md and report.json into the output folder.
"""

import argparse
import json
import os
import selectors
import signal
import subprocess
import sys
import time

import lib as bench

REPO = bench.REPO
PROSODY = os.path.join(REPO, "scripts", "prosody.sh")


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def prosody(*argv, env=None):
    return bench.script("prosody.sh", *argv, env=env)


def one_shape(args, children, rate, server_dir, ca, ca_dir, credentials, summary_file):
    """Runs one arrival shape; returns its figures."""
    prosody("start", server_dir, str(args.port), env={"PROSODY_LOG_LEVEL": "warn"})
    server_pid = int(prosody("pid", server_dir))
    env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="1",
               COMMAND_REPLY_DELAY="1", SSL_CERT_FILE=ca, SSL_CERT_DIR=ca_dir,
               SUMMARY_FILE=summary_file)
    env.pop("CONNECT_RATE", None)
    if rate is not None:
        env["CONNECT_RATE"] = str(rate)
    units = args.units
    started = [None] * units
    established = [None] * units
    count = 0
    records_logged = 0
    last_record = None

    cpu_before = bench.cpu_seconds(server_pid)
    t0 = time.monotonic()
    tool = children.start([os.path.join(args.build_dir, "fleetload")], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(tool.stdout, selectors.EVENT_READ, "out")
    sel.register(tool.stderr, selectors.EVENT_READ, "err")
    carry = {"out": b"", "err": b""}
    deadline = t0 + args.limit
    while count < units and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            chunk = os.read(key.fileobj.fileno(), 1 << 20)
            now = time.monotonic()
            if not chunk:
                sel.unregister(key.fileobj)
                continue
            data = carry[key.data] + chunk
            if key.data == "out":
                at = 0
                while True:
                    at = data.find(b"<jid>unit", at)
                    if at < 0:
                        break
                    end = data.find(b"@", at)
                    if end < 0:
                        break
                    index = int(data[at + 9:end]) - 1
                    if 0 <= index < units and established[index] is None:
                        established[index] = now
                        count += 1
                    at = end
                carry["out"] = data[-64:]
            else:
                lines = data.split(b"\n")
                carry["err"] = lines.pop()
                for line in lines:
                    text = line.decode(errors="replace")
                    if " Jid unit" in text:
                        index = int(text.rsplit(" Jid unit", 1)[1].split("@", 1)[0]) - 1
                        if 0 <= index < units:
                            started[index] = now
                    elif " Credential " in text:
                        records_logged += 1
                        if records_logged == units:
                            last_record = now
    t_end = max((t for t in established if t is not None), default=time.monotonic())
    cpu_after = bench.cpu_seconds(server_pid)
    # Stopped, it writes out its output queues and its summary: read on until both ends close.
    tool.send_signal(signal.SIGTERM)
    drain_until = time.monotonic() + 15.0
    while sel.get_map() and time.monotonic() < drain_until:
        for key, _ in sel.select(timeout=0.5):
            if not os.read(key.fileobj.fileno(), 1 << 20):
                sel.unregister(key.fileobj)
    children.end(tool)
    prosody("stop", server_dir)
    tool_latency = {50: None, 90: None, 99: None}
    try:
        with open(summary_file) as f:
            histogram = json.load(f)["histograms"]["establishment"]
        tool_latency = {p: round(histogram[f"p{p}"] * 1000.0, 1) for p in (50, 90, 99)}
    except (OSError, ValueError, KeyError, TypeError) as e:
        bench.log(f"no establishment histogram from the tool's summary: {e}")

    if rate is not None and last_record is not None:
        started = [last_record + k / rate for k in range(units)]
    latencies = [(e - s) * 1000.0 for s, e in zip(started, established)
                 if s is not None and e is not None]
    firsts = [t for t in established if t is not None]
    server_cpu = (cpu_after - cpu_before) if cpu_after is not None else None
    window = t_end - t0
    return {
        "shape": "all at once" if rate is None else f"{rate:g}/s",
        "rate": rate,
        "units": units,
        "established": count,
        "first_to_last_s": round(max(firsts) - min(firsts), 2) if firsts else None,
        "latency_ms": {p: round(percentile(latencies, p), 1) if latencies else None
                       for p in (50, 90, 99)},
        "latency_max_ms": round(max(latencies), 1) if latencies else None,
        "tool_latency_ms": tool_latency,
        "server_cpu_s": round(server_cpu, 2) if server_cpu is not None else None,
        "server_cpu_ms_per_login": round(server_cpu * 1000.0 / count, 2) if count and server_cpu
        else None,
        "server_core_share": round(server_cpu / window, 2) if server_cpu and window > 0 else None,
    }


def markdown(results, args):
    rows = ["| arrivals | established | first to last | latency p50 / p90 / p99 / max "
            "| the tool's p50 / p90 / p99 | server CPU | per login | server cores busy |",
            "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lat, own = r["latency_ms"], r["tool_latency_ms"]
        rows.append(
            f"| {r['shape']} | {r['established']} of {r['units']} | {r['first_to_last_s']} s "
            f"| {lat[50]} / {lat[90]} / {lat[99]} / {r['latency_max_ms']} ms "
            f"| {own[50]} / {own[90]} / {own[99]} ms "
            f"| {r['server_cpu_s']} s | {r['server_cpu_ms_per_login']} ms "
            f"| {r['server_core_share']} |")
    return (f"# Login latency by arrival rate: {args.units} units, Prosody on loopback\n\n"
            + "\n".join(rows) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--units", type=int, default=5000)
    parser.add_argument("--rates", default="all,1000,500,250",
                        help="comma-separated: 'all' (no CONNECT_RATE) or sessions per second")
    parser.add_argument("--port", type=int, default=17950)
    parser.add_argument("--out", type=bench.absolute, default=None)
    bench.add_build_options(parser)
    parser.add_argument("--limit", type=float, default=120.0,
                        help="seconds each shape may take to establish every session")
    args = parser.parse_args()
    rates = [None if r.strip() == "all" else float(r) for r in args.rates.split(",") if r.strip()]
    out = args.out or os.path.join(args.build_dir, "bench-out", f"ramp-{args.units}")
    children = bench.set_up(args, out, signal.SIGTERM, signal.SIGINT)
    server_dir = os.path.join(out, "prosody")
    credentials = os.path.join(out, "units.json")
    results = []
    try:
        bench.log(f"creating {args.units} accounts")
        prosody("start", server_dir, str(args.port), str(args.units), bench.PASSWORD,
                env={"PROSODY_LOG_LEVEL": "warn"})
        prosody("stop", server_dir)
        ca, ca_dir = os.path.join(server_dir, "ca.pem"), os.path.join(server_dir, "ca-dir")
        bench.write_credentials(credentials, args.units, [args.port])
        for rate in rates:
            bench.log("arrivals: " + ("all at once" if rate is None else f"{rate:g} a second"))
            name = "all" if rate is None else f"{rate:g}"
            summary_file = os.path.join(out, f"summary-{name}.json")
            results.append(one_shape(args, children, rate, server_dir, ca, ca_dir, credentials,
                                     summary_file))
            bench.log(json.dumps(results[-1]))
    except bench.Stop:
        bench.log("stopped")
    finally:
        children.end_all()
        subprocess.run([PROSODY, "stop", server_dir], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write(markdown(results, args))
    print(markdown(results, args))
    return 0 if results and all(r["established"] == r["units"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
