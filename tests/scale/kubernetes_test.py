"""The Kubernetes deployment without a cluster: the Indexed Job's fields (shards, secret,
deadline, restart policy, requests, non-root), and the Containerfile's stages, checked
against the install script and against the libraries the built tool links."""
import os
import re
import subprocess
import sys

import yaml

import fleetcheck

DEPLOY = os.path.join(fleetcheck.SOURCE_DIR, "deploy", "kubernetes")
# Memory of one established session, an upper bound of the benchmark's figures (README).
SESSION_BYTES = 36 * 1024
UNITS = {"Ki": 1024, "Mi": 1024 ** 2, "Gi": 1024 ** 3, "K": 1000, "M": 1000 ** 2, "G": 1000 ** 3}


def quantity(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([KMG]i?)?", str(text))
    if not m:
        raise ValueError("not a memory quantity: %r" % text)
    return float(m.group(1)) * UNITS.get(m.group(2) or "", 1)


def cpu(text):
    text = str(text)
    return int(text[:-1]) / 1000 if text.endswith("m") else float(text)


def job_problems(job):
    p = []
    # The Job's and the pod template's bodies, under the field name the Kubernetes API gives them.
    body = job.get("spec", {})
    pod = body.get("template", {}).get("spec", {})
    containers = pod.get("containers", [])
    if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
        p.append("not a batch/v1 Job")
    if body.get("completionMode") != "Indexed":
        p.append("completionMode is not Indexed")
    if len(containers) != 1:
        return p + ["%d containers, expected 1" % len(containers)]
    c = containers[0]
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    shards = env.get("SHARD_COUNT")
    if not (shards and re.fullmatch(r"[1-9]\d*", shards)):
        p.append("SHARD_COUNT %r is not a count" % shards)
    elif not body.get("completions") == body.get("parallelism") == int(shards):
        p.append("completions %r, parallelism %r and SHARD_COUNT %s differ"
                 % (body.get("completions"), body.get("parallelism"), shards))
    for name in ("SHARD_INDEX", "JOB_COMPLETION_INDEX"):
        if name in env:
            p.append("%s is set by hand: every pod would run the same shard" % name)
    deadline = body.get("activeDeadlineSeconds")
    if not (isinstance(deadline, int) and deadline > 0):
        p.append("activeDeadlineSeconds %r" % deadline)
    if pod.get("restartPolicy") != "Never":
        p.append("restartPolicy %r" % pod.get("restartPolicy"))
    # The credentials file lies in a mounted Secret.
    path = env.get("CREDENTIALS_FILE_LOCATION") or ""
    secrets = {v["name"]: v["secret"].get("secretName") for v in pod.get("volumes", [])
               if "secret" in v}
    mounts = [m for m in c.get("volumeMounts", []) if m.get("name") in secrets]
    if not any(path.startswith(m["mountPath"].rstrip("/") + "/") for m in mounts):
        p.append("CREDENTIALS_FILE_LOCATION %r is not in a mounted Secret" % path)
    # Requests fit the sessions of one pod.
    requests = c.get("resources", {}).get("requests", {})
    per_pod = int(job.get("metadata", {}).get("annotations", {}).get("fleetload/units-per-pod", 0))
    try:
        if per_pod <= 0:
            p.append("no fleetload/units-per-pod annotation")
        elif quantity(requests.get("memory")) < per_pod * SESSION_BYTES:
            p.append("memory request %s is below %d sessions" % (requests.get("memory"), per_pod))
        if cpu(requests.get("cpu")) <= 0:
            p.append("no CPU request")
        limits = c.get("resources", {}).get("limits", {})
        if quantity(limits.get("memory")) < quantity(requests.get("memory")):
            p.append("memory limit below the request")
    except (ValueError, TypeError) as e:
        p.append("resources: %s" % e)
    security = pod.get("securityContext", {})
    user = security.get("runAsUser")
    if security.get("runAsNonRoot") is not True or not (isinstance(user, int) and user > 0):
        p.append("the pod may run as root")
    return p


def setup_list(mode):
    """The packages scripts/setup.sh installs in one of its modes."""
    text = open(os.path.join(fleetcheck.SOURCE_DIR, "scripts", "setup.sh")).read()
    m = re.search(r"^%s_packages=\((.*?)\)" % mode, text, re.S | re.M)
    return set(re.sub(r"#[^\n]*", "", m.group(1)).split()) if m else set()


def installed_with(roots):
    """The packages that a Debian system has after installing `roots`: the essential
    packages, the roots, and what they depend on (from the local package database)."""
    rows = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${Pre-Depends}, "
                           "${Depends}\n"], capture_output=True, text=True, check=True).stdout
    depends, essential = {}, []
    for row in rows.splitlines():
        name, is_essential, deps = (row.split("\t") + ["", ""])[:3]
        # "a (>= 1) | b, c:any" -> every alternative's name
        depends[name] = [re.split(r"[ :(]", alt.strip())[0]
                         for dep in deps.split(",") for alt in dep.split("|") if alt.strip()]
        if is_essential == "yes":
            essential.append(name)
    todo = list(roots) + essential
    seen = set()
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo += depends.get(name, [])
    return seen


