# shellcheck shell=bash
# Sourced by the scripts beside this folder: their error and usage messages, each prefixed
# with the script's own name.
#
# The sourcing script sets, before it calls usage or die:
#   USAGE_LINES   the lines of its header comment that usage prints, as "FIRST,LAST"
#   DIE_STATUS    (optional) the exit status of die, 1 when unset

die() {
  echo "${0##*/}: $*" >&2
  exit "${DIE_STATUS:-1}"
}

usage() {
  sed -n "${USAGE_LINES}p" "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
