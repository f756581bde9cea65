# shellcheck shell=bash
# Sourced by the private-server scripts (prosody.sh, ejabberd.sh): their messages (die and
# usage, from common.sh), checks and the dispatch of the commands they share.
#
# The sourcing script defines, before it calls server_main:
#   USAGE_LINES   the lines of its header comment that usage prints, as "FIRST,LAST"
#   START_MAX     the most arguments its start takes (DIR and PORT are the least)
#   cmd_start DIR PORT ...   cmd_stop DIR   cmd_pid DIR (prints the pid, or returns 1)
#   more_commands CMD ARGS...   (optional) its other commands; usage for an unknown one

# The folder of the server scripts, for the helpers beside them (test-ca.sh).
# shellcheck disable=SC2034  # used by the sourcing scripts
SCRIPTS_DIR=$(cd "$(dirname "$0")" && pwd -P)

# shellcheck source-path=SCRIPTDIR source-path=SCRIPTDIR/lib source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

is_uint() { [[ $1 =~ ^[0-9]+$ ]]; }

port_open() {  # ADDRESS PORT
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

abs_dir() {
  [[ -d $1 ]] || die "no such directory: $1"
  (cd "$1" && pwd -P)
}

# start DIR PORT ..., stop DIR (nothing to do when DIR is missing), pid DIR (exit 1 when DIR
# is missing), or the script's more_commands.
server_main() {
  local cmd=${1:-}
  shift || true
  case $cmd in
    start)
      (($# >= 2 && $# <= START_MAX)) || usage
      cmd_start "$@"
      ;;
    stop)
      (($# == 1)) || usage
      [[ -d $1 ]] || exit 0
      cmd_stop "$(abs_dir "$1")"
      ;;
    pid)
      (($# == 1)) || usage
      [[ -d $1 ]] || exit 1
      cmd_pid "$(abs_dir "$1")"
      ;;
    *)
      declare -F more_commands >/dev/null || usage
      more_commands "$cmd" "$@"
      ;;
  esac
}
