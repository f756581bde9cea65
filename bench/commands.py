#!/usr/bin/python3
"""Commands through a loaded server: delivery and acknowledgement times and loss against the
number of units online.

For each server (a private Prosody or ejabberd on loopback) and each size N it runs (the
largest default size stays below the 20,000 open files that one server process may hold
here, with the commanded fleet beside it):

  - the background fleet: N units (unit1..unitN) in one process, or two shards above 10,000
    (one process holds about 19,900 sessions), with their presence rounds every minute,
    ramped at CONNECT_RATE and waited for until every one is established;
  - the commanded fleet: 100 further units (unit20001..unit20100) and one commander
    (unit20101) in a process of their own, the commander sending COMMAND_RATE commands a
    second (default 100) for the measured window (default 70 s, so that a presence round
    of the background fleet falls within it), each unit's answer after no delay
    (COMMAND_REPLY_DELAY=1); then it waits for the last answers (at most COMMAND_TIMEOUT)
    and reads the commanded process's summary.

It reports per run the commands sent, delivered, acknowledged and lost, the delivery,
acknowledgement and round-trip p50 / p99 / max, the RSS of the server and of the tools at
the end, and the server's CPU over the window; writes report.md, report.json and
commands.png (delivery p50 and p99 against N, one line per server) into the output folder.
Exit status 0 when every run completed and each of its commands ended acknowledged or lost.

Usage: bench/commands.py [--servers prosody,ejabberd] [--sizes 0,1000,5000,19500]
                         [--rate 100] [--window 70] [--port-base P] [--out DIR]
                         [--build-dir DIR] [--no-build]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

import lib as bench

REPO = bench.REPO
COMMANDED = 100
FIRST_COMMANDED = 20001
COMMANDER = 20101
SHARD_LIMIT = 10000


def records(first, last, port, password):
    return [{"username": f"unit{i}", "password": password(i), "host": "localhost", "port": port}
            for i in range(first, last + 1)]


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def last_line(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for raw in reversed(lines):
        try:
            return json.loads(raw)
        except ValueError:
            continue
    return None


class Server:
    def __init__(self, kind, directory, port, children):
        self.kind, self.dir, self.port, self.children = kind, directory, port, children

    def password(self, i):
        return "secret" if self.kind == "prosody" else f"secret{i}"

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        script = os.path.join(REPO, "scripts", f"{self.kind}.sh")
        if self.kind == "prosody":
            self.children.prosody_dirs.append(self.dir)
            subprocess.run([script, "start", self.dir, str(self.port), str(COMMANDER)],
                           check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, PROSODY_LOG_LEVEL="warn"))
        else:
            self.children.ejabberd_dirs.append(self.dir)
            subprocess.run([script, "start", self.dir, str(self.port)], check=True,
                           stdout=subprocess.DEVNULL)

    def pid(self):
        out = subprocess.run([os.path.join(REPO, "scripts", f"{self.kind}.sh"), "pid", self.dir],
                             capture_output=True, text=True)
        return int(out.stdout.strip()) if out.returncode == 0 else 0

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", f"{self.kind}.sh"), "stop", self.dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tool_env(server, folder, credentials, extra):
    env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials, PRESENCE_STATUS_DELAY="1",
               COMMAND_REPLY_DELAY="1", SSL_CERT_FILE=os.path.join(server.dir, "ca.pem"),
               SSL_CERT_DIR=os.path.join(server.dir, "ca-dir"))
    for name in ("SHARD_COUNT", "SHARD_INDEX", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_ID",
                 "JOB_COMPLETION_INDEX", "STATS_INTERVAL", "METRICS_ADDRESS", "CONNECT_RATE"):
        env.pop(name, None)
    env.update(extra)
    return env


def start_tool(args, children, folder, name, env):
    err = open(os.path.join(folder, f"{name}.err"), "wb")
    return children.start([args.tool], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                           stderr=err)


def wait_established(stats_files, want, limit):
    """Waits until the statistics files' latest lines add up to `want` established sessions."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        up = 0
        for path in stats_files:
            line = last_line(path)
            up += line["counts"]["established_now"] if line else 0
        if up >= want:
            return up
        time.sleep(1)
    return up


