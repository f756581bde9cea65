#!/usr/bin/env bash
# The fleetload benchmark. Usage:
#   bench/run.sh [--units N] [--server sink|prosody] [--messages K] [--out DIR]
#                [--stdout file|null|both] [--quick] [--no-floor] [--tsung DIR...]
#                [--rounds N] [--threads T] [--floor-after] [--build-dir DIR] [--no-build]
# See bench/run.py for what it measures.
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
