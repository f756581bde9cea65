#!/usr/bin/env bash
# Restarts a private server in place, for the reconnection tests and the benchmark: the
# same directory, port, accounts and certificates, after an optional time down.
#
#   restart-server.sh [--down SECONDS] prosody DIR PORT
#   restart-server.sh [--down SECONDS] ejabberd DIR PORT [PASSWORD]
#
# The server is stopped (SIGTERM, then SIGKILL: its clients see it end their streams, or
# their connections fail), kept down SECONDS (default 0) and started again by
# scripts/prosody.sh or scripts/ejabberd.sh, whose environment settings apply. Prosody keeps
# its accounts; ejabberd needs the PASSWORD it was started with (default "secret").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$here/lib/common.sh"
USAGE_LINES=2,11

down=0
if [[ ${1:-} == --down ]]; then
  down=${2:-}
  shift 2 || usage
fi
[[ $down =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
(($# >= 3)) || usage
server=$1 dir=$2 port=$3
shift 3
case $server in
  prosody) (($# == 0)) || usage ;;
  ejabberd) (($# <= 1)) || usage ;;
  *) usage ;;
esac
"$here/$server.sh" stop "$dir"
sleep "$down"
exec "$here/$server.sh" start "$dir" "$port" "$@"
