"""The benchmarks' library: processes ended on every path, readers of /proc and of a
child's JSON lines, the build, certificates, credentials, the fleet's memory reckoning and
the options every benchmark takes. Each benchmark in this folder is a script over it."""

import ctypes
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CLK_TCK = os.sysconf("SC_CLK_TCK")
PASSWORD = "secret"
UNITS_PER_ADDRESS = 25000  # below the loopback ephemeral port range of one address
KEEPALIVE_INTERVAL = 30  # seconds: the tool's keepalive, and the floor's

# Memory per session (KB) measured earlier at 19,000 sessions in one process against one
# sink (bench/run.py and bench/scale.py): the prediction's figures when no one-process fleet
# ran before.
PER_SESSION_KB = {"tool": 26.0, "sink": 14.0, "kernel": 8.0}
# The ramp's peak over the quiet window's memory: measured 1.06 all at once and 1.03 paced
# (120,000 units in 7 shards), each with a margin.
PEAK_FACTOR = {"all": 1.25, "paced": 1.1}


class Stop(Exception):
    """Raised by the signal handlers so that everything started is ended."""


def stop_on(*signals):
    """Has each of the signals raise Stop in the main thread."""
    def on_signal(signum, _frame):
        raise Stop(f"signal {signum}")

    for sig in signals:
        signal.signal(sig, on_signal)


def logger(name):
    """A function that writes its message to standard error after `name` and a colon."""
    def say(message):
        print(f"{name}: {message}", file=sys.stderr, flush=True)

    return say


log = logger("bench")


def guarded(children, body):
    """body()'s status; a stop by signal or a failure is logged with its reason and gives 1.
    Everything the children started is ended on every path."""
    try:
        return body()
    except Stop as e:
        log(f"stopped by {e}")
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        log(f"failed: {e}")
    finally:
        children.end_all()
    return 1


# ---------------------------------------------------------------------------------------
# Options


def absolute(path):
    """An option's path made absolute from the working folder of the call, so that it means
    the same in every step however the step changes folder."""
    return os.path.abspath(path)


def add_build_options(parser, default=os.path.join(REPO, "build-release"), no_build=True):
    """--build-dir (absolute) and, unless told otherwise, --no-build."""
    parser.add_argument("--build-dir", type=absolute, default=default)
    if no_build:
        parser.add_argument("--no-build", action="store_true")


def set_up(args, out, *signals):
    """The start of a benchmark: its report folder `out` made, the build (unless --no-build),
    the open-file limit raised and each of `signals` raising Stop. Returns the Children that
    are to start every process of the run."""
    os.makedirs(out, exist_ok=True)
    if not args.no_build:
        build(args.build_dir)
    raise_file_limit()
    stop_on(*signals)
    return Children()


