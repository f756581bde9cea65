"""A Slurm cluster on one box: one node on loopback, or several nodes each a network
namespace of its own.

Without namespaces the one node is this host by its own name on 127.0.0.1, and slurmctld,
slurmd and the job steps run where the caller runs.

With namespaces one hub namespace holds a bridge with the hub's address (the first of a /24
in 10.224.0.0/16), slurmctld, and whatever servers the caller starts there (`in_hub`). Each
node is a namespace of its own with one address on that bridge (a veth pair whose hub end
is a port of the bridge), and its slurmd runs there in a UTS namespace of its own with the
node's name as its host name, with a spool, pid file and log of its own. Job steps run in
their slurmd's namespaces, so a task connects from its node's address. The namespaces are
named fl<NN><tag>h and fl<NN><tag>n<i>, NN the thousands of the controller's port and tag
this process's id, so that clusters on other port ranges never meet them.

munged runs in the caller's namespaces: its socket is a file that every namespace sees.
Each cluster keeps its configuration, munge key, state, spool, logs and jobs folder in its
own folder. `stop` cancels the jobs and ends every daemon and job process, and deletes the
namespaces, on every path.
"""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SUBMIT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "deploy", "slurm", "submit.sh")


def ip(*argv, check=True):
    return subprocess.run(["ip", *argv], check=check, capture_output=True, text=True, timeout=30)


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