def one_run(args, children, server, size):
    folder = os.path.join(args.out, f"{server.kind}-{size}")
    os.makedirs(folder, exist_ok=True)
    background = []
    rate = "300" if server.kind == "prosody" else "1000"
    if size:
        write_json(os.path.join(folder, "units.json"),
                   records(1, size, server.port, server.password))
        shards = 2 if size > SHARD_LIMIT else 1
        for k in range(shards):
            extra = {"CONNECT_RATE": str(float(rate) / shards), "STATS_INTERVAL": "1",
                     "STATS_FILE": f"background-{k}.jsonl"}
            if shards > 1:
                extra.update(SHARD_COUNT=str(shards), SHARD_INDEX=str(k))
            env = tool_env(server, folder, "units.json", extra)
            background.append(start_tool(args, children, folder, f"background-{k}", env))
        files = [os.path.join(folder, f"background-{k}.jsonl") for k in range(shards)]
        up = wait_established(files, size, size / float(rate) + 120)
        bench.log(f"{server.kind} {size}: {up} background units established")
    else:
        up = 0
    write_json(os.path.join(folder, "commanded.json"),
               records(FIRST_COMMANDED, FIRST_COMMANDED + COMMANDED - 1, server.port,
                       server.password))
    write_json(os.path.join(folder, "commander.json"),
               records(COMMANDER, COMMANDER, server.port, server.password))
    count = int(args.rate * args.window)
    env = tool_env(server, folder, "commanded.json", {
        "COMMANDER_CREDENTIALS": "commander.json", "COMMAND_RATE": str(args.rate),
        "COMMAND_COUNT": str(count), "COMMAND_TIMEOUT": str(args.timeout), "STATS_INTERVAL": "1",
        "STATS_FILE": "commanded.jsonl", "SUMMARY_FILE": "commanded.summary.json"})
    server_pid = server.pid()
    cpu0 = bench.cpu_seconds(server_pid)
    t0 = time.monotonic()
    commanded = start_tool(args, children, folder, "commanded", env)
    stats_path = os.path.join(folder, "commanded.jsonl")
    # Until every command is sent and none is in flight, or the window, the time-out and a
    # margin for the logins have passed.
    deadline = t0 + args.window + args.timeout + 60
    peak_server_kb = 0
    while time.monotonic() < deadline:
        time.sleep(1)
        peak_server_kb = max(peak_server_kb, bench.rss_kb(server_pid) or 0)
        line = last_line(stats_path)
        c = line.get("commands") if line else None
        if c and c["counts"]["sent"] >= count and c["counts"]["in_flight"] == 0:
            break
    elapsed = time.monotonic() - t0
    cpu1 = bench.cpu_seconds(server_pid)
    tools_kb = sum(bench.rss_kb(p.pid) or 0 for p in background + [commanded])
    children.end(commanded, signal.SIGTERM, grace=15)
    for proc in background:
        children.end(proc, signal.SIGTERM, grace=15)
    with open(os.path.join(folder, "commanded.summary.json")) as f:
        commands = json.load(f)["commands"]

    def ms(name, key):
        value = commands[name][key]
        return round(value, 2) if value is not None else None

    return {"server": server.kind, "units_online": up, "size": size, "commanded": COMMANDED,
            "rate": args.rate, "sent": commands["sent"], "delivered": commands["delivered"],
            "acked": commands["acked"], "lost_delivery": commands["lost_delivery"],
            "lost_ack": commands["lost_ack"], "duplicates": commands["duplicates"],
            "unmatched": commands["unmatched"], "late": commands["late"],
            "delivery_p50_ms": ms("delivery_ms", "p50"),
            "delivery_p99_ms": ms("delivery_ms", "p99"),
            "delivery_max_ms": ms("delivery_ms", "max_ms"),
            "ack_p50_ms": ms("ack_ms", "p50"), "ack_p99_ms": ms("ack_ms", "p99"),
            "round_trip_p50_ms": ms("round_trip_ms", "p50"),
            "round_trip_p99_ms": ms("round_trip_ms", "p99"),
            "server_cpu_share": round((cpu1 - cpu0) / elapsed, 2) if cpu0 and cpu1 else None,
            "server_peak_rss_mb": round(peak_server_kb / 1024),
            "tools_rss_mb": round(tools_kb / 1024), "seconds": round(elapsed)}


