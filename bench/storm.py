#!/usr/bin/python3
"""Reconnect storms: a fleet whose server goes away under it and comes back.

  bench/storm.py [--units N] [--server sink|prosody] [--backoff MIN-MAX[,MIN-MAX...]]
                 [--storms K] [--down SECONDS] [--shards S] [--port P] [--build-dir DIR]
                 [--out DIR]

For each backoff, one fleetload process (RECONNECT_BACKOFF set, standard output to
/dev/null) logs N units in to the server; once all are established the server is killed
(SIGKILL: its connections are reset) and started again on the same port after --down
seconds, K times in a row, each time once every unit is back. Measured per storm: the
seconds until 50/90/99/100% of the dropped units were established again (from the
summary's recovery episodes), the tool's CPU per re-login (CPU time during the storm over
the sessions established in it), the tool's peak RSS during the storm, and with Prosody the
server's CPU during the storm and the tool's establishment time (p50/p99, from the summary
histograms of the whole run). Writes storm.md and storm.json into --out.

With --shards S (sink only) the fleet is S fleetload processes (SHARD_COUNT, SHARD_INDEX)
and S sinks, shard i's units on port P+i: the figures are the processes' together (CPU and
RSS summed), the episodes those of scripts/merge-summaries over the shards' summaries.

The sink is bench/sink_server (built in --build-dir); Prosody is scripts/prosody.sh's.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

from lib import (PASSWORD, REPO, absolute, cpu_seconds, logger, make_certificates,
                 raise_file_limit, rss_kb, write_credentials)

SAMPLE = 0.1


log = logger("storm")


class Sink:
    def __init__(self, binary, port, cert, key, out_dir):
        self.argv = [binary, "--ports", str(port), "--cert", cert, "--key", key]
        self.out_dir = out_dir
        self.proc = None
        self.pid = None

    def launch(self):
        out = open(os.path.join(self.out_dir, "sink.jsonl"), "ab")
        self.proc = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        out.close()
        self.pid = self.proc.pid

    def signal_kill(self):
        self.proc.kill()

    def reap(self):
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class ProsodyServer:
    def __init__(self, port, units, out_dir):
        self.dir = os.path.join(out_dir, "prosody")
        self.port = port
        self.env = dict(os.environ, PROSODY_LOG_LEVEL="warn")
        subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "start", self.dir, str(port),
                        str(units), PASSWORD], check=True, env=self.env,
                       stdout=subprocess.DEVNULL)
        self._pid()

    def _pid(self):
        self.pid = int(subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "pid", self.dir],
                                      check=True, capture_output=True, text=True).stdout)

    def signal_kill(self):
        os.kill(self.pid, signal.SIGKILL)

    def reap(self):
        for _ in range(100):
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def launch(self):
        subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "start", self.dir,
                        str(self.port)], check=True, env=self.env, stdout=subprocess.DEVNULL)
        self._pid()

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "stop", self.dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def latest_counts(err_path):
    """(established, ended) of the latest statistics line:
    'stats: established N of M, ..., ended E ...'."""
    last = (0, 0)
    with open(err_path, "rb") as f:
        try:
            f.seek(-65536, os.SEEK_END)
        except OSError:
            f.seek(0)
        for line in f.read().decode(errors="replace").splitlines():
            at = line.find("stats: established ")
            if at < 0:
                continue
            words = line[at:].replace(",", "").split()
            try:
                last = (int(words[2]), int(words[words.index("ended") + 1]))
            except (ValueError, IndexError):
                pass
    return last


class Servers:
    """The sinks of the shards, or the one Prosody, killed and started together."""

    def __init__(self, items):
        self.items = items

    def kill(self):
        # All at once: killed one after the other, each shard's drop would start later.
        for item in self.items:
            item.signal_kill()
        for item in self.items:
            item.reap()

    def start(self):
        for item in self.items:
            item.launch()
        time.sleep(0.3)

    def stop(self):
        for item in self.items:
            item.stop()

    def cpu(self):
        return sum(cpu_seconds(item.pid) or 0 for item in self.items)


def run_backoff(args, backoff, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    shards = args.shards
    ports = [args.port + i for i in range(shards)]
    ca, ca_dir, cert, key = make_certificates(os.path.join(args.out, "pki"))
    if args.server == "sink":
        sink = os.path.join(args.build_dir, "bench", "sink_server")
        servers = Servers([Sink(sink, p, cert, key, out_dir) for p in ports])
        servers.start()
    else:
        prosody = ProsodyServer(args.port, args.units, out_dir)
        servers = Servers([prosody])
        ca = os.path.join(prosody.dir, "ca.pem")
        ca_dir = os.path.join(prosody.dir, "ca-dir")
    creds = os.path.join(out_dir, "units.json")
    # Record k goes to shard k % S, whose units all use its own port.
    write_credentials(creds, args.units, ports)
    tools, errs, summaries = [], [], []
    for i in range(shards):
        err_path = os.path.join(out_dir, f"fleetload-{i}.stderr")
        summary_path = os.path.join(out_dir, f"summary-{i}.json")
        env = dict(os.environ, CREDENTIALS_FILE_LOCATION=creds, PRESENCE_STATUS_DELAY="60",
                   COMMAND_REPLY_DELAY="1", RECONNECT_BACKOFF=backoff, STATS_INTERVAL="1",
                   SUMMARY_FILE=summary_path, SSL_CERT_FILE=ca, SSL_CERT_DIR=ca_dir)
        if shards > 1:
            env.update(SHARD_COUNT=str(shards), SHARD_INDEX=str(i))
        with open(os.devnull, "wb") as null, open(err_path, "wb") as err:
            tools.append(subprocess.Popen([os.path.join(args.build_dir, "fleetload")], env=env,
                                          stdout=null, stderr=err, stdin=subprocess.DEVNULL))
        errs.append(err_path)
        summaries.append(summary_path)

    def counts():
        both = [latest_counts(e) for e in errs]
        return sum(b[0] for b in both), sum(b[1] for b in both)

    def cpu():
        return sum(cpu_seconds(t.pid) or 0 for t in tools)

    def rss():
        return sum(rss_kb(t.pid) or 0 for t in tools)

    storms = []
    try:
        deadline = time.monotonic() + 600
        while counts()[0] < args.units:
            if time.monotonic() > deadline or any(t.poll() is not None for t in tools):
                raise RuntimeError("the fleet did not log in; see " + errs[0])
            time.sleep(0.5)
        log(f"{backoff}: {args.units} units established")
        for k in range(args.storms):
            cpu0 = cpu()
            ended0 = counts()[1]
            servers.kill()
            began = time.monotonic()
            peak = 0
            time.sleep(args.down)
            servers.start()
            # Wait until every unit's session has ended and every unit is back.
            deadline = began + 600
            while time.monotonic() < deadline:
                peak = max(peak, rss())
                established, ended = counts()
                if ended - ended0 >= args.units and established >= args.units:
                    break
                time.sleep(SAMPLE)
            else:
                raise RuntimeError(f"storm {k + 1}: not every unit came back; see {errs[0]}")
            took = time.monotonic() - began
            # The restarted server's CPU, its start-up included, is all spent in the storm.
            storms.append({"storm": k + 1, "cpu_seconds": cpu() - cpu0,
                           "server_cpu_seconds": servers.cpu()
                           if args.server == "prosody" else None,
                           "peak_rss_kb": peak, "wall_seconds": took})
            log(f"{backoff}: storm {k + 1} over in {took:.1f} s")
            time.sleep(6)  # the next drop is an episode of its own
    finally:
        for t in tools:
            t.send_signal(signal.SIGTERM)
        for t in tools:
            t.wait(30)
        servers.stop()
    merged = subprocess.run([os.path.join(REPO, "scripts", "merge-summaries"), *summaries],
                            check=True, capture_output=True, text=True).stdout
    summary = json.loads(merged)
    with open(os.path.join(out_dir, "summary.json"), "w") as f:
        f.write(merged)
    episodes = summary.get("recoveries", [])
    if len(episodes) != len(storms):
        log(f"{backoff}: {len(episodes)} recovery episodes for {len(storms)} storms; "
            "the table pairs them in order")
    for storm, episode in zip(storms, episodes):
        storm["dropped"] = episode["dropped"]
        storm["seconds_to"] = episode["seconds_to"]
        storm["cpu_ms_per_relogin"] = 1000 * storm["cpu_seconds"] / max(1, episode["back"])
    est = summary["histograms"]["establishment"]
    return {"backoff": backoff, "storms": storms, "episodes": len(episodes),
            "establishment_p50": est["p50"], "establishment_p99": est["p99"],
            "reconnects": summary.get("reconnects")}


def fmt(v, unit=""):
    return "-" if v is None else f"{v:.2f}{unit}"


def markdown(args, results):
    lines = [f"Reconnect storms: {args.units} units ({args.shards} processes) against the "
             f"{args.server}, killed and started again after {args.down} s, {args.storms} "
             "storms in a row.", "",
             "| backoff | storm | dropped | 50% back | 90% | 99% | 100% | CPU per re-login | "
             "peak RSS | server CPU |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for s in r["storms"]:
            to = s.get("seconds_to", {})
            lines.append(
                f"| {r['backoff']} | {s['storm']} | {s.get('dropped', '-')} | "
                f"{fmt(to.get('50'), ' s')} | {fmt(to.get('90'), ' s')} | "
                f"{fmt(to.get('99'), ' s')} | {fmt(to.get('100'), ' s')} | "
                f"{fmt(s.get('cpu_ms_per_relogin'), ' ms')} | {s['peak_rss_kb'] / 1024:.0f} MiB | "
                f"{fmt(s['server_cpu_seconds'], ' s')} |")
    lines.append("")
    for r in results:
        lines.append(f"- {r['backoff']}: establishment over the whole run p50 "
                     f"{fmt(r['establishment_p50'] and r['establishment_p50'] * 1000, ' ms')}, "
                     f"p99 {fmt(r['establishment_p99'] and r['establishment_p99'] * 1000, ' ms')}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=19000)
    parser.add_argument("--server", choices=("sink", "prosody"), default="sink")
    parser.add_argument("--backoff", default="0.1-1,1-30")
    parser.add_argument("--storms", type=int, default=3)
    parser.add_argument("--down", type=float, default=0.0)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--port", type=int, default=21250)
    parser.add_argument("--build-dir", type=absolute, default=os.path.join(REPO, "build"))
    parser.add_argument("--out", type=absolute, default=os.path.join(REPO, "build", "storm"))
    args = parser.parse_args()
    if args.shards < 1 or (args.shards > 1 and args.server != "sink"):
        parser.error("--shards: 1 or more, more than 1 only with the sink")
    raise_file_limit()
    os.makedirs(args.out, exist_ok=True)
    results = [run_backoff(args, b, os.path.join(args.out, b)) for b in args.backoff.split(",")]
    with open(os.path.join(args.out, "storm.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = markdown(args, results)
    with open(os.path.join(args.out, "storm.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
