#!/usr/bin/env bash
# Fault runs of fleetload against loopback servers: the server killed, connections reset,
# a server that stalls during negotiation, a stdout that nobody reads for a while, and a
# scan of everything the tool printed for secrets.
#
#   tests/faults/run.sh [--units N] [--only NAME[,NAME...]] [--tool PATH] [--results DIR]
#                       [--port-base P]
#
#   --units N      units per scenario (default 300)
#   --only NAMES   server-kill, conn-reset, stall, stdout-stall, secrets (default: all);
#                  secrets scans the outputs of the other scenarios run with it, and alone
#                  runs conn-reset and stdout-stall for something to scan
#   --tool PATH    the fleetload binary (default $FLEETLOAD, else build/fleetload)
#   --results DIR  full logs, one folder per scenario (default build/faults-results)
#   --port-base P  loopback ports P+1 .. P+31 are used (default 17800)
#
# The scenarios run in parallel; each prints one result line, and on failure a short
# excerpt. Exit status 0 when every scenario passed. Everything started is stopped on exit.
# shellcheck disable=SC2317  # cleanup runs from the trap
set -uo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

units=300
only=""
tool=${FLEETLOAD:-$root/build/fleetload}
results=$root/build/faults-results
port_base=17800

usage() {
  sed -n '6,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while (($#)); do
  case $1 in
    --units) units=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    --tool) tool=${2:-}; shift 2 || usage ;;
    --results) results=${2:-}; shift 2 || usage ;;
    --port-base) port_base=${2:-}; shift 2 || usage ;;
    -h | --help) usage ;;
    *) echo "run.sh: unknown argument: $1" >&2; usage ;;
  esac
done
if ! [[ $units =~ ^[0-9]+$ ]] || ((units == 0)); then
  echo "run.sh: bad --units: $units" >&2
  exit 2
fi
if ! [[ $port_base =~ ^[0-9]+$ ]] || ((port_base + 40 > 65535)); then
  echo "run.sh: bad --port-base: $port_base" >&2
  exit 2
fi
[[ -x $tool ]] || { echo "run.sh: no fleetload binary at $tool (build it, or --tool)" >&2; exit 2; }
tool=$(cd "$(dirname "$tool")" && pwd -P)/$(basename "$tool")
/usr/bin/python3 -c 'import slixmpp' 2>/dev/null ||
  { echo "run.sh: /usr/bin/python3 lacks slixmpp (python3-slixmpp)" >&2; exit 2; }

all=(server-kill conn-reset stall stdout-stall)
runs=()
scan=1
if [[ -n $only ]]; then
  scan=0
  IFS=, read -ra wanted <<<"$only"
  for w in "${wanted[@]}"; do
    case $w in
      secrets) scan=1 ;;
      server-kill | conn-reset | stall | stdout-stall) runs+=("$w") ;;
      *) echo "run.sh: unknown scenario: $w" >&2; exit 2 ;;
    esac
  done
  ((${#runs[@]} == 0)) && runs=(conn-reset stdout-stall)
else
  runs=("${all[@]}")
fi

mkdir -p "$results"
results=$(cd "$results" && pwd -P)
declare -A pid_of=()

# Stops what is still running: the scenario drivers (which stop their own tool and servers),
# then, in case a driver died without cleaning up, its tool and its Prosody.
cleanup() {
  local s pid
  for s in "${!pid_of[@]}"; do
    kill -TERM "${pid_of[$s]}" 2>/dev/null || true
  done
  for s in "${!pid_of[@]}"; do
    wait "${pid_of[$s]}" 2>/dev/null || true
  done
  for s in "${runs[@]}"; do
    if [[ -f $results/$s/tool.pid ]]; then
      pid=$(<"$results/$s/tool.pid")
      if [[ $pid =~ ^[0-9]+$ && $(readlink "/proc/$pid/exe" 2>/dev/null) == "$tool" ]]; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    [[ -d $results/$s/prosody ]] && "$root/scripts/prosody.sh" stop "$results/$s/prosody" >/dev/null 2>&1
  done
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "faults: ${runs[*]} with $units units each; logs in $results" >&2
start=$SECONDS
for s in "${runs[@]}"; do
  /usr/bin/python3 "$here/scenarios.py" "$s" --units "$units" --tool "$tool" \
    --results "$results" --port-base "$port_base" >"$results/$s.out" 2>&1 &
  pid_of[$s]=$!
done

passes=0
fails=0
show() {  # NAME STATUS: the result line and, on failure, the excerpt (or the driver's tail)
  local out=$results/$1.out
  if grep -q '^fault=' "$out" 2>/dev/null; then
    if (($2 == 0)); then grep -m1 '^fault=' "$out"; else sed -n '/^fault=/,$p' "$out" | head -n 12; fi
  else
    echo "fault=$1 result=FAIL"
    tail -n 8 "$out" 2>/dev/null | sed 's/^/  /'
  fi
}
while ((${#pid_of[@]})); do
  wait -n -p done_pid "${pid_of[@]}"
  status=$?
  for s in "${!pid_of[@]}"; do
    [[ ${pid_of[$s]} == "${done_pid:-}" ]] || continue
    unset "pid_of[$s]"
    if ((status == 0)); then ((passes += 1)); else ((fails += 1)); fi
    show "$s" "$status"
  done
done

if ((scan)); then
  sources=$(IFS=,; echo "${runs[*]}")
  /usr/bin/python3 "$here/scenarios.py" secrets --units "$units" --tool "$tool" \
    --results "$results" --sources "$sources" >"$results/secrets.out" 2>&1
  status=$?
  if ((status == 0)); then ((passes += 1)); else ((fails += 1)); fi
  show secrets "$status"
fi
echo "faults: $passes passed, $fails failed"
echo "faults: done in $((SECONDS - start)) s" >&2
((fails == 0))
