#!/usr/bin/env bash
# Runs the fleet. Usage: scripts/run.sh
#
# With CREDENTIALS_FILE_LOCATION set: runs build/fleetload against your own file and server,
# with your environment as it is.
#
# Without it: a demo on loopback. Starts a private Prosody in run/prosody (port 5222 when
# free, else another free port), makes FLEET_DEMO_UNITS accounts unit1..unitN@localhost
# (default 50) and a commander account, writes run/credentials.json for them, trusts the
# private test CA for the tool only, and runs the fleet (PRESENCE_STATUS_DELAY=1 and
# STATS_INTERVAL=5 unless set) until Ctrl-C or SIGTERM. Then it stops Prosody; run/ is kept.
# Builds build/fleetload first when it is missing, and before that installs what building
# (and the demo) needs when something is missing (scripts/setup.sh, apt-get). FLEETLOAD=PATH
# runs another build of it.
# shellcheck disable=SC2317  # the traps' functions
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
tool=${FLEETLOAD:-$root/build/fleetload}

build=false
[[ ! -x $tool && -z ${FLEETLOAD:-} ]] && build=true
# Your own file needs only the tool; the demo also needs Prosody and its helpers.
if { $build || [[ -z ${CREDENTIALS_FILE_LOCATION:-} ]]; } &&
  ! "$root/scripts/setup.sh" --check 2>/dev/null; then
  echo "run.sh: installing what is missing (scripts/setup.sh)" >&2
  "$root/scripts/setup.sh" >&2
fi
if $build; then
  echo "run.sh: building $tool" >&2
  "$root/scripts/build.sh" build
fi

if [[ -n ${CREDENTIALS_FILE_LOCATION:-} ]]; then
  exec "$tool" "$@"
fi

units=${FLEET_DEMO_UNITS:-50}
[[ $units =~ ^[0-9]+$ ]] || {
  echo "run.sh: FLEET_DEMO_UNITS must be a whole number, not '$units'" >&2
  exit 2
}
password=demo-secret
run=$root/run
dir=$run/prosody
mkdir -p "$dir"

in_use() {  # PORT: something answers on 127.0.0.1 or 127.0.0.2
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || (exec 3<>"/dev/tcp/127.0.0.2/$1") 2>/dev/null
}

# A leftover demo server of ours would hold the port; stop it before choosing.
"$root/scripts/prosody.sh" stop "$dir"
port=5222
if in_use "$port"; then
  for ((port = 15222; port < 15322; port++)); do
    in_use "$port" || break
  done
  ((port < 15322)) || {
    echo "run.sh: no free port found for Prosody" >&2
    exit 1
  }
  echo "run.sh: port 5222 is taken; Prosody uses port $port" >&2
fi

stop_server() {
  "$root/scripts/prosody.sh" stop "$dir" || true
}
trap stop_server EXIT

PROSODY_LOG_LEVEL=${PROSODY_LOG_LEVEL:-warn} \
  "$root/scripts/prosody.sh" start "$dir" "$port" "$units" "$password" >&2
"$root/scripts/prosody.sh" account "$dir" localhost commander "$password"

creds=$run/credentials.json
{
  echo "["
  for ((i = 1; i <= units; i++)); do
    sep=","
    ((i == units)) && sep=""
    printf '  {"username": "unit%d", "password": "%s", "host": "localhost", "port": %d, "ping": 30}%s\n' \
      "$i" "$password" "$port" "$sep"
  done
  echo "]"
} >"$creds.tmp"
mv -f "$creds.tmp" "$creds"

cat >&2 <<EOF
run.sh: Prosody on 127.0.0.1:$port (log: $dir/prosody.log), $units units in $creds
run.sh: to command the units from another terminal:
  /usr/bin/python3 $root/tests/support/commander.py --jid commander@localhost \\
    --password $password --host 127.0.0.1 --port $port --ca $dir/ca.pem \\
    --to unit1@localhost --count 3 --probe-acked
run.sh: starting the fleet; Ctrl-C stops it and the server
EOF

export CREDENTIALS_FILE_LOCATION=$creds
export PRESENCE_STATUS_DELAY=${PRESENCE_STATUS_DELAY:-1}
# A statistics line every 5 s and the summary at the end (STATS_INTERVAL= turns them off).
export STATS_INTERVAL=${STATS_INTERVAL-5}
SSL_CERT_FILE=$dir/ca.pem SSL_CERT_DIR=$dir/ca-dir "$tool" "$@" &
child=$!

on_signal() {
  kill -TERM "$child" 2>/dev/null || true
}
trap on_signal INT TERM HUP

status=0
while true; do
  wait "$child" && status=0 || status=$?
  # wait returns early when a signal arrives; go on until the tool has really ended.
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
