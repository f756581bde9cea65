#!/usr/bin/env bash
# Login latency and server CPU for all-at-once arrivals and connect ramps, against Prosody.
# Usage: bench/ramp.sh [--units N] [--rates all,1000,500,250] [--port PORT] [--out DIR]
#                      [--build-dir DIR] [--no-build] [--limit SECONDS]
# See bench/ramp.py for what it measures.
exec /usr/bin/python3 "$(dirname "$0")/ramp.py" "$@"
