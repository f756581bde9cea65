#!/usr/bin/python3
"""One fault run of fleetload against loopback servers, printing one result line.

  scenarios.py NAME --units N --tool PATH --results DIR --port-base P [--sources A,B]

NAME is one of server-kill, conn-reset, stall, stdout-stall, secrets. Each run works in
DIR/NAME (outputs of the tool, the servers' logs, the commander's summary) and stops
everything it started before it exits. Exit status 0 when every check passed.
"""

import argparse
import collections
import json
import os
import secrets as tokens
import shutil
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib as fl  # noqa: E402
import netfaults  # noqa: E402

ROUND_S = 60  # PRESENCE_STATUS_DELAY=1
NEGOTIATION_BOUND_S = 120  # 8 close waits of 15 s without a byte from the server
STALL_S = 30


class Context:
    def __init__(self, args):
        self.args = args
        self.units = args.units
        self.dir = os.path.join(args.results, args.name)
        self.base = args.port_base
        self.cleanups = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def password(self):
        return "pw-" + tokens.token_hex(8)

    def secrets(self, password, users):
        with open(self.path("secrets.json"), "w") as f:
            json.dump({"password": password, "users": users}, f)

    def prosody(self, port, password):
        p = fl.Prosody(self.path("prosody"), port, self.path("prosody.out"))
        self.cleanups.append(p.stop)
        p.start(self.units, password)
        return p

    def tool(self, credentials, prosody=None, **kw):
        t = fl.Tool(self.args.tool, self.dir, credentials, prosody.ca if prosody else None,
                    prosody.ca_dir if prosody else None, **kw)
        self.cleanups.append(t.stop)
        return t

    def server(self, s):
        self.cleanups.append(s.stop)
        return s

    def cleanup(self):
        while self.cleanups:
            fn = self.cleanups.pop()
            try:
                fn()
            except Exception:  # noqa: BLE001 - the other cleanups still run
                traceback.print_exc()


def login_timeout(units):
    return 60 + units / 20


def wait_online(tool, jids, res):
    if not tool.wait_online(jids, login_timeout(len(jids))):
        got = {j for _, j in tool.stderr.online()}
        raise fl.Abort("only %d of %d units came online" % (len(got & set(jids)), len(jids)))
    res.set("sessions", len(jids))


def quiet_point(tool, res):
    """Lets stdout settle; returns what it holds and checks that no session has failed
    so far."""
    tool.stdout.quiesce(1.0, 10)
    before = tool.stdout.snapshot()
    early = fl.session_errors(before) + fl.connect_failures(before)
    if early:
        res.check(False, "%d failure report(s) before the fault, first: %s" %
                  (len(early), early[0][1]))
    return before


def most_common(texts):
    if not texts:
        return "none"
    text, n = collections.Counter(texts).most_common(1)[0]
    return "%dx %s" % (n, text[:160])


def round_window(t1, k):
    """Times of the lines of presence round k (1 = the first), given when round 1
    logged."""
    start = t1 + ROUND_S * (k - 1)
    return start - 20, start + 40


