#!/usr/bin/env bash
# A run to look at: N units ramped onto a private Prosody, the server restarted in the middle,
# drawn by scripts/report. See bench/restart.py.
exec /usr/bin/python3 "$(dirname "$0")/restart.py" "$@"
