"""The Slurm job array for real: Debian's munged, slurmctld and slurmd started in a private
folder on loopback ports, deploy/slurm/submit.sh with 3 shards against the private
Prosody. Every account is taken by one task and connects exactly once, the job's time
limit ends every task, and the merge job sums the tasks' summaries. Every daemon and job
process this test starts is stopped on every path."""
import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import fleetcheck

SHARDS = 3
UNITS = 9


class Cluster:
    """A one-node Slurm cluster with its own munge, all in `dir`."""

    def __init__(self, dir):
        self.dir = dir
        self.conf = os.path.join(dir, "slurm.conf")
        self.socket = os.path.join(dir, "munge", "munge.socket")
        self.daemons = []  # Popen objects, each the leader of a session of its own
        self.node = socket.gethostname().split(".")[0]
        base = fleetcheck.port_base()
        self.ctld_port, self.slurmd_port = base + 940, base + 941

    def env(self, extra=None):
        env = dict(os.environ)
        env["SLURM_CONF"] = self.conf
        env.update(extra or {})
        return env

    def write_config(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("munge", "state", "spool", "log", "jobs"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        key = os.path.join(self.dir, "munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        d = self.dir
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=fleettest
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={self.ctld_port}
SlurmdPort={self.slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/log/slurmctld.log
SlurmdLogFile={d}/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MailProg=/bin/true
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
KillWait=5
MinJobAge=60
InactiveLimit=0
NodeName={self.node} NodeAddr=127.0.0.1 CPUs=4 RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")

    def start_daemon(self, name, argv):
        log = open(os.path.join(self.dir, "log", name + ".stdio"), "w")
        p = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.daemons.append((name, p))
        return p

    def start(self):
        self.write_config()
        m = os.path.join(self.dir, "munge")
        self.start_daemon("munged", [
            "munged", "-F", "--force", "--socket=" + self.socket,
            "--key-file=" + os.path.join(m, "munge.key"), "--pid-file=" + os.path.join(m, "pid"),
            "--log-file=" + os.path.join(m, "log"), "--seed-file=" + os.path.join(m, "seed")])
        wait_for(lambda: os.path.exists(self.socket), 10, "munge socket")
        self.start_daemon("slurmctld", ["slurmctld", "-D", "-i", "-f", self.conf])
        wait_for(lambda: self.run(["scontrol", "ping"]).stdout.find("UP") >= 0, 30, "slurmctld")
        self.start_daemon("slurmd", ["slurmd", "-D", "-f", self.conf, "-N", self.node])
        wait_for(lambda: self.idle(), 30, "slurmd to register its node")

    def idle(self):
        r = self.run(["sinfo", "-h", "-N", "-o", "%T"])
        return r.stdout.strip().startswith("idle")

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env(kw.pop("env", None)), capture_output=True,
                              text=True, timeout=30, **kw)

    def jobs(self):
        r = self.run(["squeue", "-h", "-o", "%i %T"])
        return [line for line in r.stdout.splitlines() if line.strip()]

    def job_processes(self):
        """The processes of this cluster's job steps (as slurmd lists them) and the
        slurmstepd above each, which outlive the daemons' sessions."""
        try:
            r = self.run(["scontrol", "listpids"])
        except (subprocess.SubprocessError, OSError):
            return []
        pids = set()
        for line in r.stdout.splitlines()[1:]:
            fields = line.split()
            if fields and fields[0].isdigit():
                pids.add(int(fields[0]))
        for pid in list(pids):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    stat = f.read()
                parent = int(stat[stat.rindex(")") + 2:].split()[1])
                with open("/proc/%d/comm" % parent) as f:
                    if f.read().startswith("slurmstepd"):
                        pids.add(parent)
            except (OSError, ValueError):
                pass
        return sorted(pids)

    def stop(self):
        try:
            if any(p.poll() is None for _, p in self.daemons):
                self.run(["scancel", "--quiet", "--full", "--user=root"])
                deadline = time.monotonic() + 20
                while self.jobs() and time.monotonic() < deadline:
                    time.sleep(0.5)
        except Exception as e:  # the daemons are stopped below whatever happened here
            print("cancelling the jobs: %s" % e)
        leftovers = self.job_processes() if any(p.poll() is None for _, p in self.daemons) else []
        for name, p in reversed(self.daemons):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        self.daemons = []
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_for(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except (subprocess.SubprocessError, OSError):
            pass
        time.sleep(0.3)
    raise RuntimeError("timed out waiting for " + what)


def main():
    binary = sys.argv[1]
    fleet = fleetcheck.Fleet("slurm-fleet", UNITS)
    cluster = Cluster(os.path.join(fleetcheck.work_dir(), "slurm"))
    atexit.register(cluster.stop)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    failures = []
    try:
        cluster.start()
        jobs_dir = os.path.join(cluster.dir, "jobs")
        env = fleet.env()
        env["FLEETLOAD"] = binary
        submit = os.path.join(fleetcheck.SOURCE_DIR, "deploy", "slurm", "submit.sh")
        r = cluster.run([submit, str(SHARDS), "--time=1"], cwd=jobs_dir, env=env)
        if r.returncode != 0:
            raise RuntimeError("submit.sh failed: " + r.stderr)
        job = r.stdout.strip()
        files = [(os.path.join(jobs_dir, "fleetload-%s_%d.out" % (job, i)),
                  os.path.join(jobs_dir, "fleetload-%s_%d.err" % (job, i))) for i in range(SHARDS)]
        errs = [e for _, e in files]
        if not fleetcheck.wait_online(errs, fleet, 90):
            failures.append("only %d of %d units online" %
                            (fleetcheck.online_count(errs, fleet), UNITS))
        # The one-minute limit ends the array (Slurm checks limits about every 30 s), then
        # the merge job runs.
        wait_for(lambda: not cluster.jobs(), 180, "the array and the merge job to end")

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
        for name in ("slurmctld.log", "slurmd.log"):
            sys.stdout.write("--- %s\n%s\n" % (name, fleetcheck.read(
                os.path.join(cluster.dir, "log", name))[-3000:]))
    finally:
        cluster.stop()
    return fleetcheck.report(failures)


def check_merged(jobs_dir, job):
    """The merged summary, where the tool writes summaries: it counts every unit."""
    shards = [os.path.join(jobs_dir, "fleetload-%s_%d.summary.json" % (job, i))
              for i in range(SHARDS)]
    if not any(os.path.exists(p) for p in shards):
        return []  # this build of the tool writes no summary
    merged = os.path.join(jobs_dir, "fleetload-%s.summary.json" % job)
    if not os.path.exists(merged):
        return ["no merged summary; merge log:\n" +
                fleetcheck.read(os.path.join(jobs_dir, "fleetload-%s.merge.log" % job))]
    with open(merged) as f:
        summary = json.load(f)
    problems = fleetcheck.summary_problems(summary, UNITS, SHARDS)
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