class Cluster:
    def __init__(self, dir, nodes, cpus, ctld_port, slurmd_port, memory_mb=1000,
                 namespaces=True):
        """`nodes` nodes of `cpus` CPUs and `memory_mb` each, slurmctld and slurmd on the
        ports given; without `namespaces`, the one node is this host on loopback."""
        if not namespaces and nodes != 1:
            raise ValueError("a cluster without namespaces has one node")
        self.dir = dir
        self.conf = os.path.join(dir, "slurm.conf")
        self.socket = os.path.join(dir, "munge", "munge.socket")
        self.daemons = []  # (name, Popen), each the leader of a session of its own
        self.controller = socket.gethostname().split(".")[0]
        if namespaces:
            self.tag = "%d" % (os.getpid() % 100000)
            prefix = "fl%d%s" % (ctld_port // 1000 % 100, self.tag)
            self.hub = prefix + "h"
            self.nodes = ["node%d" % (i + 1) for i in range(nodes)]
            self.namespaces = {n: "%sn%d" % (prefix, i + 1) for i, n in enumerate(self.nodes)}
            subnet = "10.224.%d" % (1 + os.getpid() % 250)
            self.hub_address = subnet + ".1"
            self.addresses = {n: "%s.%d" % (subnet, 11 + i) for i, n in enumerate(self.nodes)}
        else:
            self.hub = None
            self.nodes = [self.controller]
            self.namespaces = {}
            self.hub_address = "127.0.0.1"
            self.addresses = {self.controller: "127.0.0.1"}
        self.cpus, self.memory_mb = cpus, memory_mb
        self.ctld_port, self.slurmd_port = ctld_port, slurmd_port
        self.made = []  # namespaces made, deleted by stop

    # -- the network

    def make_network(self):
        for ns in [self.hub] + list(self.namespaces.values()):
            ip("netns", "del", ns, check=False)  # a namespace of a crashed run with this pid
        ip("netns", "add", self.hub)
        self.made.append(self.hub)
        ip("-n", self.hub, "link", "set", "lo", "up")
        ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        ip("-n", self.hub, "addr", "add", self.hub_address + "/24", "dev", "br0")
        ip("-n", self.hub, "link", "set", "br0", "up")
        for i, node in enumerate(self.nodes):
            ns = self.namespaces[node]
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
            port = "v%d" % (i + 1)
            ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
               "netns", ns)
            ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
            ip("-n", ns, "addr", "add", self.addresses[node] + "/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")

    @staticmethod
    def inside(ns, argv):
        """`argv` in the network namespace `ns` alone (nsenter: unlike `ip netns exec` it
        leaves /sys, and so the cgroup mounts that slurmd looks for, as they are); `argv`
        itself where `ns` is None."""
        if ns is None:
            return list(argv)
        return ["nsenter", "--net=/run/netns/" + ns, "--"] + list(argv)

    def in_hub(self, argv):
        return self.inside(self.hub, argv)

    # -- Slurm

    def write_config(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("munge", "state", "spool", "log", "jobs"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        for node in self.nodes:
            os.makedirs(os.path.join(self.dir, "spool", node), mode=0o700)
        key = os.path.join(self.dir, "munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        d = self.dir
        nodes = "".join("NodeName=%s NodeAddr=%s CPUs=%d RealMemory=%d State=UNKNOWN\n" %
                        (n, self.addresses[n], self.cpus, self.memory_mb) for n in self.nodes)
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName={"fleetnodes" if self.hub else "fleettest"}
SlurmctldHost={self.controller}({self.hub_address})
SlurmctldPort={self.ctld_port}
SlurmdPort={self.slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool/%n
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd-%n.pid
SlurmctldLogFile={d}/log/slurmctld.log
SlurmdLogFile={d}/log/slurmd-%n.log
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
{nodes}PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")

    def env(self, base=None):
        """`base` (the caller's environment when None) with SLURM_CONF naming this
        cluster's configuration."""
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        return env

    def start_daemon(self, name, argv, env=None):
        log = open(os.path.join(self.dir, "log", name + ".stdio"), "w")
        p = subprocess.Popen(argv, env=env or self.env(), stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.daemons.append((name, p))
        return p

    def start(self):
        self.write_config()
        if self.hub:
            self.make_network()
        m = os.path.join(self.dir, "munge")
        self.start_daemon("munged", [
            "munged", "-F", "--force", "--socket=" + self.socket,
            "--key-file=" + os.path.join(m, "munge.key"), "--pid-file=" + os.path.join(m, "pid"),
            "--log-file=" + os.path.join(m, "log"), "--seed-file=" + os.path.join(m, "seed")])
        wait_for(lambda: os.path.exists(self.socket), 10, "munge socket")
        self.start_daemon("slurmctld", self.in_hub(["slurmctld", "-D", "-i", "-f", self.conf]))
        wait_for(lambda: "UP" in self.run(["scontrol", "ping"]).stdout, 30, "slurmctld")
        for node in self.nodes:
            slurmd = ["slurmd", "-D", "-f", self.conf, "-N", node]
            if self.hub:
                # A UTS namespace of its own, so that the node's host name is its own.
                slurmd = self.inside(self.namespaces[node], [
                    "unshare", "--uts", "--", "/bin/sh", "-c",
                    'hostname "$1" && exec slurmd -D -f "$2" -N "$1"', "sh", node, self.conf])
            self.start_daemon("slurmd-" + node, slurmd)
        wait_for(lambda: self.idle_nodes() == len(self.nodes), 60, "every slurmd to register")

    def idle_nodes(self):
        r = self.run(["sinfo", "-h", "-N", "-o", "%N %T"])
        return sum(1 for line in r.stdout.splitlines() if line.split()[1:2] == ["idle"])

    def run(self, argv, **kw):
        """A client command (sbatch, squeue, ...) in the hub, where slurmctld listens, with
        `env` (the caller's environment when not given) and this cluster's SLURM_CONF."""
        return subprocess.run(self.in_hub(argv), env=self.env(kw.pop("env", None)),
                              capture_output=True, text=True, timeout=kw.pop("timeout", 30), **kw)

    def submit_array(self, tasks, minutes, env, *options):
        """deploy/slurm/submit.sh from the jobs folder: an array of `tasks` tasks with a
        time limit of `minutes`, the tasks' environment `env`. The job's id and each task's
        standard output and standard error files; raises when the submission fails."""
        jobs = os.path.join(self.dir, "jobs")
        r = self.run([SUBMIT, str(tasks), "--time=%d" % minutes, *options], cwd=jobs, env=env)
        if r.returncode != 0:
            raise RuntimeError("submit.sh failed: " + r.stderr)
        job = r.stdout.strip()
        files = [tuple(os.path.join(jobs, "fleetload-%s_%d.%s" % (job, i, kind))
                       for kind in ("out", "err")) for i in range(tasks)]
        return job, files

    def jobs(self):
        r = self.run(["squeue", "-h", "-o", "%i %T %N"])
        return [line for line in r.stdout.splitlines() if line.strip()]

    def logs(self, tail):
        """The last `tail` characters of slurmctld's log and of each slurmd's, each after a
        line that names it."""
        text = ""
        for name in ["slurmctld.log"] + ["slurmd-%s.log" % n for n in self.nodes]:
            try:
                with open(os.path.join(self.dir, "log", name), errors="replace") as f:
                    body = f.read()[-tail:]
            except OSError:
                body = ""
            text += "--- %s\n%s\n" % (name, body)
        return text

    def job_processes(self):
        """The processes of this cluster's job steps (as the local slurmd lists them) and
        the slurmstepd above each, which outlive the daemons' sessions."""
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

    def stop_at_exit(self):
        """Has stop() run when this process ends, also when a SIGTERM, SIGINT or SIGHUP
        ends it."""
        atexit.register(self.stop)
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, lambda *_: sys.exit(1))

    def stop(self):
        try:
            if any(p.poll() is None for _, p in self.daemons):
                self.run(["scancel", "--quiet", "--full", "--user=root"])
                deadline = time.monotonic() + 20
                while self.jobs() and time.monotonic() < deadline:
                    time.sleep(0.5)
        except Exception as e:  # the daemons are stopped below whatever happened here
            print("cancelling the jobs: %s" % e)
        # On loopback the job steps are found through the slurmd, before it is stopped; in
        # namespaces, whatever is left in them afterwards is this cluster's.
        leftovers = []
        if not self.hub and any(p.poll() is None for _, p in self.daemons):
            leftovers = self.job_processes()
        for _, p in reversed(self.daemons):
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
        for ns in self.made:
            r = ip("netns", "pids", ns, check=False)
            leftovers += [int(pid) for pid in r.stdout.split() if pid.isdigit()]
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for ns in reversed(self.made):
            ip("netns", "del", ns, check=False)
        self.made = []
