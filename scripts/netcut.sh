#!/usr/bin/env bash
# A server behind a network that can be cut: a network namespace of its own, joined to this
# host by a veth pair, whose packets nftables drops on request, so that the fleet's
# connections stay open and only stop carrying anything (as a real network that fails
# does), rather than being closed or reset.
#
#   netcut.sh up NAME SUBNET      make namespace NAME; SUBNET is the first three numbers of
#                                 a /24 (e.g. 10.221.7): the host side is SUBNET.1, the
#                                 namespace side SUBNET.2 (loopback inside it is up too)
#   netcut.sh exec NAME CMD...    run CMD inside the namespace
#   netcut.sh cut NAME [SECONDS]  drop every packet in and out of the namespace; with
#                                 SECONDS, restore them after that long (blocks meanwhile)
#   netcut.sh heal NAME           restore them
#   netcut.sh down NAME           remove the namespace, its veth pair and its rules; the
#                                 processes still running inside it are killed first
#
# Needs root (ip, nft). Names are kept short: the veth names derive from NAME.
set -euo pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
USAGE_LINES=2,17

# The host side's interface name: at most 15 characters.
veth() {
  local n=$1
  ((${#n} > 12)) && n=${n: -12}
  REPLY="v${n}h"
}

cmd_up() {
  local name=$1 subnet=$2
  [[ $subnet =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "bad subnet: $subnet"
  veth "$name"
  local host=$REPLY inner="${REPLY%h}n"
  ip netns add "$name"
  if ! {
    ip link add "$host" type veth peer name "$inner" &&
      ip link set "$inner" netns "$name" &&
      ip addr add "$subnet.1/24" dev "$host" &&
      ip link set "$host" up &&
      ip netns exec "$name" ip addr add "$subnet.2/24" dev "$inner" &&
      ip netns exec "$name" ip link set "$inner" up &&
      ip netns exec "$name" ip link set lo up
  }; then
    cmd_down "$name"
    die "cannot set up namespace $name"
  fi
}

cmd_cut() {
  local name=$1 seconds=${2:-}
  ip netns exec "$name" nft -f - <<NFT
table inet netcut
delete table inet netcut
table inet netcut {
  chain input { type filter hook input priority 0; policy accept; iifname != "lo" drop; }
  chain output { type filter hook output priority 0; policy accept; oifname != "lo" drop; }
}
NFT
  if [[ -n $seconds ]]; then
    sleep "$seconds"
    cmd_heal "$name"
  fi
}

cmd_heal() {
  ip netns exec "$1" nft delete table inet netcut 2>/dev/null || true
}

cmd_down() {
  local name=$1 pids
  if ip netns list | grep -qw -- "$name"; then
    pids=$(ip netns pids "$name" || true)
    if [[ -n $pids ]]; then
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
      for _ in $(seq 50); do
        [[ -z $(ip netns pids "$name" 2>/dev/null) ]] && break
        sleep 0.1
      done
      pids=$(ip netns pids "$name" 2>/dev/null || true)
      # shellcheck disable=SC2086
      [[ -n $pids ]] && kill -KILL $pids 2>/dev/null || true
    fi
    ip netns delete "$name" || true
  fi
  veth "$name"
  ip link delete "$REPLY" 2>/dev/null || true
}

(($# >= 2)) || usage
command=$1
shift
case $command in
  up) (($# == 2)) || usage; cmd_up "$@" ;;
  exec) (($# >= 2)) || usage; name=$1; shift; exec ip netns exec "$name" "$@" ;;
  cut) (($# <= 2)) || usage; cmd_cut "$@" ;;
  heal) (($# == 1)) || usage; cmd_heal "$1" ;;
  down) (($# == 1)) || usage; cmd_down "$1" ;;
  *) usage ;;
esac
