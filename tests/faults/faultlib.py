"""Shared pieces of the fault runs: the tool under a harness, a private Prosody, the
commander, stdout/stderr capture with arrival times, and the parsers for what the tool
prints.

Everything here runs under /usr/bin/python3 and talks to loopback only.
"""

import base64
import bisect
import fcntl
import json
import os
import re
import signal
import subprocess
import termios
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROSODY_SH = os.path.join(ROOT, "scripts", "prosody.sh")
COMMANDER = os.path.join(ROOT, "tests", "support", "commander.py")
SYSTEM_PYTHON = "/usr/bin/python3"

ONLINE_RE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d <([^>]+)> sent online status$")
PRESENCE_ERROR_RE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d There was an error while sending online presence stanza (.*)$")
# The local end of a connection as the tool's connection errors name it.
ENDPOINT_RE = re.compile(r"tcp (\S+)->(\S+?):")

# Session error lines on stdout (the error callback's text and a line break). The texts
# that a failing session reports start with one of these.
SESSION_ERROR_RE = re.compile(
    rb"(?:NextStart |stream error: |unknown namespace |unexpected XMPP packet "
    rb"|(?:read|write|close) tcp |tls: )[^\n]*\n")
# The connection-failure line has no line break: its text runs up to whatever the tool
# writes next.
CONNECT_FAILURE = b"Failed to connect to server. Exiting... XMPP connection failed: "
CONNECT_FAILURE_RE = re.compile(re.escape(CONNECT_FAILURE) +
                                rb"(.*?)(?=Failed to connect to server\. |NextStart |SEND:\n|RECV:\n|\n|$)",
                                re.S)

# How the tool writes its presence and its acknowledgement on the wire.
CHAT_PRESENCE_RE = re.compile(rb'<presence type="chat" from="([^"]+)">')
ACK_BODIES = (b"{&#34;status&#34;: &#34;OK&#34;}", b"{&quot;status&quot;: &quot;OK&quot;}",
              b'{"status": "OK"}')
BLOCK_MARK_RE = re.compile(rb"SEND:\n|RECV:\n|\n\n")
AUTH_PLAIN_RE = re.compile(rb"<auth xmlns=[\"']urn:ietf:params:xml:ns:xmpp-sasl[\"'] "
                           rb"mechanism=[\"']PLAIN[\"']>")


class Abort(Exception):
    """A scenario cannot go on; the text says why."""


def now():
    return time.monotonic()


def wait_until(predicate, timeout, step=0.1):
    """Polls `predicate` until it is true or `timeout` seconds have passed; returns its
    last value."""
    deadline = now() + timeout
    while True:
        value = predicate()
        if value or now() >= deadline:
            return value
        time.sleep(step)


def port_free(port):
    import socket
    for host in ("127.0.0.1", "127.0.0.2"):
        with socket.socket() as s:
            s.settimeout(0.5)
            if s.connect_ex((host, port)) == 0:
                return False
    return True


def raise_file_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


class Prosody:
    """A private Prosody in its own directory, managed through scripts/prosody.sh."""

    def __init__(self, directory, port, log):
        self.dir = directory
        self.port = port
        self.log = log

    def _run(self, *args, env=None):
        e = dict(os.environ)
        e.setdefault("PROSODY_LOG_LEVEL", "warn")
        if env:
            e.update(env)
        with open(self.log, "a") as out:
            return subprocess.run([PROSODY_SH, *args], stdout=out, stderr=out, env=e,
                                  stdin=subprocess.DEVNULL, timeout=60).returncode

    def start(self, units, password):
        if not port_free(self.port):
            raise Abort("port %d is in use" % self.port)
        if self._run("start", self.dir, str(self.port), str(units), password) != 0:
            raise Abort("Prosody did not start (see %s)" % self.log)

    def account(self, user, password):
        if self._run("account", self.dir, "localhost", user, password) != 0:
            raise Abort("could not create account %s" % user)

    def pid(self):
        r = subprocess.run([PROSODY_SH, "pid", self.dir], capture_output=True, text=True)
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else None

    def stop(self):
        self._run("stop", self.dir)

    @property
    def ca(self):
        return os.path.join(self.dir, "ca.pem")

    @property
    def ca_dir(self):
        return os.path.join(self.dir, "ca-dir")


def write_credentials(path, password, ports):
    """One record per unit: unit1..unitN@localhost, unit k at ports[k-1]."""
    records = [{"username": "unit%d" % (i + 1), "password": password, "host": "localhost",
                "port": port, "ping": 30} for i, port in enumerate(ports)]
    with open(path, "w") as f:
        json.dump(records, f)
    return ["unit%d@localhost" % (i + 1) for i in range(len(ports))]


def chunks(fd):
    """The chunks read from `fd` until its end or a read error, each with when it arrived."""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:
            return
        if not chunk:
            return
        yield now(), chunk