def server_kill(ctx, res):
    n = ctx.units
    password = ctx.password()
    prosody = ctx.prosody(ctx.base + 1, password)
    creds = ctx.path("credentials.json")
    jids = fl.write_credentials(creds, password, [prosody.port] * n)
    ctx.secrets(password, jids)
    tool = ctx.tool(creds, prosody)
    wait_online(tool, jids, res)
    before = quiet_point(tool, res)
    rss_before = tool.rss_kb()

    pid = prosody.pid()
    if pid is None:
        raise fl.Abort("Prosody is not running before the kill")
    os.kill(pid, signal.SIGKILL)
    t_kill = fl.now()
    fl.wait_until(lambda: prosody.pid() is None, 10)
    res.set("injected", 1)

    def reports():
        return fl.session_errors(tool.stdout.snapshot()[len(before):])

    fl.wait_until(lambda: len(reports()) >= n, 30, step=0.5)

    # The rounds after the kill. The first write on a connection whose peer is gone is
    # taken by the kernel (the peer's RST comes back after it), so the round after the
    # kill may still log successes; the one after it has no connection left to write on.
    t1 = tool.stderr.online()[0][0]
    r = 1
    while t1 + ROUND_S * (r - 1) <= t_kill + 1:
        r += 1

    def outcomes(k):
        lo, hi = round_window(t1, k)
        ok = [j for t, j in tool.stderr.online() if lo <= t < hi]
        err = [e for t, e in tool.stderr.presence_errors() if lo <= t < hi]
        return ok, err

    _, last_hi = round_window(t1, r + 1)
    fl.wait_until(lambda: sum(map(len, outcomes(r + 1))) >= n, last_hi - 10 - fl.now(), step=0.5)
    time.sleep(2)
    rss_after = tool.rss_kb()
    alive = tool.alive()

    errors = reports()
    ok1, err1 = outcomes(r)
    ok2, err2 = outcomes(r + 1)
    endpoints = {m.group(1) for m in (fl.ENDPOINT_RE.search(e) for e in err2) if m}
    res.set("alive_after", max(0, n - len(errors)))
    res.set("errors_reported", len(errors))
    res.set("presence_ok_round%d" % r, len(ok1))
    res.set("presence_errors_round%d" % r, len(err1))
    res.set("presence_errors_round%d" % (r + 1), len(err2))
    res.set("rss_kb_before", rss_before)
    res.set("rss_kb_after", rss_after)
    res.set("tool_up", int(alive))

    res.check(len(errors) == n, "%d read-failure reports for %d sessions" % (len(errors), n))
    res.note("report: " + most_common([e for _, e in errors]))
    dup = [j for j, c in collections.Counter(ok1).items() if c > 1]
    res.check(not dup, "round %d: units sent twice: %s" % (r, dup[:5]))
    res.check(len(ok1) + len(err1) == n,
              "round %d: %d successes + %d failures for %d units" % (r, len(ok1), len(err1), n))
    res.check(len(err2) == n and not ok2,
              "round %d: %d failures and %d successes for %d units" % (r + 1, len(err2), len(ok2),
                                                                      n))
    if len(endpoints) == len(err2):
        res.check(len(endpoints) == n, "round %d: failures on %d distinct connections" %
                  (r + 1, len(endpoints)))
    res.note("round %d failure: %s" % (r + 1, most_common(err2)))
    res.check(alive, "the tool exited (status %s)" % tool.proc.returncode)
    res.check(0 < rss_after <= rss_before * 1.1 + 2048,
              "RSS grew from %d kB to %d kB" % (rss_before, rss_after))


def conn_reset(ctx, res):
    n = ctx.units
    password = ctx.password()
    prosody = ctx.prosody(ctx.base + 11, password)
    prosody.account("commander", password)
    victim_port, keep_port = ctx.base + 12, ctx.base + 13
    for port in (victim_port, keep_port):
        if not fl.port_free(port):
            raise fl.Abort("port %d is in use" % port)
    proxy = ctx.server(netfaults.ResetProxy([victim_port, keep_port], ("127.0.0.1",
                                                                       prosody.port)))
    # Every fourth unit connects through the port whose connections get reset.
    ports = [victim_port if (i + 1) % 4 == 0 else keep_port for i in range(n)]
    creds = ctx.path("credentials.json")
    jids = fl.write_credentials(creds, password, ports)
    ctx.secrets(password, jids)
    victims = [j for j, p in zip(jids, ports) if p == victim_port]
    keep = [j for j, p in zip(jids, ports) if p == keep_port]
    tool = ctx.tool(creds, prosody)
    wait_online(tool, jids, res)
    before = quiet_point(tool, res)
    res.check(proxy.open_count(victim_port) == len(victims),
              "%d relayed connections for %d units to reset" %
              (proxy.open_count(victim_port), len(victims)))

    reset = proxy.reset(victim_port)
    res.set("injected", reset)

    def reports():
        return fl.session_errors(tool.stdout.snapshot()[len(before):])

    fl.wait_until(lambda: len(reports()) >= reset, 20, step=0.5)
    rc, summary, _ = fl.run_commander(prosody, "commander@localhost", password, keep, 1,
                                      30 + len(keep) / 20, ctx.path("commander.json"))
    time.sleep(1)
    errors = reports()
    alive = tool.alive()
    acked = summary["acked"] if summary else 0
    per_sender = summary["per_sender"] if summary else {}
    res.set("alive_after", n - len(errors))
    res.set("errors_reported", len(errors))
    res.set("expected_acks", len(keep))
    res.set("acked", acked)
    res.set("tool_up", int(alive))

    res.check(reset == len(victims), "reset %d connections, expected %d" % (reset, len(victims)))
    res.check(len(errors) == reset, "%d read-failure reports for %d reset sessions" %
              (len(errors), reset))
    res.note("report: " + most_common([e for _, e in errors]))
    res.check(rc == 0 and acked == len(keep),
              "commander exit %d, %d of %d acknowledged" % (rc, acked, len(keep)))
    wrong = sorted(set(per_sender) ^ set(keep))
    res.check(not wrong, "acknowledgements from the wrong units: %s" % wrong[:5])
    twice = sorted(j for j, c in per_sender.items() if c != 1)
    res.check(not twice, "units that acknowledged more than once: %s" % twice[:5])
    res.check(alive, "the tool exited (status %s)" % tool.proc.returncode)


