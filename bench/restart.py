#!/usr/bin/python3
"""A run to look at: N units ramped onto a private Prosody, the server restarted in the
middle, the run drawn by scripts/report and photographed in headless Chromium.

It starts a private Prosody (scripts/prosody.sh) on loopback with N accounts, runs fleetload
against it with CONNECT_RATE (the ramp), STATS_FILE and SUMMARY_FILE, stops the server at
--restart-at seconds and starts it again --down seconds later, stops the tool at --duration
seconds, and writes into the output folder: stats.jsonl, summary.json, report.html,
the charts as PNGs (png/) and report.png, a screenshot of the page's charts. The tool's
other settings come from the environment as given (RECONNECT_BACKOFF=1-10, say, for the
fleet to come back after the restart).

Usage: bench/restart.sh [--units 5000] [--rate 250] [--duration 150] [--restart-at 60]
                        [--down 5] [--interval 2] [--port 25510] [--out DIR]
                        [--build-dir DIR] [--no-build]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

import lib as bench

REPO = bench.REPO


def prosody(*argv):
    return bench.script("prosody.sh", *argv, env={"PROSODY_LOG_LEVEL": "warn"})


def screenshot(page, png, profile):
    """The page's top (its charts) in Debian's headless Chromium, in a network namespace of
    its own when root."""
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-quic", "--user-data-dir=" + profile,
               "--host-resolver-rules=MAP * ~NOTFOUND", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--window-size=1000,2350",
               "--screenshot=" + png, "file://" + os.path.abspath(page)]
    if os.geteuid() == 0:
        command = ["unshare", "--net", command[0], "--no-sandbox"] + command[1:]
    subprocess.run(command, capture_output=True, timeout=120, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--units", type=int, default=5000)
    parser.add_argument("--rate", type=float, default=250)
    parser.add_argument("--duration", type=float, default=150)
    parser.add_argument("--restart-at", type=float, default=60)
    parser.add_argument("--down", type=float, default=5)
    parser.add_argument("--interval", type=int, default=2)
    parser.add_argument("--port", type=int, default=25510)
    parser.add_argument("--out", type=bench.absolute, default=None)
    bench.add_build_options(parser)
    args = parser.parse_args()
    out = args.out or os.path.join(args.build_dir, "bench-out", "restart")
    children = bench.set_up(args, out, signal.SIGTERM, signal.SIGINT)
    server = os.path.join(out, "prosody")
    credentials = os.path.join(out, "units.json")
    stats, summary = os.path.join(out, "stats.jsonl"), os.path.join(out, "summary.json")
    status = 1
    try:
        bench.log(f"{args.units} accounts on a private Prosody at port {args.port}")
        prosody("start", server, str(args.port), str(args.units), bench.PASSWORD)
        children.prosody_dirs.append(server)
        bench.write_credentials(credentials, args.units, [args.port])
        env = dict(os.environ, CREDENTIALS_FILE_LOCATION=credentials,
                   SSL_CERT_FILE=os.path.join(server, "ca.pem"),
                   SSL_CERT_DIR=os.path.join(server, "ca-dir"), PRESENCE_STATUS_DELAY="1",
                   COMMAND_REPLY_DELAY="1", CONNECT_RATE=str(args.rate),
                   STATS_INTERVAL=str(args.interval), STATS_FILE=stats, SUMMARY_FILE=summary)
        with open(os.path.join(out, "tool.err"), "w") as err:
            tool = children.start([os.path.join(args.build_dir, "fleetload")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=err)
        t0 = time.monotonic()
        time.sleep(args.restart_at)
        bench.log("the server stopped")
        prosody("stop", server)
        time.sleep(args.down)
        prosody("start", server, str(args.port))
        bench.log("the server started again")
        time.sleep(max(0.0, args.duration - (time.monotonic() - t0)))
        children.end(tool, grace=15.0)
        subprocess.run([os.path.join(REPO, "scripts", "report"), "-o",
                        os.path.join(out, "report.html"), "--png", os.path.join(out, "png"),
                        stats, summary], check=True)
        profile = os.path.join(out, "chromium-profile")
        shutil.rmtree(profile, ignore_errors=True)
        screenshot(os.path.join(out, "report.html"), os.path.join(out, "report.png"), profile)
        shutil.rmtree(profile, ignore_errors=True)
        bench.log(f"page in {out}/report.html, its picture in {out}/report.png")
        status = 0
    except bench.Stop:
        bench.log("stopped")
    finally:
        children.end_all()
    return status


if __name__ == "__main__":
    sys.exit(main())