class StdoutCapture:
    """Reads the tool's stdout from a pipe into memory and a file, noting when each chunk
    arrived. Reading starts when `release()` is called (at once unless held)."""

    def __init__(self, fd, path, hold=False):
        self.fd = fd
        self.file = open(path, "wb")
        self.data = bytearray()
        self.times = []  # arrival time of each chunk
        self.ends = []  # offset just past each chunk
        self.lock = threading.Lock()
        self.eof = threading.Event()
        self.gate = threading.Event()
        if not hold:
            self.gate.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def release(self):
        self.gate.set()

    def pending_in_pipe(self):
        """Bytes written to the pipe and not yet read."""
        buf = bytearray(4)
        fcntl.ioctl(self.fd, termios.FIONREAD, buf)
        return int.from_bytes(buf, "little")

    def _run(self):
        self.gate.wait()
        for t, chunk in chunks(self.fd):
            with self.lock:
                self.data += chunk
                self.times.append(t)
                self.ends.append(len(self.data))
            self.file.write(chunk)
        self.file.flush()
        self.eof.set()

    def size(self):
        with self.lock:
            return len(self.data)

    def snapshot(self):
        with self.lock:
            return bytes(self.data)

    def time_of(self, offset):
        """When the byte at `offset` arrived."""
        with self.lock:
            i = bisect.bisect_right(self.ends, offset)
            return self.times[min(i, len(self.times) - 1)] if self.times else None

    def quiesce(self, quiet, timeout):
        """Waits until nothing has arrived for `quiet` seconds (at most `timeout`)."""
        deadline = now() + timeout
        while now() < deadline:
            with self.lock:
                last = self.times[-1] if self.times else None
            if last is None or now() - last >= quiet:
                return True
            time.sleep(0.1)
        return False

    def close(self):
        self.file.flush()


class StderrCapture:
    """Reads the tool's program log line by line, noting when each line arrived."""

    def __init__(self, fd, path):
        self.fd = fd
        self.file = open(path, "wb")
        self.lines = []  # (time, text)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        rest = b""
        for t, chunk in chunks(self.fd):
            self.file.write(chunk)
            rest += chunk
            *complete, rest = rest.split(b"\n")
            with self.lock:
                self.lines += [(t, c.decode("utf-8", "replace")) for c in complete]
        self.file.flush()

    def all(self):
        with self.lock:
            return list(self.lines)

    def online(self, since=None):
        """(time, jid) of every "sent online status" line."""
        out = []
        for t, line in self.all():
            m = ONLINE_RE.match(line)
            if m and (since is None or t >= since):
                out.append((t, m.group(1)))
        return out

    def presence_errors(self):
        out = []
        for t, line in self.all():
            m = PRESENCE_ERROR_RE.match(line)
            if m:
                out.append((t, m.group(1)))
        return out

    def close(self):
        self.file.flush()


class Tool:
    """The fleet under test, with its outputs captured."""

    def __init__(self, binary, workdir, credentials, ca, ca_dir, hold_stdout=False,
                 pipe_size=None):
        self.binary = binary
        self.workdir = workdir
        env = dict(os.environ)
        env.update({
            "CREDENTIALS_FILE_LOCATION": credentials,
            "PRESENCE_STATUS_DELAY": "1",
            "COMMAND_REPLY_DELAY": "1",
        })
        if ca:
            env["SSL_CERT_FILE"] = ca
            env["SSL_CERT_DIR"] = ca_dir
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        if pipe_size:
            fcntl.fcntl(out_w, fcntl.F_SETPIPE_SZ, pipe_size)
            self.pipe_size = fcntl.fcntl(out_w, fcntl.F_GETPIPE_SZ)
        else:
            self.pipe_size = fcntl.fcntl(out_w, fcntl.F_GETPIPE_SZ)
        self.stdout = StdoutCapture(out_r, os.path.join(workdir, "stdout.log"), hold=hold_stdout)
        self.stderr = StderrCapture(err_r, os.path.join(workdir, "stderr.log"))
        self.started = now()
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=out_w,
                                     stderr=err_w, env=env, cwd=workdir)
        os.close(out_w)
        os.close(err_w)
        with open(os.path.join(workdir, "tool.pid"), "w") as f:
            f.write("%d\n" % self.proc.pid)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def wait_online(self, jids, timeout):
        want = set(jids)
        return wait_until(lambda: want <= {j for _, j in self.stderr.online()}, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.stdout.release()
        self.stdout.eof.wait(5)
        self.stdout.close()
        self.stderr.thread.join(5)
        self.stderr.close()


def run_commander(prosody, jid, password, targets, count, timeout, log_path):
    """Runs the commander against `prosody`; returns (exit status, summary or None, end
    time)."""
    to_file = log_path + ".to"
    with open(to_file, "w") as f:
        f.write("\n".join(targets) + "\n")
    cmd = [SYSTEM_PYTHON, COMMANDER, "--jid", jid, "--password", password, "--host",
           "127.0.0.1", "--port", str(prosody.port), "--ca", prosody.ca, "--to-file", to_file,
           "--count", str(count), "--timeout", str(timeout)]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 30,
                           stdin=subprocess.DEVNULL)
        rc, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        rc, out, err = 124, e.stdout or "", e.stderr or ""
        if isinstance(out, bytes):
            out, err = out.decode(), (err or b"").decode()
    end = now()
    with open(log_path, "w") as f:
        f.write("exit %d\n%s\n%s" % (rc, out, err))
    summary = None
    for line in out.splitlines():
        if line.startswith("{"):
            try:
                summary = json.loads(line)
            except ValueError:
                pass
    return rc, summary, end