def stall(ctx, res):
    n = ctx.units
    port = ctx.base + 21
    if not fl.port_free(port):
        raise fl.Abort("port %d is in use" % port)
    server = ctx.server(netfaults.StallServer(port))
    password = ctx.password()
    creds = ctx.path("credentials.json")
    jids = fl.write_credentials(creds, password, [port] * n)
    ctx.secrets(password, jids)
    tool = ctx.tool(creds)
    if not fl.wait_until(lambda: len(server.answered) >= n, 30):
        raise fl.Abort("the stalling server answered %d of %d stream headers" %
                       (len(server.answered), n))
    res.set("injected", len(server.answered))
    res.set("sessions", n)
    first, last = min(server.answered), max(server.answered)

    def failures():
        return fl.connect_failures(tool.stdout.snapshot())

    fl.wait_until(lambda: len(failures()) >= n, last + NEGOTIATION_BOUND_S + 40 - fl.now(),
                  step=0.5)
    time.sleep(2)  # any second report per task would show by now
    found = failures()
    times = [tool.stdout.time_of(off) for off, _ in found]
    alive = tool.alive()
    res.set("failures", len(found))
    if times:
        res.set("first_failure_s", "%.1f" % (min(times) - first))
        res.set("last_failure_s", "%.1f" % (max(times) - last))
    res.set("tool_up", int(alive))

    res.check(len(found) == n, "%d connection-failure lines for %d connect tasks" %
              (len(found), n))
    if times:
        res.check(min(times) - first >= NEGOTIATION_BOUND_S - 10,
                  "a connect task failed %.1f s after the server fell silent" % (min(times) - first))
        res.check(max(times) - last <= NEGOTIATION_BOUND_S + 30,
                  "a connect task failed only %.1f s after the server fell silent" %
                  (max(times) - last))
    res.note("failure: " + most_common([t for _, t in found]))
    # A failed establishment's drain task may add one report: its read fails when the
    # closing sequence closes the connection under it.
    drains = [t for _, t in fl.session_errors(tool.stdout.snapshot())]
    res.set("drain_reports", len(drains))
    odd = [t for t in drains
           if not (t.startswith("NextStart ") and t.endswith("use of closed network connection"))]
    res.check(not odd, "unexpected session error lines: %s" % odd[:3])
    ends = [m.group(1) for m in (fl.ENDPOINT_RE.search(t) for t in drains) if m]
    res.check(len(drains) <= n and len(set(ends)) == len(ends),
              "%d drain reports on %d distinct connections for %d connect tasks" %
              (len(drains), len(set(ends)), n))
    res.check(alive, "the tool exited (status %s)" % tool.proc.returncode)


