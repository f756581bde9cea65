"""scripts/fleet.sh with 3 shards against the private Prosody: every account is taken by
one shard and connects exactly once, SIGTERM stops every shard, each shard's output is in
files of its own, and the run's page is drawn beside the merged summary."""
import json
import os
import shutil
import signal
import subprocess
import sys

import fleetcheck

SHARDS = 3
UNITS = 10  # not a multiple of the shard count: the shards differ in size


def main():
    binary = sys.argv[1]
    fleet = fleetcheck.Fleet("fleet-runner", UNITS)
    out = os.path.join(fleet.dir, "out")
    shutil.rmtree(out, ignore_errors=True)
    runner = subprocess.Popen(
        [os.path.join(fleetcheck.SOURCE_DIR, "scripts", "fleet.sh"), str(SHARDS), "--out", out,
         "--binary", binary], env=fleet.env(), stderr=subprocess.PIPE, text=True)
    files = [(os.path.join(out, "shard-%d.out" % i), os.path.join(out, "shard-%d.err" % i))
             for i in range(SHARDS)]
    failures = []
    try:
        if not fleetcheck.wait_online([e for _, e in files], fleet, 60):
            failures.append("only %d of %d units online" %
                            (fleetcheck.online_count([e for _, e in files], fleet), UNITS))
    finally:
        runner.send_signal(signal.SIGTERM)
        try:
            _, runner_log = runner.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            runner.kill()
            _, runner_log = runner.communicate()
            failures.append("the runner did not end within 30 s of SIGTERM")
    sys.stderr.write(runner_log)

    with open(os.path.join(out, "pids")) as f:
        pids = [int(p) for p in f.read().split()]
    if len(pids) != SHARDS:
        failures.append("%d shard processes, expected %d" % (len(pids), SHARDS))
    for pid in pids:
        try:
            os.kill(pid, 0)
            failures.append("shard process %d still runs after the runner ended" % pid)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if runner.returncode != 0:
        failures.append("runner ended with status %d" % runner.returncode)

    failures += fleetcheck.account_problems(fleet, files, "shards")
    # Each shard holds its own share, by position: 4, 3 and 3 of the 10 records.
    for i, (_, err) in enumerate(files):
        want = len(range(i, UNITS, SHARDS))
        if ("Client credentials length %d\n" % want) not in fleetcheck.read(err):
            failures.append("shard %d did not take %d records" % (i, want))
    # The merged summary, where the tool writes summaries.
    if any(os.path.exists(os.path.join(out, "shard-%d.summary.json" % i)) for i in range(SHARDS)):
        try:
            with open(os.path.join(out, "summary.json")) as f:
                failures += fleetcheck.summary_problems(json.load(f), UNITS, SHARDS)
        except (OSError, ValueError) as e:
            failures.append("merged summary: %s" % e)
    # Each shard's statistics from its start to its end, and the page of the run beside the
    # merged summary, its table telling the merged counts.
    for i in range(SHARDS):
        try:
            with open(os.path.join(out, "shard-%d.stats.jsonl" % i)) as f:
                lines = [json.loads(line) for line in f]
            if not (lines[0].get("start") and lines[-1].get("end")):
                failures.append("shard %d: statistics without a first or a last line" % i)
        except (OSError, ValueError, IndexError) as e:
            failures.append("shard %d statistics: %s" % (i, e))
    try:
        with open(os.path.join(out, "report.html")) as f:
            page = f.read()
        with open(os.path.join(out, "summary.json")) as f:
            established = json.load(f)["counts"]["established"]
        if page.count('<div class="chart"') < 6:
            failures.append("report page: fewer than 6 charts")
        row = '<tr data-key="counts.established"><th>established</th><td>%d</td></tr>'
        if row % established not in page:
            failures.append("report page: no row of %d established" % established)
    except (OSError, ValueError, KeyError) as e:
        failures.append("report page: %s" % e)
    return fleetcheck.report(failures)


if __name__ == "__main__":
    sys.exit(main())
