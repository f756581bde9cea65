#!/usr/bin/python3
"""A fleet across several Slurm nodes on this box: N units as a job array over the nodes of
tests/scale/nscluster.py (each node a network namespace with its own address on one bridge
and its own slurmd; slurmctld and the sink servers in the hub namespace), T tasks a node.

Every task runs deploy/slurm/fleetload.sbatch through deploy/slurm/submit.sh, so each
shard connects from its node's address. Every 0.5 s the benchmark samples the tool
processes of every node (found by their namespaces), the sinks and the box's kernel memory
in connections, and reports: sessions established and the time until the last, logins/s,
CPU per login (all tool processes' CPU by then over the sessions), RSS per session of the
tools and of the sinks and the kernel's (in the quiet window after the ramp), and the
merged summary's counts once the array is cancelled. Before it starts, the fleet's memory
is predicted as in bench/scale.py and a fleet that would leave less than --keep-free GB of
the box's available memory is not started.

Usage: bench/slurm_nodes.py [--units 100000] [--nodes 4] [--tasks-per-node 2] [--sinks 6]
                            [--quiet 20] [--keep-free 6] [--port-base P] [--build-dir DIR]
                            [--out DIR]
"""
import argparse
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "scale"))
import lib as bench  # noqa: E402
import nscluster  # noqa: E402

SAMPLE = 0.5


log = bench.logger("slurm-nodes")


