#!/usr/bin/env bash
# Installs the Debian packages the project needs, with apt-get. Idempotent: packages already
# present are left alone.
#
#   scripts/setup.sh                 what building and running need: the tool's build
#                                    dependencies and the demo of scripts/run.sh
#   scripts/setup.sh --test          also what the test suite, fuzzing and the benchmark need
#   scripts/setup.sh --check [--test]  installs nothing; lists what is missing on standard
#                                    error and exits 1 when something is
#   scripts/setup.sh --build-only    only the build dependencies (a container image's
#                                    build stage)
#   scripts/setup.sh --runtime-only  only the libraries the built tool runs with (the
#                                    image's run stage)
#
# Each group is one list below; a package that a new part of the project needs goes into
# the group of the command that needs it.
set -euo pipefail

# Building the tool.
build_packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libssl-dev libgnutls28-dev libexpat1-dev nlohmann-json3-dev libfmt-dev
  prometheus-cpp-dev libmimalloc-dev
)
# What the built tool itself runs with: its shared libraries and the system's trust roots.
runtime_packages=(
  libssl3 libgnutls30 libexpat1 libfmt9 libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0
  libmimalloc2.0 ca-certificates
)
# Running the demo of scripts/run.sh: a private Prosody with a throwaway test CA, and the
# commander peer that sends the demo units messages; drawing a run's page (scripts/report).
run_packages=(
  prosody lua-unbound openssl
  python3-slixmpp
  # scripts/report's charts (and Pillow, which its test reads screenshots with)
  python3-matplotlib python3-pil
)
# The test suite (GoogleTest, the private Prosody above, a Prometheus server that scrapes
# the tool), formatting, fuzzing (clang with libFuzzer and its sanitizer runtimes) and the
# benchmark (Tsung as its baseline, xmllint to check Tsung's scenario).
test_packages=(
  googletest libgtest-dev
  clang clang-format libclang-rt-14-dev libfuzzer-14-dev
  prometheus
  # the tests of the Slurm job array and of the Kubernetes manifests
  slurmctld slurmd slurm-client munge python3-yaml
  # the benchmark's baseline, and xmllint to check its scenario
  tsung libxml2-utils
  # the second server of the tests and of the benchmark (scripts/ejabberd.sh)
  ejabberd
  # the report page's test: a real browser opening it from its file
  chromium
  # Prosody's client-certificate login (mod_auth_ccert), for the SASL EXTERNAL tests
  prosody-modules
  # the network cut of the reconnection tests: a server in a namespace of its own whose
  # packets nftables drops (ip comes with iproute2); the Slurm nodes' namespaces (ip, ss)
  nftables iproute2
  # the test that traces the system calls of a run whose standard output is /dev/null
  strace
)

# The benchmark's second server (bench/tsung.py --server ejabberd) without the rest of the
# test packages.
ejabberd_packages=(ejabberd)

check=false
with_tests=false
with_ejabberd=false
only=
for arg in "$@"; do
  case $arg in
    --check) check=true ;;
    --test) with_tests=true ;;
    --ejabberd) with_ejabberd=true ;;
    --build-only) only=build ;;
    --runtime-only) only=runtime ;;
    *)
      echo "usage: scripts/setup.sh [--check] [--test] [--ejabberd] | --build-only | --runtime-only" >&2
      exit 2
      ;;
  esac
done

packages=("${build_packages[@]}" "${runtime_packages[@]}" "${run_packages[@]}")
$with_tests && packages+=("${test_packages[@]}")
$with_ejabberd && packages+=("${ejabberd_packages[@]}")
[[ $only == build ]] && packages=("${build_packages[@]}")
[[ $only == runtime ]] && packages=("${runtime_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if $check; then
  if ((${#missing[@]})); then
    echo "setup: missing: ${missing[*]}" >&2
    exit 1
  fi
  exit 0
fi

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # No package starts a system-wide service while it is installed (ejabberd's would listen
  # on every interface): the project runs private loopback instances of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=true
  fi
  status=0
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  $own_policy && $sudo rm -f "$policy"
  ((status == 0)) || exit "$status"
fi

# The Debian package starts a system-wide Prosody where an init system runs; the project
# runs its own private instances and needs none.
if command -v service >/dev/null 2>&1 && pgrep -x prosody >/dev/null 2>&1 && [ -f /run/prosody/prosody.pid ]; then
  service prosody stop >/dev/null 2>&1 || true
fi
echo "setup: all dependencies present"
