#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: the normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build, then the
# fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

jobs=$(nproc)
((jobs >= 4)) || jobs=4  # most tests wait on the network, not the processor
status=0
run_suite() {
  local dir=$1 ctest_args=$2
  shift 2
  echo "== build $dir"
  scripts/build.sh "$dir" -DFLEET_TESTS=ON "$@"
  echo "== test $dir"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $ctest_args) || status=1
}

# The normal build runs everything; the AddressSanitizer build all but the benchmark smoke
# size and the Slurm array (a test of the job scripts, whose tool runs are those of the
# one-box runner test), the ThreadSanitizer build all but those and the fault runs.
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan "-LE bench|slurm" -DCMAKE_BUILD_TYPE=Debug -DFLEET_SANITIZE=address,undefined \
  -DFLEET_TEST_PORT_BASE=16200
run_suite build-tsan "-LE bench|faults|slurm" -DCMAKE_BUILD_TYPE=Debug -DFLEET_SANITIZE=thread \
  -DFLEET_TEST_PORT_BASE=16400

# The fuzz targets over the inbound stream reader, stanza decoding and the credentials
# decoder, a minute each, under AddressSanitizer + UndefinedBehaviorSanitizer.
echo "== fuzz"
fuzz/run.sh "${FUZZ_SECONDS:-60}" || status=1
exit $status
