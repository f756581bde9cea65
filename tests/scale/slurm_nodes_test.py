"""A fleet across several Slurm nodes on this box: four nodes, each a network namespace
with its own address on one bridge and its own slurmd (nscluster.py), one slurmctld, and
the sink server in the hub namespace with a certificate for the hub's address.
deploy/slurm/submit.sh runs a 4-task array, one CPU a node, so that each task runs on a
node of its own. Every account is taken by one task and bound once; the sink sees each
node's share of the sessions come from that node's address; cancelling the array ends
every task, and the merge job's summary counts the whole fleet. Everything this test
starts is ended, and its namespaces deleted, on every path.

Usage: slurm_nodes_test.py FLEETLOAD SINK_SERVER"""
import os
import subprocess
import sys
import time

import fleetcheck
import nscluster

sys.path.insert(0, os.path.join(fleetcheck.SOURCE_DIR, "bench"))
import lib as bench  # noqa: E402  (the benchmarks' certificates and credentials)

NODES = 4
UNITS = 40


class Units:
    """The fleet's accounts as the checks of fleetcheck read them."""

    def __init__(self, host, port, path):
        self.host = host
        self.users = ["unit%d" % (i + 1) for i in range(UNITS)]
        self.password = bench.PASSWORD
        bench.write_credentials(path, UNITS, [port], host=host)

    def jid(self, user):
        return "%s@%s" % (user, self.host)


def sink_peers(cluster, port):
    """The peer addresses of the sink's established connections, with their counts."""
    r = subprocess.run(cluster.in_hub(["ss", "-Htn", "state", "established",
                                       "( sport = :%d )" % port]),
                       capture_output=True, text=True, timeout=30)
    peers = {}
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            address = fields[3].rsplit(":", 1)[0]
            peers[address] = peers.get(address, 0) + 1
    return peers


def main():
    binary, sink = sys.argv[1], sys.argv[2]
    base = fleetcheck.port_base()
    cluster = nscluster.Cluster(os.path.join(fleetcheck.work_dir(), "slurm-nodes"), NODES, 1,
                                base + 440, base + 441)
    sink_port = base + 442
    cluster.stop_at_exit()
    failures = []
    try:
        cluster.start()
        jobs_dir = os.path.join(cluster.dir, "jobs")
        ca, ca_dir, cert, key = bench.make_certificates(os.path.join(cluster.dir, "certs"),
                                                        cluster.hub_address)
        cluster.start_daemon("sink", cluster.in_hub([
            sink, "--addresses", cluster.hub_address, "--ports", str(sink_port),
            "--threads", "2", "--cert", cert, "--key", key]), env=dict(os.environ))
        lines = bench.JsonLines(os.path.join(cluster.dir, "log", "sink.stdio"))
        ticks = []

        def sink_tick():
            ticks.extend(line for line in lines.poll() if line.get("type") == "tick")
            return ticks[-1] if ticks else {}

        nscluster.wait_for(lambda: sink_tick(), 10, "the sink server")
        units = Units(cluster.hub_address, sink_port, os.path.join(cluster.dir, "units.json"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("SHARD_COUNT", "SHARD_INDEX", "SOURCE_ADDRESSES", "SUMMARY_FILE")}
        env.update({"CREDENTIALS_FILE_LOCATION": os.path.join(cluster.dir, "units.json"),
                    "PRESENCE_STATUS_DELAY": "1", "COMMAND_REPLY_DELAY": "1",
                    "SSL_CERT_FILE": ca, "SSL_CERT_DIR": ca_dir, "FLEETLOAD": binary})
        job, files = cluster.submit_array(NODES, 5, env)
        errs = [e for _, e in files]
        if not fleetcheck.wait_online(errs, units, 90):
            failures.append("only %d of %d units online" %
                            (fleetcheck.online_count(errs, units), UNITS))
        # Where each task ran, while they run.
        placed = {}
        for line in cluster.run(["squeue", "-h", "-j", job, "-o", "%i %N"]).stdout.splitlines():
            task, node = line.split()
            placed[task] = node
        if sorted(placed.values()) != sorted(cluster.nodes):
            failures.append("the tasks ran on %r, not one on each node" % placed)
        peers = sink_peers(cluster, sink_port)
        expected = {cluster.addresses[n]: UNITS // NODES for n in cluster.nodes}
        if peers != expected:
            failures.append("the sink's sessions came from %r, expected %r" % (peers, expected))
        if sink_tick().get("established") != UNITS:
            failures.append("the sink counts %r sessions" % sink_tick().get("established"))

        # SIGTERM to every task: each writes its summary; then the merge job runs.
        cluster.run(["scancel", "--signal=TERM", "--full", job])
        nscluster.wait_for(lambda: not cluster.jobs(), 120, "the array and the merge job to end")
        failures += fleetcheck.account_problems(units, files, "tasks")
        for i, (_, err) in enumerate(files):
            if ("Shard %d of %d (indexes from 0)" % (i, NODES)) not in fleetcheck.read(err):
                failures.append("task %d did not run shard %d" % (i, i))
        failures += fleetcheck.merged_problems(jobs_dir, job, UNITS, NODES)[0]
    except Exception as e:
        failures.append("%s: %s" % (type(e).__name__, e))
        sys.stdout.write(cluster.logs(2000))
    finally:
        cluster.stop()
    return fleetcheck.report(failures)


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print("%.0f s" % (time.monotonic() - started))
    sys.exit(status)
