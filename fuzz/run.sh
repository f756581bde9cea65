#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for SECONDS on a scratch copy of its seed corpus. Prints the executions per
# target, and exits non-zero when a target crashes, leaks, times out or runs out of memory;
# the failing input is kept in the work folder and its path printed.
#
# Usage: fuzz/run.sh [SECONDS]            (default 60 per target)
# Environment:
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz in the repository)
#   FUZZ_WORK_DIR   corpus copies, logs and failing inputs (default: a new temporary folder)
#   FUZZ_JOBS       fuzzing processes per target (default 1; more use libFuzzer's -fork)
#   FUZZ_TARGETS    targets to run (default: "stream_fuzzer credentials_fuzzer")
#   FUZZ_ARGS       extra libFuzzer options for every target
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${FUZZ_WORK_DIR:-$(mktemp -d /tmp/fleet-fuzz.XXXXXX)}
jobs=${FUZZ_JOBS:-1}
targets=${FUZZ_TARGETS:-stream_fuzzer credentials_fuzzer}
mkdir -p "$work"

max_len() {
  case $1 in
    stream_fuzzer) echo 65536 ;;  # a few stanzas of a server stream, several reads' worth
    *) echo 16384 ;;
  esac
}

dict() {
  case $1 in
    stream_fuzzer) echo "$root/fuzz/stream.dict" ;;
    credentials_fuzzer) echo "$root/fuzz/credentials.dict" ;;
  esac
}

echo "== build $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DFLEET_FUZZ=ON -DFLEET_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

status=0
for target in $targets; do
  dir=$work/$target
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$dir/corpus/"
  args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10
        -rss_limit_mb=2048 -dict="$(dict "$target")" -print_final_stats=1
        -artifact_prefix="$dir/artifacts/")
  if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
  # shellcheck disable=SC2206
  args+=(${FUZZ_ARGS:-})
  echo "== fuzz $target for ${seconds}s (jobs: $jobs, log: $dir/fuzz.log)"
  rc=0
  "$build/fuzz/$target" "${args[@]}" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
  # Executions: the final statistics of a single process, else the last status line of the
  # fork supervisor.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)
  if [ -z "$execs" ]; then
    execs=$(grep -oE '^#[0-9]+' "$dir/fuzz.log" | tail -n 1 | tr -d '#')
  fi
  found=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    status=1
    echo "$target: FAILED (exit $rc) after ${execs:-0} executions"
    grep -E -A12 'invariant violated|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
      "$dir/fuzz.log" | head -n 40 || true
    for f in $found; do echo "  failing input: $f"; done
  else
    echo "$target: ${execs:-0} executions, no failure"
  fi
done
exit $status