def session_errors(data):
    """(offset, text) of every session error line in the tool's stdout."""
    return [(m.start(), m.group(0)[:-1].decode("utf-8", "replace"))
            for m in SESSION_ERROR_RE.finditer(data)]


def connect_failures(data):
    """(offset, text) of every connection-failure line in the tool's stdout."""
    return [(m.start(), m.group(1).decode("utf-8", "replace"))
            for m in CONNECT_FAILURE_RE.finditer(data)]


def count_acks(data):
    return sum(data.count(b) for b in ACK_BODIES)


def plain_messages(users, password):
    """The base64 forms of the PLAIN initial response for each user, with and without an
    authorisation identity."""
    out = []
    for jid in users:
        local = jid.split("@", 1)[0]
        for raw in ("\0%s\0%s" % (local, password), "%s\0%s\0%s" % (jid, local, password),
                    "\0%s\0%s" % (jid, password)):
            out.append(base64.b64encode(raw.encode()).decode())
    return out


def check_blocks(data):
    """Checks that stdout is made of whole traffic-log blocks: each "SEND:\\n" or
    "RECV:\\n", then its bytes, then "\\n\\n". Blocks of different sessions may
    interleave at the boundaries of those three writes, so two heads can come before their
    data, and two data writes can sit side by side before their ends.

    Returns (blocks, problem) where problem is None when the log is well formed, else a
    short description with the offset where it went wrong."""
    opened = ended = 0  # heads seen, ends seen
    lo = hi = 0  # range of the number of blocks whose data has come but not their end
    pos = 0

    def data_token(start, stop):
        # Bytes between two markers: one data write, or several that came side by side,
        # at most one per block still waiting for its data.
        nonlocal lo, hi
        if start == stop:
            return None
        if opened - ended - lo < 1:
            return "data with no block open at offset %d: %r" % (start, data[start:start + 60])
        lo, hi = lo + 1, opened - ended
        return None

    for m in BLOCK_MARK_RE.finditer(data):
        problem = data_token(pos, m.start())
        if problem:
            return opened, problem
        if m.group(0) == b"\n\n":
            if hi < 1:
                return opened, "block end with no data before it at offset %d" % m.start()
            lo, hi = max(lo, 1) - 1, hi - 1
            ended += 1
        else:
            opened += 1
        pos = m.end()
    problem = data_token(pos, len(data))
    if problem:
        return opened, problem
    if opened != ended:
        return opened, "%d block(s) not ended at end of log" % (opened - ended)
    if lo != 0:
        return opened, "data without its block end at end of log"
    return opened, None


def check_blocks_selftest():
    """The block checker against small logs with known answers; returns the failed
    cases."""
    S, R, E = b"SEND:\n", b"RECV:\n", b"\n\n"
    cases = [
        (S + b"<a/>" + E + R + b"<b/>" + E, None),
        (S + S + b"<a/>" + E + b"<b/>" + E, None),  # heads side by side
        (S + R + b"<a/>" + b"<b/>" + E + E, None),  # data side by side
        (S + b"<a/>" + S + E + b"<b/>" + E, None),  # a head between data and end
        (S + b"<a/>" + E + S, "not ended"),
        (S + b"<a/>", "not ended"),
        (S + b"<a/>" + E + b"stray\n", "data with no block open"),
        (S + b"<a/>" + E + E, "block end with no data"),
        (b"<a/>" + E, "data with no block open"),
        (S + S + b"<a/>" + E, "not ended"),
        (S + b"<a/>" + b"<b/>" + E + E, "block end with no data"),
    ]
    failed = []
    for log, want in cases:
        _, got = check_blocks(log)
        if (want is None) != (got is None) or (want and want not in got):
            failed.append("%r: expected %s, got %s" % (log, want, got))
    return failed


class Result:
    """One scenario's result line: ordered fields, checks, and a short excerpt on
    failure."""

    def __init__(self, name):
        self.name = name
        self.fields = [("fault", name)]
        self.failures = []
        self.notes = []

    def set(self, key, value):
        for i, (k, _) in enumerate(self.fields):
            if k == key:
                self.fields[i] = (key, value)
                return
        self.fields.append((key, value))

    def check(self, ok, why):
        if not ok:
            self.failures.append(why)
        return ok

    def note(self, text):
        self.notes.append(text)

    def line(self):
        parts = ["%s=%s" % (k, v) for k, v in self.fields]
        parts.append("result=%s" % ("FAIL" if self.failures else "PASS"))
        return " ".join(parts)

    def excerpt(self):
        return ["  " + f for f in self.failures] + ["  note: " + n for n in self.notes]
