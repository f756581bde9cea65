#!/usr/bin/python3
"""Benchmark of the login mechanisms: what a storm of logins costs the server and the tool
with PLAIN and with SCRAM-SHA-256, and what client certificates cost the tool at start.

Logins: for each server set-up (Prosody with hashed storage, Prosody with plain storage,
ejabberd with SCRAM-SHA-256 keys), N units log in at once, once with SASL_MECHANISMS=PLAIN
and once with SCRAM-SHA-256. The server's CPU time (user + system, from /proc) is taken
before the start and when the statistics line says every unit is established; divided by
N, it is the server's CPU per login. The tool's own CPU until then, and the summary's
median SASL step, are given beside it. Prosody's hashed storage is made from the account
files at the first login, so a PLAIN warm-up run goes first there.

Certificates: N units each with a certificate and key of their own (EC P-256, made by a
throwaway CA), then N units sharing one pair, then N units without; the tool starts with
CONNECT_RATE=0.001 (so the units wait, holding their settings) against a port where nothing
listens. Start-up time is the time until the last record has been logged (the files are
read as the records are), memory the resident size once it has.

Usage: bench/logins.py [--units 5000] [--certificates 20000] [--port-base 29540]
       [--build-dir build] [--out bench-logins] [--skip-logins] [--skip-certificates]
"""

import argparse
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

from lib import REPO, absolute, cpu_seconds, rss_kb, script


