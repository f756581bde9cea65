#!/usr/bin/env bash
# A fleet bigger than one process beside a fleet of one process. Usage:
#   bench/scale.sh [--units N] [--shards S] [--sinks K] [--baseline M] [--ramp all|R]
#                  [--keep-free GB] [--out DIR] ...
# See bench/scale.py for what it measures.
exec /usr/bin/python3 "$(dirname "$0")/scale.py" "$@"