def containerfile_problems(binary):
    p = []
    text = open(os.path.join(DEPLOY, "Containerfile")).read()
    stages = re.findall(r"^FROM\s+(\S+)(?:\s+AS\s+(\S+))?", text, re.M | re.I)
    if len(stages) != 2 or not stages[0][0].endswith("debian:bookworm") \
            or not stages[1][0].endswith("debian:bookworm-slim"):
        p.append("stages %r: expected bookworm to build, bookworm-slim to run" % stages)
    if "scripts/setup.sh --build-only" not in text or "setup.sh --runtime-only" not in text:
        p.append("the stages do not install with scripts/setup.sh --build-only / --runtime-only")
    users = re.findall(r"^USER\s+(\S+)", text, re.M)
    if not users or users[-1] in ("root", "0"):
        p.append("the image runs as root")
    # Every library the tool links comes with the run stage: with a package of the runtime
    # list, or with every Debian system.
    runtime = setup_list("runtime")
    if not runtime:
        return p + ["scripts/setup.sh has no runtime_packages list"]
    # A slim image has the essential packages and apt; the run stage adds the runtime list.
    present = installed_with(["apt"] + sorted(runtime))
    libs = re.findall(r"=>\s+(/\S+)", subprocess.run(["ldd", binary], capture_output=True,
                                                      text=True, check=True).stdout)
    for lib in libs:
        if re.match(r"lib(a|ub|t|l)san\.", os.path.basename(lib)):
            continue  # a sanitizer build's runtime; the image is built without sanitizers
        owner = subprocess.run(["dpkg", "-S", os.path.realpath(lib)], capture_output=True,
                               text=True)
        if owner.returncode != 0:
            owner = subprocess.run(["dpkg", "-S", lib], capture_output=True, text=True)
        if owner.returncode != 0:
            p.append("%s belongs to no Debian package" % lib)
            continue
        package = owner.stdout.split(":")[0]
        if package not in present:
            p.append("%s (%s) is missing from runtime_packages in scripts/setup.sh" %
                     (lib, package))
    if "ca-certificates" not in runtime:
        p.append("no trust roots in the run stage")
    return p


def main():
    failures = []
    docs = []
    for name in sorted(os.listdir(DEPLOY)):
        if name.endswith((".yaml", ".yml")):
            with open(os.path.join(DEPLOY, name)) as f:
                docs += [d for d in yaml.safe_load_all(f) if d]
    jobs = [d for d in docs if d.get("kind") == "Job"]
    if len(jobs) != 1:
        failures.append("%d Jobs in deploy/kubernetes, expected 1" % len(jobs))
    for job in jobs:
        failures += job_problems(job)
    failures += containerfile_problems(sys.argv[1])
    return fleetcheck.report(failures)


if __name__ == "__main__":
    sys.exit(main())