class Fleet:
    """fleetload with a credentials file of its own, its standard output to /dev/null."""

    def __init__(self, binary, workdir, records, env):
        os.makedirs(workdir, exist_ok=True)
        with open(os.path.join(workdir, "units.json"), "w") as f:
            json.dump(records, f)
        self.err_path = os.path.join(workdir, "err.txt")
        full = dict(os.environ, CREDENTIALS_FILE_LOCATION="units.json",
                    SUMMARY_FILE="summary.json", STATS_INTERVAL="1", **env)
        self.err = open(self.err_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary], cwd=workdir, env=full,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.workdir = workdir

    def wait_for(self, pattern, limit):
        deadline = time.monotonic() + limit
        regex = re.compile(pattern)
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.err_path) as f:
                text = f.read()
            m = regex.search(text)
            if m:
                return m, text
            time.sleep(0.05)
        return None, ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        try:
            with open(os.path.join(self.workdir, "summary.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}


def login_run(binary, out, name, server_pid, port, ca_dir, units, password, mechanism):
    records = [{"username": "unit%d" % i, "password": password(i), "host": "localhost",
                "port": port} for i in range(1, units + 1)]
    before = cpu_seconds(server_pid)
    fleet = Fleet(binary, os.path.join(out, name), records,
                  {"SASL_MECHANISMS": mechanism, "SSL_CERT_FILE": os.path.join(ca_dir, "ca.pem"),
                   "SSL_CERT_DIR": os.path.join(ca_dir, "ca-dir")})
    m, _ = fleet.wait_for(r"stats: established %d of %d" % (units, units), 300)
    took = time.monotonic() - fleet.started
    server = cpu_seconds(server_pid) - before
    tool = cpu_seconds(fleet.proc.pid) if fleet.proc.poll() is None else float("nan")
    summary = fleet.stop()
    sasl = summary.get("histograms", {}).get("sasl", {})
    counts = summary.get("counts", {})
    return {"run": name, "mechanism": mechanism, "units": units, "established": m is not None,
            "seconds_to_all": round(took, 2),
            "server_cpu_ms_per_login": round(1000 * server / units, 3),
            "tool_cpu_ms_per_login": round(1000 * tool / units, 3),
            "sasl_p50_ms": round(1000 * sasl.get("p50", 0), 2),
            "sasl_p90_ms": round(1000 * sasl.get("p90", 0), 2),
            "logins": {k: v for k, v in counts.items() if k.startswith("logins_") and v}}


def logins(args, binary, out):
    rows = []
    base = args.port_base
    n = args.units
    setups = [
        ("prosody-hashed", "prosody", base, {"PROSODY_AUTHENTICATION": "internal_hashed",
                                             "PROSODY_PASSWORD_HASH": "SHA-256"}),
        ("prosody-plain", "prosody", base + 1, {}),
        ("ejabberd-scram", "ejabberd", base + 4, {"EJABBERD_ACCOUNTS": str(n),
                                                  "EJABBERD_SCRAM_HASH": "sha256"}),
    ]
    for name, kind, port, env in setups:
        d = os.path.join(out, name)
        if kind == "prosody":
            script("prosody.sh", "start", d, str(port), str(n), "secret", env=env)
            pid = int(script("prosody.sh", "pid", d))
            password = lambda i: "secret"
        else:
            script("ejabberd.sh", "start", d, str(port), "secret", env=env)
            pid = int(script("ejabberd.sh", "pid", d))
            password = lambda i: "secret%d" % i
        try:
            if name == "prosody-hashed":
                login_run(binary, out, name + "-warmup", pid, port, d, n, password, "PLAIN")
            for mechanism in ("PLAIN", "SCRAM-SHA-256", "PLAIN", "SCRAM-SHA-256"):
                row = login_run(binary, out, "%s-%s-%d" % (name, mechanism, len(rows)), pid,
                                port, d, n, password, mechanism)
                row["server"] = name
                rows.append(row)
                print(json.dumps(row), flush=True)
        finally:
            script("prosody.sh" if kind == "prosody" else "ejabberd.sh", "stop", d)
    return rows


def make_certificates(directory, count):
    """count EC P-256 key pairs and certificates from a throwaway CA, in PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bench CA")])
    paths = []
    for i in range(1, count + 1):
        key = ec.generate_private_key(ec.SECP256R1())
        jid = "unit%d@localhost" % i
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, jid)]))
                .issuer_name(ca_name).public_key(key.public_key())
                .serial_number(i).not_valid_before(now)
                .not_valid_after(now + datetime.timedelta(days=30))
                .sign(ca_key, hashes.SHA256()))
        c = os.path.join(directory, "unit%d.pem" % i)
        k = os.path.join(directory, "unit%d.key" % i)
        with open(c, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(k, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        paths.append((c, k))
    return paths


def certificate_run(binary, out, name, records, library, mechanism):
    fleet = Fleet(binary, os.path.join(out, name), records,
                  {"SASL_MECHANISMS": mechanism, "TLS_LIBRARY": library, "CONNECT_RATE": "0.001"})
    n = len(records)
    deadline = time.monotonic() + 300
    took = None
    while time.monotonic() < deadline and fleet.proc.poll() is None:
        with open(fleet.err_path) as f:
            if f.read().count("Credential [redacted]") >= n:
                took = time.monotonic() - fleet.started
                break
        time.sleep(0.02)
    time.sleep(1.0)
    rss = rss_kb(fleet.proc.pid) if fleet.proc.poll() is None else 0
    fleet.stop()
    return {"run": name, "library": library, "units": n,
            "start_seconds": round(took, 2) if took else None, "rss_mib": round(rss / 1024, 1)}


def certificates(args, binary, out):
    n = args.certificates
    made = time.monotonic()
    paths = make_certificates(os.path.join(out, "certs"), n)
    print("made %d certificates in %.1f s" % (n, time.monotonic() - made), flush=True)
    dead = args.port_base + 9  # nothing listens there
    base = {"host": "localhost", "port": dead}
    variants = {
        "distinct": [dict(base, username="unit%d" % i, certificate=c, key=k)
                     for i, (c, k) in enumerate(paths, 1)],
        "shared": [dict(base, username="unit%d" % i, certificate=paths[0][0], key=paths[0][1])
                   for i in range(1, n + 1)],
        "none": [dict(base, username="unit%d" % i, password="secret") for i in range(1, n + 1)],
    }
    rows = []
    for library in ("gnutls", "openssl"):
        for variant, records in variants.items():
            mechanism = "PLAIN" if variant == "none" else "EXTERNAL"
            row = certificate_run(binary, out, "certs-%s-%s" % (library, variant), records,
                                  library, mechanism)
            row["certificates"] = variant
            rows.append(row)
            print(json.dumps(row), flush=True)
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--units", type=int, default=5000)
    p.add_argument("--certificates", type=int, default=20000)
    p.add_argument("--port-base", type=int, default=29540)
    p.add_argument("--build-dir", type=absolute, default=os.path.join(REPO, "build"))
    p.add_argument("--out", type=absolute, default=os.path.join(REPO, "bench-logins"))
    p.add_argument("--skip-logins", action="store_true")
    p.add_argument("--skip-certificates", action="store_true")
    args = p.parse_args()
    binary = os.path.join(args.build_dir, "fleetload")
    out = args.out
    os.makedirs(out, exist_ok=True)
    report = {}
    if not args.skip_logins:
        report["logins"] = logins(args, binary, out)
    if not args.skip_certificates:
        report["certificates"] = certificates(args, binary, out)
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    print("report: %s" % os.path.join(out, "report.json"))
    incomplete = [r["run"] for r in report.get("logins", []) if not r["established"]]
    incomplete += [r["run"] for r in report.get("certificates", []) if r["start_seconds"] is None]
    if incomplete:
        print("runs that did not complete: %s" % ", ".join(incomplete), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
