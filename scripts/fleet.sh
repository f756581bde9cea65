#!/usr/bin/env bash
# One fleet as N shard processes on this box. Usage:
#   scripts/fleet.sh N [--out DIR] [--duration SECONDS] [--binary PATH] [--no-traffic-log]
#
# Starts N fleetload processes on one credentials file (the usual environment:
# CREDENTIALS_FILE_LOCATION and the other settings are passed to every process), shard i
# with SHARD_COUNT=N and SHARD_INDEX=i. Each writes its traffic log to DIR/shard-i.out, its
# program log to DIR/shard-i.err, its statistics over time to DIR/shard-i.stats.jsonl and
# its summary to DIR/shard-i.summary.json; DIR is fleet-out by default. Ctrl-C or SIGTERM
# (or the end of --duration) stops them all: each gets SIGTERM and the runner waits for
# every one. At the end their summaries are merged into DIR/summary.json, and
# scripts/report draws the run as DIR/report.html (with Debian's python3-matplotlib).
#
#   --binary PATH     the fleetload to run (default: $FLEETLOAD, else build/fleetload of
#                     this checkout, else fleetload on PATH)
#   --no-traffic-log  standard output (the traffic log, with the connection failures) goes
#                     to /dev/null: a large fleet's log grows by gigabytes an hour
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
USAGE_LINES=2,18
DIE_STATUS=2

(($# >= 1)) || usage
count=$1
shift
[[ $count =~ ^[1-9][0-9]*$ ]] || die "the shard count must be a whole number from 1: $count"
out=fleet-out
duration=
binary=${FLEETLOAD:-}
traffic=file
while (($#)); do
  case $1 in
    --out) out=${2:-} && shift 2 || usage ;;
    --duration) duration=${2:-} && shift 2 || usage ;;
    --binary) binary=${2:-} && shift 2 || usage ;;
    --no-traffic-log) traffic=null && shift ;;
    *) usage ;;
  esac
done
[[ -z $duration || $duration =~ ^[0-9]+$ ]] || die "--duration takes whole seconds: $duration"
if [[ -z $binary ]]; then
  if [[ -x $here/../build/fleetload ]]; then
    binary=$here/../build/fleetload
  else
    binary=$(command -v fleetload) || die "no fleetload found: build it or give --binary"
  fi
fi
[[ -x $binary ]] || die "not an executable: $binary"
mkdir -p "$out" || die "cannot make $out"
rm -f "$out"/shard-*.out "$out"/shard-*.err "$out"/shard-*.summary.json "$out"/shard-*.stats.jsonl \
  "$out"/summary.json "$out"/report.html "$out"/pids

# Every session holds one open file; take all that the hard limit allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Each shard in a process group of its own: a Ctrl-C at the terminal reaches the runner
# alone, which then stops every shard once.
set -m
pids=()
for ((i = 0; i < count; i++)); do
  stdout=$out/shard-$i.out
  [[ $traffic == null ]] && stdout=/dev/null
  SHARD_COUNT=$count SHARD_INDEX=$i SUMMARY_FILE=$out/shard-$i.summary.json \
    STATS_FILE=$out/shard-$i.stats.jsonl "$binary" >"$stdout" 2>"$out/shard-$i.err" </dev/null &
  pids+=($!)
done
set +m
printf '%s\n' "${pids[@]}" >"$out/pids"
echo "fleet.sh: $count shards started (pids ${pids[*]}), output in $out" >&2

stopping=0
stop() {
  ((stopping)) && return
  stopping=1
  alive || return
  echo "fleet.sh: stopping $count shards" >&2
  kill -TERM "${pids[@]}" 2>/dev/null
}
trap stop INT TERM

alive() {
  local pid
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
if [[ -n $duration ]]; then
  # Until the end of the run, a signal, or the end of every shard; a short sleep waited on
  # in the background lets a signal through at once.
  end=$((SECONDS + duration))
  while ((!stopping && SECONDS < end)) && alive; do
    sleep 1 &
    wait $! 2>/dev/null
  done
  stop
fi

# `wait` returns early when a trapped signal arrives: wait again until every shard is gone.
status=0
for i in "${!pids[@]}"; do
  while kill -0 "${pids[$i]}" 2>/dev/null; do wait "${pids[$i]}"; done
  wait "${pids[$i]}"
  rc=$?
  # Ended by the runner's SIGTERM (143) is the normal end of a shard.
  if ((rc != 0 && !(stopping && rc == 143))); then
    echo "fleet.sh: shard $i ended with status $rc (see $out/shard-$i.err)" >&2
    status=1
  fi
done
trap - INT TERM

summaries=()
for ((i = 0; i < count; i++)); do
  [[ -s $out/shard-$i.summary.json ]] && summaries+=("$out/shard-$i.summary.json")
done
if ((${#summaries[@]})) && [[ -x $here/merge-summaries ]]; then
  if "$here/merge-summaries" "${summaries[@]}" >"$out/summary.json"; then
    echo "fleet.sh: merged summary of ${#summaries[@]} shards in $out/summary.json" >&2
  else
    echo "fleet.sh: merging the summaries failed" >&2
    status=1
  fi
fi
# The page of the run: every shard's statistics and the merged summary.
stats=()
for ((i = 0; i < count; i++)); do
  [[ -s $out/shard-$i.stats.jsonl ]] && stats+=("$out/shard-$i.stats.jsonl")
done
if ((${#stats[@]})); then
  if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    echo "fleet.sh: no report page: it needs Debian's python3-matplotlib" >&2
  else
    merged=()
    [[ -s $out/summary.json ]] && merged=("$out/summary.json")
    if "$here/report" -o "$out/report.html" "${stats[@]}" "${merged[@]}"; then
      echo "fleet.sh: report page in $out/report.html" >&2
    else
      echo "fleet.sh: drawing the report page failed" >&2
      status=1
    fi
  fi
fi
echo "fleet.sh: all $count shards ended" >&2
exit $status