def script(name, *argv, env=None):
    """Runs scripts/NAME with the environment plus `env`; its standard output, stripped.
    Raises CalledProcessError when it fails."""
    full = dict(os.environ, **(env or {}))
    out = subprocess.run([os.path.join(REPO, "scripts", name), *argv], env=full,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


# ---------------------------------------------------------------------------------------
# Processes, and reading /proc


def die_with_parent():
    """In a child before exec: be killed when this script dies, however it dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Children:
    """Everything this script started, ended by pid on every path."""

    def __init__(self):
        self.procs = []
        self.prosody_dirs = []
        self.ejabberd_dirs = []

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)
        self.procs.append(proc)
        return proc

    def end(self, proc, sig=signal.SIGTERM, grace=3.0):
        if proc.poll() is None:
            try:
                proc.send_signal(sig)
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            except ProcessLookupError:
                pass

    def end_all(self):
        for proc in reversed(self.procs):
            self.end(proc, signal.SIGKILL)
        self.procs.clear()
        for d in self.prosody_dirs:
            subprocess.run([os.path.join(REPO, "scripts", "prosody.sh"), "stop", d],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.prosody_dirs.clear()
        for d in self.ejabberd_dirs:
            subprocess.run([os.path.join(REPO, "scripts", "ejabberd.sh"), "stop", d],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ejabberd_dirs.clear()


def cpu_seconds(pid):
    """utime + stime of a process, in seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(b")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class ThreadCpu:
    """A process's CPU time in seconds at the scheduler's nanosecond resolution, read from
    /proc/PID/task/*/schedstat. /proc/PID/stat counts in clock ticks: over a presence round or
    a 30-s window its 10 ms steps are several per cent of the figure.

    read() gives a running total: each thread's time since the previous reading, and a new
    thread's whole time, are added to the first reading of /proc/PID/stat; a thread that ends
    between two readings loses what it ran since the first of them. None once the process is
    gone."""

    def __init__(self, pid):
        self.pid = pid
        self.last = {}
        self.total = None

    def read(self):
        now = {}
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return None
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat", "rb") as f:
                    now[tid] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue  # the thread ended
        if self.total is None:
            self.total = cpu_seconds(self.pid)
            if self.total is None:
                return None
        else:
            self.total += sum(ns - self.last.get(tid, 0) for tid, ns in now.items()) / 1e9
        self.last = now
        return self.total


def softirq_threads():
    """The pids of the ksoftirqd threads of the CPUs this process may run on: where the
    kernel finishes, under load, the loopback receive work that a send otherwise runs in
    the sender's own time."""
    names = {f"ksoftirqd/{cpu}" for cpu in os.sched_getaffinity(0)}
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() in names:
                        pids.append(int(entry))
            except OSError:
                continue
    return pids


def median(values):
    """The median of a non-empty list (the mean of the middle two for an even count)."""
    v = sorted(values)
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return 0


# The slab caches that an idle TCP connection's two sockets occupy (the socket, its inode,
# file and dentry, its epoll entry), read from /proc/slabinfo.
KERNEL_CACHES = ("TCP", "TCPv6", "sock_inode_cache", "filp", "dentry", "eventpoll_epi",
                 "eventpoll_pwq")
# Below this many sessions the other work on the box outweighs theirs in those caches.
KERNEL_MIN_SESSIONS = 5000


def kernel_kb():
    """The box's kernel memory in connections: the slab caches above (active objects times
    their size) and the pages TCP holds for socket buffers, in KB; None when unreadable.
    Box-wide: a figure is the difference between two readings of one run."""
    total = 0.0
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] in KERNEL_CACHES:
                    total += int(fields[1]) * int(fields[3]) / 1024
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    words = line.split()
                    total += int(words[words.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / 1024
    except (OSError, ValueError, IndexError):
        return None
    return total


def socket_kernel_kb(ports):
    """The kernel memory of the established TCP connections to and from `ports` (both ends of
    each loopback connection), in KB: per socket the slab objects above (their sizes from
    /proc/slabinfo), plus its buffers as `ss -tm` gives them (receive and write queues,
    forward allocation, options). Only this run's sockets, unlike kernel_kb(); None when
    ss or slabinfo cannot be read."""
    try:
        sizes = {}
        with open("/proc/slabinfo") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] in KERNEL_CACHES and fields[0] != "TCPv6":
                    sizes[fields[0]] = int(fields[3])
        expression = " or ".join(f"sport = :{p} or dport = :{p}" for p in ports)
        out = subprocess.run(["ss", "-tmnH", "state", "established", f"( {expression} )"],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, ValueError, IndexError, subprocess.CalledProcessError):
        return None
    sockets, buffers = 0, 0
    for match in re.finditer(r"skmem:\(([^)]*)\)", out):
        sockets += 1
        fields = dict(re.match(r"([a-z]+)(\d+)", x).groups() for x in match.group(1).split(","))
        buffers += sum(int(fields.get(k, 0)) for k in ("r", "f", "w", "o"))
    return (sockets * sum(sizes.values()) + buffers) / 1024


class JsonLines:
    """Reads the JSON lines that a child writes to a file, as they come."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.partial = b""

    def poll(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except OSError:
                return []
        data = self.partial + self.file.read()
        lines = data.split(b"\n")
        self.partial = lines.pop()
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


# ---------------------------------------------------------------------------------------
# Set-up: build, certificates, credentials, servers


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        log(f"configuring a Release build in {build_dir}")
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DFLEET_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
    log(f"building fleetload, sink_server and floor_client in {build_dir}")
    subprocess.run(["cmake", "--build", build_dir, "--target", "fleetload", "sink_server",
                    "floor_client"],
                   check=True, stdout=subprocess.DEVNULL)


def make_certificates(directory, ip_address="127.0.0.1"):
    """A throwaway CA and an ECDSA P-256 server certificate for localhost and `ip_address`."""
    directory = os.path.abspath(directory)  # openssl runs in it
    ca, cert, key = (os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))
    ca_dir = os.path.join(directory, "ca-dir")
    if all(os.path.exists(p) for p in (ca, cert, key, ca_dir)):
        return ca, ca_dir, cert, key
    os.makedirs(directory, exist_ok=True)

    def openssl(*argv):
        subprocess.run(["openssl", *argv], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-sha256", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
            "-subj", "/CN=fleetload bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-sha256", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:localhost,IP:{ip_address}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-sha256", "-days", "3650", "-extfile", "server.ext",
            "-out", "server.pem")
    os.makedirs(ca_dir, exist_ok=True)
    shutil.copy(ca, os.path.join(ca_dir, "bench-ca.pem"))
    openssl("rehash", ca_dir)
    return ca, ca_dir, cert, key


def status_presence():
    """The status presence that fleetload sends, without the from attribute (the server
    stamps it), as bytes on the wire."""
    with open(os.path.join(REPO, "src", "services", "presence.cpp"), encoding="utf-8") as f:
        source = f.read()
    start = source.index("onlinePresenceStatus =")
    end = source.index(";\n", start)
    literal = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', source[start:end]))
    text = literal.encode().decode("unicode_escape")
    if len(text.encode()) != 777:
        raise RuntimeError(f"the status read from presence.cpp is {len(text.encode())} bytes")
    escaped = []
    for ch in text:
        if ch in "<>&\"'" or ord(ch) < 0x20:
            escaped.append({"<": "&lt;", ">": "&gt;", "&": "&amp;"}.get(ch, f"&#{ord(ch)};"
                           if ch in "\"'" else f"&#x{ord(ch):X};"))
        else:
            escaped.append(ch)
    return f'<presence type="chat"><status>{"".join(escaped)}</status></presence>'


def presence_bytes(units):
    """The size of one unit's status presence as the tool writes it (with its from
    attribute, for the longest user name of the fleet)."""
    tag = '<presence type="chat"'
    return len(status_presence().replace(tag, f'{tag} from="unit{units}@localhost"', 1).encode())


def floor_argv(floor, ports, units, threads):
    """floor_client's command line on the tool's timeline: all connections at once, a
    presence-sized record to each at about 2 s and then every 60 s, a keepalive-sized one
    per connection every 30 s."""
    return [floor, "--ports", ",".join(map(str, ports)), "--units", str(units),
            "--threads", str(threads), "--name", "localhost",
            "--presence-bytes", str(presence_bytes(units)), "--first-round", "2",
            "--round-interval", "60", "--keepalive-bytes", "1",
            "--keepalive-interval", str(KEEPALIVE_INTERVAL)]


def write_credentials(path, units, ports, host="localhost"):
    records = [{"username": f"unit{i + 1}", "password": PASSWORD, "host": host,
                "port": ports[i % len(ports)], "ping": 30} for i in range(units)]
    with open(path, "w") as f:
        json.dump(records, f)


def interpolate(samples, t, key):
    """The value of `key` at time t (its "t"), interpolated between the two samples around
    it; the first or last sample's outside them."""
    before = [s for s in samples if s["t"] <= t]
    after = [s for s in samples if s["t"] >= t]
    if not before:
        return after[0][key]
    if not after:
        return before[-1][key]
    a, b = before[-1], after[0]
    if b["t"] == a["t"]:
        return a[key]
    return a[key] + (b[key] - a[key]) * (t - a["t"]) / (b["t"] - a["t"])


def available_kb():
    """The box's available memory (MemAvailable), in KB."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def predict_memory(units, per_session, source, ramp):
    """The memory a fleet of `units` would take, in KB, and how that was reckoned."""
    each = per_session["tool"] + per_session["sink"] + per_session["kernel"]
    peak = PEAK_FACTOR["all" if ramp == "all" else "paced"]
    need = units * each * peak
    how = (f"{units:,} units x ({per_session['tool']:.1f} KB tool + {per_session['sink']:.1f} "
           f"KB sinks + {per_session['kernel']:.1f} KB kernel per session, {source}) x "
           f"{peak} for the ramp's peak = {need / 1024 ** 2:.1f} GB")
    return need, how


def check_memory(units, per_session, source, ramp, keep_free_gb, say):
    """Raises, with the reason, when a fleet of `units` would leave less than `keep_free_gb`
    of the box's available memory; else tells the reckoning through `say`."""
    need, how = predict_memory(units, per_session, source, ramp)
    available = available_kb()
    keep = keep_free_gb * 1024 ** 2
    if available - need < keep:
        raise RuntimeError(f"not started: {how}, but the box has {available / 1024 ** 2:.1f} GB "
                           f"available and {keep_free_gb:g} GB are to stay free; the largest "
                           f"fleet that fits is about {max(0, available - keep) / (need / units):,.0f} "
                           "units")
    say(f"memory: {how}; {available / 1024 ** 2:.1f} GB available")
    return need


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard
