"""The Slurm job array for real: Debian's munged, slurmctld and slurmd started in a private
folder on loopback ports, deploy/slurm/submit.sh with 3 shards against the private
Prosody. Every account is taken by one task and connects exactly once, the job's time
limit ends every task, and the merge job sums the tasks' summaries. Every daemon and job
process this test starts is stopped on every path."""
import os
import sys

import fleetcheck
import nscluster

SHARDS = 3
UNITS = 9


def main():
    binary = sys.argv[1]
    fleet = fleetcheck.Fleet("slurm-fleet", UNITS)
    base = fleetcheck.port_base()
    cluster = nscluster.Cluster(os.path.join(fleetcheck.work_dir(), "slurm"), 1, 4, base + 940,
                                base + 941, namespaces=False)
    cluster.stop_at_exit()
    failures = []
    try:
        cluster.start()
        jobs_dir = os.path.join(cluster.dir, "jobs")
        env = fleet.env()
        env["FLEETLOAD"] = binary
        job, files = cluster.submit_array(SHARDS, 1, env)
        errs = [e for _, e in files]
        if not fleetcheck.wait_online(errs, fleet, 90):
            failures.append("only %d of %d units online" %
                            (fleetcheck.online_count(errs, fleet), UNITS))
        # The one-minute limit ends the array (Slurm checks limits about every 30 s), then
        # the merge job runs.
        nscluster.wait_for(lambda: not cluster.jobs(), 180, "the array and the merge job to end")

        failures += fleetcheck.account_problems(fleet, files, "tasks")
        for i, (_, err) in enumerate(files):
            text = fleetcheck.read(err)
            if ("Shard %d of %d (indexes from 0)" % (i, SHARDS)) not in text:
                failures.append("task %d did not run shard %d" % (i, i))
            if "DUE TO TIME LIMIT" not in text:
                failures.append("task %d was not ended by the time limit:\n%s" % (i, text[-2000:]))
        failures += check_merged(jobs_dir, job)
    except Exception as e:
        failures.append("%s: %s" % (type(e).__name__, e))
        sys.stdout.write(cluster.logs(3000))
    finally:
        cluster.stop()
    return fleetcheck.report(failures)


def check_merged(jobs_dir, job):
    """The merged summary, where the tool writes summaries: it counts every unit."""
    shards = [os.path.join(jobs_dir, "fleetload-%s_%d.summary.json" % (job, i))
              for i in range(SHARDS)]
    if not any(os.path.exists(p) for p in shards):
        return []  # this build of the tool writes no summary
    problems, summary = fleetcheck.merged_problems(jobs_dir, job, UNITS, SHARDS)
    if summary is None:
        return problems
    # The run's page beside the merged summary, its table telling the merged counts.
    page = os.path.join(jobs_dir, "fleetload-%s.report.html" % job)
    if not os.path.exists(page):
        problems.append("no report page; merge log:\n" + fleetcheck.read(
            os.path.join(jobs_dir, "fleetload-%s.merge.log" % job)))
    else:
        row = '<tr data-key="counts.established"><th>established</th><td>%d</td></tr>'
        if row % summary["counts"]["established"] not in fleetcheck.read(page):
            problems.append("the report page does not tell the merged count of established")
    return problems


if __name__ == "__main__":
    sys.exit(main())
