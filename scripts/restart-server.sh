#!/usr/bin/env bash
# Restarts a private server in place, for the reconnection tests and the benchmark: the
# same directory, port, accounts and certificates, after an optional time down.
#
#   restart-server.sh prosody DIR PORT [DOWN_SECONDS]
#   restart-server.sh ejabberd DIR PORT [DOWN_SECONDS]
#
# The server is stopped (SIGTERM, then SIGKILL: its clients see it end their streams, or
# their connections fail), kept down DOWN_SECONDS (default 0) and started again by
# scripts/prosody.sh or scripts/ejabberd.sh, whose environment settings apply.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

(($# == 3 || $# == 4)) || usage
server=$1 dir=$2 port=$3 down=${4:-0}
[[ $down =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
case $server in
  prosody | ejabberd) ;;
  *) usage ;;
esac
"$here/$server.sh" stop "$dir"
sleep "$down"
exec "$here/$server.sh" start "$dir" "$port"