def markdown(rows, args):
    out = [f"Commands at {args.rate:g}/s for {args.window} s to {COMMANDED} commanded units, "
           "beside N units online with their presence rounds (one a minute)", "",
           "| server | units online | sent | delivered | acked | lost | delivery p50 / p99 / max "
           "| ack p50 / p99 | round trip p50 / p99 | server CPU (cores) | server RSS | tools' RSS |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append(
            f"| {r['server']} | {r['units_online']:,} | {r['sent']:,} | {r['delivered']:,} | "
            f"{r['acked']:,} | {r['lost_delivery'] + r['lost_ack']} | {r['delivery_p50_ms']} / "
            f"{r['delivery_p99_ms']} / {r['delivery_max_ms']} ms | {r['ack_p50_ms']} / "
            f"{r['ack_p99_ms']} ms | {r['round_trip_p50_ms']} / {r['round_trip_p99_ms']} ms | "
            f"{r['server_cpu_share']} | {r['server_peak_rss_mb']} MB | {r['tools_rss_mb']} MB |")
    return "\n".join(out) + "\n"


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for kind, style in (("prosody", "o"), ("ejabberd", "s")):
        mine = [r for r in rows if r["server"] == kind]
        if not mine:
            continue
        xs = [r["units_online"] for r in mine]
        ax.plot(xs, [r["delivery_p50_ms"] for r in mine], marker=style, label=f"{kind} p50")
        ax.plot(xs, [r["delivery_p99_ms"] for r in mine], marker=style, linestyle="--",
                label=f"{kind} p99")
    ax.set_xlabel("units online besides the commanded ones")
    ax.set_ylabel("delivery time (ms)")
    ax.set_yscale("log")
    ax.set_title("Command delivery at 100 commands/s, presence rounds running")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--servers", default="prosody,ejabberd")
    parser.add_argument("--sizes", default="0,1000,5000,19500")
    parser.add_argument("--rate", type=float, default=100)
    parser.add_argument("--window", type=int, default=70)
    parser.add_argument("--timeout", type=int, default=30)
    parser.add_argument("--port-base", type=int, default=24300)
    parser.add_argument("--out", type=bench.absolute,
                        default=os.path.join(REPO, "build-release", "bench-out", "commands"))
    bench.add_build_options(parser)
    args = parser.parse_args()
    args.tool = os.path.join(args.build_dir, "fleetload")
    children = bench.set_up(args, args.out, signal.SIGTERM, signal.SIGINT)
    rows = []
    try:
        for k, kind in enumerate(args.servers.split(",")):
            server = Server(kind, os.path.join(args.out, f"{kind}-server"),
                            args.port_base + 10 * k, children)
            server.start()
            try:
                for size in [int(s) for s in args.sizes.split(",")]:
                    rows.append(one_run(args, children, server, size))
                    bench.log(json.dumps(rows[-1]))
            finally:
                server.stop()
    except bench.Stop:
        bench.log("stopped")
    finally:
        children.end_all()
    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump(rows, f, indent=1)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(markdown(rows, args))
    if rows:
        plot(rows, os.path.join(args.out, "commands.png"))
    print(markdown(rows, args))
    # Every run there, and every command of each ended as acknowledged or lost.
    wanted = len(args.servers.split(",")) * len(args.sizes.split(","))
    whole = all(r["sent"] > 0 and r["acked"] + r["lost_delivery"] + r["lost_ack"] == r["sent"]
                for r in rows)
    return 0 if len(rows) == wanted and whole else 1


if __name__ == "__main__":
    sys.exit(main())