def stdout_stall(ctx, res):
    n = ctx.units
    password = ctx.password()
    prosody = ctx.prosody(ctx.base + 31, password)
    prosody.account("commander", password)
    creds = ctx.path("credentials.json")
    jids = fl.write_credentials(creds, password, [prosody.port] * n)
    ctx.secrets(password, jids)
    broken = fl.check_blocks_selftest()
    res.check(not broken, "the log checker fails its own cases: %s" % broken[:2])

    # stdout goes to a one-page pipe that nobody reads for the first STALL_S seconds.
    tool = ctx.tool(creds, prosody, hold_stdout=True, pipe_size=4096)
    stall_end = tool.started + STALL_S
    res.set("injected", 1)
    res.set("stall_s", STALL_S)
    wait_online(tool, jids, res)
    per_unit = 2
    budget = stall_end - fl.now() - 3
    if budget < 5:
        raise fl.Abort("the units took too long to come online to command them during the stall")
    rc, summary, done = fl.run_commander(prosody, "commander@localhost", password, jids,
                                         per_unit, budget, ctx.path("commander.json"))
    acked = summary["acked"] if summary else 0
    time.sleep(max(0.0, stall_end - fl.now()))
    read_during_stall = tool.stdout.size()
    pending = tool.stdout.pending_in_pipe()
    tool.stdout.release()
    time.sleep(0.5)
    tool.stdout.quiesce(2.0, 30)
    tool.stderr.thread.join(0.5)
    data = tool.stdout.snapshot()
    alive = tool.alive()

    blocks, problem = fl.check_blocks(data)
    ack_blocks = fl.count_acks(data)
    sent = collections.Counter(j.decode() for j in fl.CHAT_PRESENCE_RE.findall(data))
    online = collections.Counter(j for _, j in tool.stderr.online())
    failures = fl.session_errors(data) + fl.connect_failures(data)
    res.set("acked", acked)
    res.set("acked_in_stall", int(rc == 0 and done < stall_end))
    res.set("pipe_bytes", pending)
    res.set("queued_kb", len(data) // 1024)
    res.set("blocks", blocks)
    res.set("ack_blocks", ack_blocks)
    res.set("online_lines", sum(online.values()))
    res.set("presence_blocks", sum(sent.values()))
    res.set("tool_up", int(alive))

    res.check(rc == 0 and acked == per_unit * n,
              "commander exit %d, %d of %d acknowledged" % (rc, acked, per_unit * n))
    res.check(done < stall_end, "the acknowledgements came only after the stall ended")
    res.check(read_during_stall == 0, "stdout was read during the stall")
    # Whatever came out beyond the pipe's capacity had waited in the tool's own queue.
    res.check(pending > 0 and len(data) >= 4 * tool.pipe_size,
              "%d bytes in the pipe and %d in all after the stall: the tool was never held up" %
              (pending, len(data)))
    res.check(problem is None, "traffic log malformed: %s" % problem)
    res.check(ack_blocks == acked, "%d acknowledgement blocks for %d acknowledgements" %
              (ack_blocks, acked))
    res.check(sent == online, "presence blocks and online lines differ: %d blocks, %d lines" %
              (sum(sent.values()), sum(online.values())))
    res.check(set(online) == set(jids), "%d of %d units logged online" % (len(online), n))
    res.check(not failures, "failure reports in the log: %s" % [t for _, t in failures[:3]])
    res.check(alive, "the tool exited (status %s)" % tool.proc.returncode)


def scan_secrets(ctx, res):
    sources = [s for s in ctx.args.sources.split(",") if s]
    scanned = found_pw = found_b64 = auth = 0
    where = []
    for name in sources:
        d = os.path.join(ctx.args.results, name)
        try:
            with open(os.path.join(d, "secrets.json")) as f:
                s = json.load(f)
        except OSError:
            res.check(False, "%s left no record of its secrets" % name)
            continue
        needles = [s["password"].encode()] + [b.encode() for b in fl.plain_messages(
            s["users"], s["password"])]
        for log in ("stdout.log", "stderr.log"):
            try:
                with open(os.path.join(d, log), "rb") as f:
                    data = f.read()
            except OSError:
                res.check(False, "%s/%s is missing" % (name, log))
                continue
            scanned += len(data)
            auth += len(fl.AUTH_PLAIN_RE.findall(data))
            pw = data.count(needles[0])
            b64 = sum(data.count(x) for x in needles[1:])
            found_pw += pw
            found_b64 += b64
            if pw or b64:
                where.append("%s/%s" % (name, log))
    res.set("scanned", ",".join(sources) or "none")
    res.set("scanned_kb", scanned // 1024)
    res.set("auth_blocks", auth)
    res.set("passwords_found", found_pw)
    res.set("plain_b64_found", found_b64)
    res.check(sources, "nothing to scan")
    res.check(auth > 0, "no PLAIN authentication in the scanned logs: the scan saw no login")
    res.check(found_pw == 0 and found_b64 == 0, "secrets in %s" % ", ".join(where))


SCENARIOS = {
    "server-kill": (server_kill, 240),
    "conn-reset": (conn_reset, 150),
    "stall": (stall, 240),
    "stdout-stall": (stdout_stall, 150),
    "secrets": (scan_secrets, 60),
}


class Interrupted(Exception):
    pass


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("name", choices=sorted(SCENARIOS))
    p.add_argument("--units", type=int, default=300)
    p.add_argument("--tool", required=True)
    p.add_argument("--results", required=True)
    p.add_argument("--port-base", type=int, default=17800)
    p.add_argument("--sources", default="")
    args = p.parse_args(argv)
    args.tool = os.path.abspath(args.tool)
    args.results = os.path.abspath(args.results)

    ctx = Context(args)
    if args.name != "secrets":
        shutil.rmtree(ctx.dir, ignore_errors=True)
    os.makedirs(ctx.dir, exist_ok=True)
    fl.raise_file_limit()
    res = fl.Result(args.name)
    run, limit = SCENARIOS[args.name]

    def on_signal(signum, _frame):
        raise Interrupted("stopped by signal %d" % signum if signum != signal.SIGALRM else
                          "did not finish within %d s" % limit)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM):
        signal.signal(sig, on_signal)
    signal.alarm(int(limit + args.units / 10))
    try:
        run(ctx, res)
    except (fl.Abort, Interrupted) as e:
        res.check(False, str(e))
    except Exception as e:  # noqa: BLE001 - reported as a failed run
        traceback.print_exc()
        res.check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        signal.alarm(0)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
        ctx.cleanup()
    with open(os.path.join(ctx.dir, "result.txt"), "w") as f:
        f.write(res.line() + "\n" + "\n".join(res.excerpt()) + "\n")
    print(res.line())
    if res.failures:
        print("\n".join(res.excerpt()))
    return 1 if res.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
