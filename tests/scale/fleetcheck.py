"""Shared pieces of the multi-process fleet tests: accounts on the private Prosody, the
credentials file, and what the shards' output files say about each account."""
import json
import os
import re
import subprocess
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROSODY_SH = os.path.join(SOURCE_DIR, "scripts", "prosody.sh")


def work_dir():
    d = os.environ.get("FLEET_TEST_WORK_DIR") or "/tmp/fleet-test"
    os.makedirs(d, exist_ok=True)
    return d


def port_base():
    return int(os.environ.get("FLEET_TEST_PORT_BASE") or "15200")


class Fleet:
    """`count` fresh accounts on the shared private Prosody and a credentials file of them."""

    def __init__(self, name, count):
        self.server_dir = os.path.join(work_dir(), "prosody")
        self.dir = os.path.join(work_dir(), name)
        os.makedirs(self.dir, exist_ok=True)
        prefix = "%s%du" % (re.sub(r"[^a-z0-9]", "", name.lower()), os.getpid())
        subprocess.run([PROSODY_SH, "accounts", self.server_dir, "localhost", prefix,
                        str(count), "pw-" + prefix], check=True)
        self.users = ["%s%d" % (prefix, i) for i in range(1, count + 1)]
        self.credentials = os.path.join(self.dir, "units.json")
        with open(self.credentials, "w") as f:
            json.dump([{"username": u, "password": "pw-" + prefix, "host": "localhost",
                        "port": port_base(), "ping": 30} for u in self.users], f)
        self.password = "pw-" + prefix

    def env(self):
        """The environment of a shard process: the test CA and a short presence interval."""
        env = dict(os.environ)
        for k in ("SHARD_COUNT", "SHARD_INDEX", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_ID",
                  "JOB_COMPLETION_INDEX", "SOURCE_ADDRESSES", "SUMMARY_FILE"):
            env.pop(k, None)
        env.update({
            "CREDENTIALS_FILE_LOCATION": self.credentials,
            "PRESENCE_STATUS_DELAY": "1",
            "COMMAND_REPLY_DELAY": "1",
            "SSL_CERT_FILE": os.path.join(self.server_dir, "ca.pem"),
            "SSL_CERT_DIR": os.path.join(self.server_dir, "ca-dir"),
        })
        return env

    def jid(self, user):
        return user + "@localhost"


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def online_count(err_files, fleet):
    """How many of the fleet's units have sent their first online status."""
    text = "".join(read(p) for p in err_files)
    return sum(1 for u in fleet.users if ("<%s> sent online status" % fleet.jid(u)) in text)


def wait_online(err_files, fleet, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if online_count(err_files, fleet) == len(fleet.users):
            return True
        time.sleep(0.2)
    return False


def per_account(fleet, shard_files):
    """For each account: in how many shards' program logs it was taken ("Jid" line), and how
    many sessions bound a resource for it (the server's bind answer in the traffic logs)."""
    taken = {u: 0 for u in fleet.users}
    bound = {u: 0 for u in fleet.users}
    for out_file, err_file in shard_files:
        err, out = read(err_file), read(out_file)
        for u in fleet.users:
            taken[u] += len(re.findall(r" Jid %s\n" % re.escape(fleet.jid(u)), err))
            bound[u] += len(re.findall(r"<jid>%s/" % re.escape(fleet.jid(u)), out))
    return taken, bound


def check_secrets(fleet, files):
    """No output file shows the password."""
    return [p for p in files if fleet.password in read(p)]


def summary_problems(summary, units, shards):
    """What is wrong with a merged summary of `shards` shards of a fleet of `units` that all
    connected: its counts and its list of shards."""
    problems = []
    counts = summary.get("counts", {})
    for key in ("records", "established"):
        if counts.get(key) != units:
            problems.append("merged summary counts %s %r, expected %d" % (key, counts.get(key),
                                                                          units))
    listed = sorted((s.get("shard") or {}).get("index", -1) for s in summary.get("shards", []))
    if listed != list(range(shards)):
        problems.append("merged summary lists shards %r" % listed)
    for s in summary.get("shards", []):
        if (s.get("shard") or {}).get("count") != shards:
            problems.append("merged summary lists shard %r" % s.get("shard"))
    return problems


def merged_problems(jobs_dir, job, units, tasks):
    """What is wrong with the summary that Slurm job `job`'s merge job wrote into `jobs_dir`
    for `units` units in `tasks` tasks, and that summary (None when there is none)."""
    merged = os.path.join(jobs_dir, "fleetload-%s.summary.json" % job)
    if not os.path.exists(merged):
        return ["no merged summary; merge log:\n" +
                read(os.path.join(jobs_dir, "fleetload-%s.merge.log" % job))], None
    with open(merged) as f:
        summary = json.load(f)
    return summary_problems(summary, units, tasks), summary


def account_problems(fleet, shard_files, holder):
    """Each account taken by exactly one shard and bound once; no password in any file."""
    problems = []
    taken, bound = per_account(fleet, shard_files)
    for u in fleet.users:
        if taken[u] != 1:
            problems.append("%s taken by %d %s" % (u, taken[u], holder))
        if bound[u] != 1:
            problems.append("%s bound %d times" % (u, bound[u]))
    leaks = check_secrets(fleet, [p for pair in shard_files for p in pair])
    if leaks:
        problems.append("password in " + ", ".join(leaks))
    return problems


def report(failures):
    """Prints the failures and the result line; the exit status."""
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0