def tool_pids(cluster, binary):
    """The fleetload processes in the nodes' namespaces."""
    real = os.path.realpath(binary)
    pids = []
    for ns in cluster.namespaces.values():
        for pid in nscluster.ip("netns", "pids", ns, check=False).stdout.split():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == real:
                    pids.append(int(pid))
            except OSError:
                pass
    return pids


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--units", type=int, default=100000)
    p.add_argument("--nodes", type=int, default=4)
    p.add_argument("--tasks-per-node", type=int, default=2)
    p.add_argument("--sinks", type=int, default=6)
    p.add_argument("--sink-threads", type=int, default=2)
    p.add_argument("--quiet", type=float, default=20)
    p.add_argument("--ramp-limit", type=float, default=300)
    p.add_argument("--keep-free", type=float, default=6.0)
    p.add_argument("--port-base", type=int, default=27400)
    bench.add_build_options(p, no_build=False)
    p.add_argument("--out", type=bench.absolute, default=None)
    args = p.parse_args()
    tasks = args.nodes * args.tasks_per_node
    if args.units > 19000 * tasks or args.units > 19000 * args.sinks:
        p.error("a process holds at most about 19,000 sessions: give more tasks and sinks")
    build = args.build_dir
    out = args.out or os.path.join(build, "bench-out", f"slurm-nodes-{args.units}")
    os.makedirs(out, exist_ok=True)
    binary = os.path.join(build, "fleetload")
    sink = os.path.join(build, "bench", "sink_server")

    cluster = nscluster.Cluster(os.path.join(out, "cluster"), args.nodes, args.tasks_per_node,
                                args.port_base, args.port_base + 1, memory_mb=8000)

    bench.stop_on(signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    result = {"units": args.units, "nodes": args.nodes, "tasks": tasks, "sinks": args.sinks}
    try:
        # Every task of the array starts its units at once.
        bench.check_memory(args.units, dict(bench.PER_SESSION_KB), "measured earlier", "all",
                           args.keep_free, log)
        bench.raise_file_limit()
        cluster.start()
        ca, ca_dir, cert, key = bench.make_certificates(os.path.join(out, "certs"),
                                                        cluster.hub_address)
        ports = [args.port_base + 10 + i for i in range(args.sinks)]
        kernel_start = bench.kernel_kb()
        sinks = []
        for i, port in enumerate(ports):
            cluster.start_daemon(f"sink-{i}", cluster.in_hub([
                sink, "--addresses", cluster.hub_address, "--ports", str(port),
                "--threads", str(args.sink_threads), "--cert", cert, "--key", key]),
                env=dict(os.environ))
            sinks.append({"pid": cluster.daemons[-1][1].pid, "tick": {},
                          "lines": bench.JsonLines(os.path.join(cluster.dir, "log",
                                                                f"sink-{i}.stdio"))})
        time.sleep(1.0)
        credentials = os.path.join(out, "units.json")
        bench.write_credentials(credentials, args.units, ports, host=cluster.hub_address)
        env = {k: v for k, v in os.environ.items()
               if k not in ("SHARD_COUNT", "SHARD_INDEX", "SOURCE_ADDRESSES", "SUMMARY_FILE")}
        env.update({"CREDENTIALS_FILE_LOCATION": credentials, "PRESENCE_STATUS_DELAY": "2",
                    "COMMAND_REPLY_DELAY": "1", "SSL_CERT_FILE": ca, "SSL_CERT_DIR": ca_dir,
                    "FLEETLOAD": binary})
        jobs = os.path.join(cluster.dir, "jobs")
        t0 = time.monotonic()
        job, _ = cluster.submit_array(tasks, 30, env, "--output=/dev/null")
        log(f"job {job}: {args.units:,} units, {tasks} tasks on {args.nodes} nodes, "
            f"{args.sinks} sinks")
        samples, kernel = [], []
        ramp_end, last = None, (0.0, -1)
        while True:
            t = time.monotonic() - t0
            pids = tool_pids(cluster, binary)
            cpu = sum(bench.cpu_seconds(pid) or 0 for pid in pids)
            rss = sum(bench.rss_kb(pid) or 0 for pid in pids)
            for s in sinks:
                for line in s["lines"].poll():
                    if line.get("type") == "tick":
                        s["tick"] = line
            established = sum(s["tick"].get("established", 0) for s in sinks)
            failed = sum(s["tick"].get("failed", 0) for s in sinks)
            sink_rss = sum(bench.rss_kb(s["pid"]) or 0 for s in sinks)
            samples.append({"t": t, "processes": len(pids), "cpu": cpu, "rss": rss,
                            "sink_rss": sink_rss, "established": established, "failed": failed})
            kernel.append((t, bench.kernel_kb()))
            if established != last[1]:
                last = (t, established)
            if bench.available_kb() < args.keep_free * 1024 ** 2:
                result["stopped_by_memory_guard"] = f"at {t:.1f} s, {established:,} established"
                log("the box's available memory fell below --keep-free: stopped")
                break
            if ramp_end is None and (established + failed >= args.units or t > args.ramp_limit
                                     or t - last[0] > 30):
                ramp_end = last[0]
                log(f"{established:,} established, {failed} failed after {ramp_end:.1f} s")
            if ramp_end is not None and t > ramp_end + args.quiet:
                break
            time.sleep(max(0.0, SAMPLE - (time.monotonic() - t0 - t)))
        cluster.run(["scancel", "--signal=TERM", "--full", job])
        nscluster.wait_for(lambda: not cluster.jobs(), 120, "the array and the merge job")
        established = samples[-1]["established"]
        result.update({"established": established, "failed": samples[-1]["failed"]})
        if ramp_end and established:
            q0 = ramp_end + 3
            quiet = [s for s in samples if s["t"] >= q0] or samples[-1:]

            def median(key):
                values = sorted(s[key] for s in quiet)
                return values[len(values) // 2]

            cpu_ramp = bench.interpolate(samples, ramp_end, "cpu")
            grown = sorted(kb for t, kb in kernel if t >= q0 and kb is not None)
            result.update({
                "ramp_s": round(ramp_end, 1),
                "logins_per_s": round(established / ramp_end) if ramp_end else None,
                "cpu_ms_per_login": round(cpu_ramp / established * 1000, 3),
                "rss_kb_per_session": round(median("rss") / established, 1),
                "sink_rss_kb_per_session": round(median("sink_rss") / established, 1),
                "kernel_kb_per_session": round((grown[len(grown) // 2] - kernel_start)
                                               / established, 1)
                if grown and established >= bench.KERNEL_MIN_SESSIONS else None,
                "tool_processes": max(s["processes"] for s in samples),
            })
        merged = os.path.join(jobs, f"fleetload-{job}.summary.json")
        if os.path.exists(merged):
            with open(merged) as f:
                counts = json.load(f).get("counts", {})
            result["merged_summary"] = {k: counts.get(k) for k in ("records", "established",
                                                                   "failed")}
        with open(os.path.join(out, "samples.json"), "w") as f:
            json.dump(samples, f)
    except bench.Stop:
        log("stopped")
        return 1
    except RuntimeError as e:
        log(str(e))
        return 1
    finally:
        cluster.stop()
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))
    good = (result.get("established") == args.units and not result.get("failed")
            and (result.get("merged_summary") or {}).get("established") == args.units)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
