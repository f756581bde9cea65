#!/usr/bin/env bash
# A private Prosody on loopback for tests and demos: its own config, data, certificates,
# pid file and log, all inside one directory.
#
#   prosody.sh start DIR PORT [COUNT [PASSWORD]]  (re)start; COUNT makes unit1..unitCOUNT@localhost
#   prosody.sh stop DIR                           stop it (SIGTERM, then SIGKILL), no process left
#   prosody.sh pid DIR                            print its pid (exit 1 when not running)
#   prosody.sh account DIR HOST USER PASSWORD     create or replace one account
#   prosody.sh accounts DIR HOST PREFIX COUNT PASSWORD   PREFIX1..PREFIXCOUNT
#   prosody.sh numbered-accounts DIR HOST PREFIX FIRST LAST PASSWORD
#                                                 PREFIXi with password PASSWORDi, FIRST..LAST
#
# Virtual hosts, all on 127.0.0.1 and 127.0.0.2 at PORT:
#   localhost  certificate from the test CA: STARTTLS offered
#   127.0.0.1  no certificate: no STARTTLS, PLAIN in clear text
#   127.0.0.2  the localhost certificate: clients see a name mismatch
# The test CA is DIR/ca.pem, and DIR/ca-dir is a hashed directory holding it
# (for SSL_CERT_FILE / SSL_CERT_DIR). Accounts are plain files that Prosody reads on each
# login, so they may be added while it runs.
#
# Environment: PROSODY_LOG_LEVEL (default "info"), PROSODY_START_TIMEOUT seconds (default 20),
# PROSODY_AUTHENTICATION (default "internal_plain"; "internal_hashed" stores salted SCRAM keys,
# made from an account file's password at its first login), PROSODY_PASSWORD_HASH ("SHA-1",
# the default, or "SHA-256": the SCRAM mechanism that internal_hashed offers),
# PROSODY_CLIENT_CERTIFICATES (any value: "localhost" asks clients for a certificate from the
# test CA and logs them in with SASL EXTERNAL by its xmppAddr, mod_auth_ccert of
# prosody-modules; test-ca.sh client makes such certificates),
# PROSODY_ADDRESS (an IPv4 address of this host, such as one inside a network namespace:
# also listened on, and a further virtual host of that name, without STARTTLS, as 127.0.0.1).
set -euo pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"
USAGE_LINES=2,12
START_MAX=4

PROSODY_BIN=${PROSODY_BIN:-/usr/bin/prosody}
HOSTS=(localhost 127.0.0.1 127.0.0.2)

# Prosody's file-name encoding: every byte other than an ASCII letter or digit as %xx.
encode() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    if [[ $c == [a-zA-Z0-9] ]]; then
      out+=$c
    else
      printf -v c '%%%02x' "'$c"
      out+=$c
    fi
  done
  REPLY=$out
}

# A Lua string literal holding $1.
lua_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  REPLY="\"$s\""
}

# Prosody looks accounts up by the prepared user name: ASCII is lower-cased.
accounts_dir() {
  local dir=$1 host=${2,,}
  encode "$host"
  REPLY="$dir/data/$REPLY/accounts"
}

# SUFFIXED: 0 one account named PREFIX; 1 PREFIXi for i in FIRST..LAST; 2 the same, each
# with PASSWORDi as its password.
write_accounts() {  # DIR HOST PREFIX FIRST LAST PASSWORD SUFFIXED
  local dir=$1 host=$2 prefix=${3,,} first=$4 last=$5 password=$6 suffixed=$7
  local adir body eprefix i
  accounts_dir "$dir" "$host"
  adir=$REPLY
  mkdir -p "$adir"
  lua_quote "$password"
  body="return {
	[\"password\"] = $REPLY;
};
"
  encode "$prefix"
  eprefix=$REPLY
  if [[ $suffixed == 0 ]]; then
    printf '%s' "$body" >"$adir/$eprefix.dat.tmp"
    mv -f "$adir/$eprefix.dat.tmp" "$adir/$eprefix.dat"
    return
  fi
  for ((i = first; i <= last; i++)); do
    if [[ $suffixed == 2 ]]; then
      lua_quote "$password$i"
      body="return {
	[\"password\"] = $REPLY;
};
"
    fi
    printf '%s' "$body" >"$adir/$eprefix$i.dat"
  done
}

# The pid of DIR's running Prosody, or nothing. The recorded pid counts only while that
# process is still this directory's Prosody.
running_pid() {
  local dir=$1 pid cmd
  [[ -f $dir/prosody.pid ]] || return 1
  pid=$(<"$dir/prosody.pid")
  is_uint "$pid" || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmd == *"$dir/prosody.cfg.lua"* ]] || return 1
  # A zombie has exited already.
  [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]] || return 1
  echo "$pid"
}

cmd_pid() { running_pid "$1"; }

write_config() {
  local dir=$1 port=$2 level=$3 run_as_root=false extra_interface=""
  local auth=${PROSODY_AUTHENTICATION:-internal_plain} hash=${PROSODY_PASSWORD_HASH:-SHA-1}
  [[ $auth =~ ^[a-z_]+$ ]] || die "bad PROSODY_AUTHENTICATION: $auth"
  [[ $hash == SHA-1 || $hash == SHA-256 ]] || die "bad PROSODY_PASSWORD_HASH: $hash"
  if [[ -n ${PROSODY_ADDRESS:-} ]]; then
    [[ $PROSODY_ADDRESS =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "bad PROSODY_ADDRESS: $PROSODY_ADDRESS"
    extra_interface=", \"$PROSODY_ADDRESS\""
  fi
  [[ $(id -u) == 0 ]] && run_as_root=true
  local localhost="	ssl = { certificate = \"$dir/tls/server.pem\", key = \"$dir/tls/server.key\" }"
  if [[ -n ${PROSODY_CLIENT_CERTIFICATES:-} ]]; then
    localhost="	authentication = \"ccert\"
	certificate_match = \"xmppaddr\"
	ssl = { certificate = \"$dir/tls/server.pem\", key = \"$dir/tls/server.key\",
		cafile = \"$dir/ca.pem\", capath = false, verify = { \"peer\", \"client_once\" },
		verifyext = { \"lsec_continue\", \"lsec_ignore_purpose\" } }"
  fi
  cat >"$dir/prosody.cfg.lua" <<EOF
-- Private loopback Prosody, written by scripts/prosody.sh. Rewritten on every start.
run_as_root = $run_as_root
data_path = "$dir/data"
certificates = "$dir/no-certificates"
log = { { levels = { min = "$level" }, to = "file", filename = "$dir/prosody.log" } }

network_backend = "epoll"
-- No opportunistic_writes: with them Prosody spins inside a TLS send to a slow reader.
network_settings = {
	nagle = false;
	tcp_backlog = 16384;
	shutdown_deadline = 1;
}
gc = { mode = "generational" }

interfaces = { "127.0.0.1", "127.0.0.2"$extra_interface }
c2s_interfaces = { "127.0.0.1", "127.0.0.2"$extra_interface }
c2s_ports = { $port }
use_ipv6 = false

authentication = "$auth"
password_hash = "$hash"
storage = "internal"
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
allow_registration = false

modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "smacks" }
modules_disabled = { "s2s", "s2s_auth_certs", "offline" }
limits = {}

VirtualHost "localhost"
$localhost

VirtualHost "127.0.0.1"
	modules_disabled = { "tls" }

VirtualHost "127.0.0.2"
	ssl = { certificate = "$dir/tls/server.pem", key = "$dir/tls/server.key" }
EOF
  if [[ -n ${PROSODY_ADDRESS:-} ]]; then
    cat >>"$dir/prosody.cfg.lua" <<EOF

VirtualHost "$PROSODY_ADDRESS"
	modules_disabled = { "tls" }
EOF
  fi
}

# A Prosody that ignores SIGTERM: what it was doing goes to DIR/stuck.txt and standard error
# before it is killed.
report_stuck() {
  local dir=$1 pid=$2
  {
    echo "Prosody (pid $pid) ignored SIGTERM for 5 s at $(date '+%F %T')"
    echo "state and CPU ticks: $(awk '{print $3, $14 + $15}' "/proc/$pid/stat" 2>/dev/null)"
    echo "wchan: $(cat "/proc/$pid/wchan" 2>/dev/null)"
    if command -v gdb >/dev/null; then
      timeout 20 gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1 | grep -E '^(#|Thread)' || true
    fi
  } >"$dir/stuck.txt" 2>&1
  sed 's/^/prosody.sh: /' "$dir/stuck.txt" >&2
}

cmd_stop() {
  local dir=$1 pid i
  pid=$(running_pid "$dir") || {
    rm -f "$dir/prosody.pid"
    return 0
  }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do  # 5 s
    running_pid "$dir" >/dev/null || break
    sleep 0.05
  done
  if running_pid "$dir" >/dev/null; then
    report_stuck "$dir" "$pid"
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      running_pid "$dir" >/dev/null || break
      sleep 0.05
    done
    running_pid "$dir" >/dev/null && die "Prosody (pid $pid) did not stop"
  fi
  rm -f "$dir/prosody.pid"
}

cmd_start() {
  local dir=$1 port=$2 count=${3:-0} password=${4:-secret}
  local level=${PROSODY_LOG_LEVEL:-info} timeout=${PROSODY_START_TIMEOUT:-20} pid i h
  if ! is_uint "$port" || ((port == 0 || port > 65535)); then die "bad port: $port"; fi
  is_uint "$count" || die "bad account count: $count"
  [[ -x $PROSODY_BIN ]] || die "$PROSODY_BIN not found (scripts/setup.sh installs it)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  cmd_stop "$dir"
  for h in 127.0.0.1 127.0.0.2; do
    port_open "$h" "$port" && die "port $port on $h is already in use by another program"
  done
  "$SCRIPTS_DIR/test-ca.sh" "$dir"
  mkdir -p "$dir/no-certificates"
  for h in "${HOSTS[@]}"; do
    accounts_dir "$dir" "$h"
    mkdir -p "$REPLY"
  done
  ((count > 0)) && write_accounts "$dir" localhost unit 1 "$count" "$password" 1
  write_config "$dir" "$port" "$level"
  : >"$dir/prosody.log"

  # Room for one connection per open file the system grants.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  setsid "$PROSODY_BIN" --config "$dir/prosody.cfg.lua" -F </dev/null >"$dir/console.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/prosody.pid"

  for ((i = 0; i < timeout * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null || [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == Z ]]; then
      wait "$pid" 2>/dev/null || true
      rm -f "$dir/prosody.pid"
      echo "prosody.sh: Prosody exited during start-up; last lines of its logs:" >&2
      tail -n 20 "$dir/console.log" "$dir/prosody.log" >&2 || true
      exit 1
    fi
    if port_open 127.0.0.1 "$port" && port_open 127.0.0.2 "$port"; then
      if grep -q "Failed to apply GC configuration" "$dir/prosody.log"; then
        echo "prosody.sh: warning: Prosody rejected the gc settings" >&2
      fi
      echo "prosody.sh: Prosody (pid $pid) listening on 127.0.0.1:$port and 127.0.0.2:$port, data in $dir"
      return 0
    fi
    sleep 0.05
  done
  echo "prosody.sh: Prosody did not accept connections on port $port within ${timeout}s;" \
    "last lines of its logs:" >&2
  tail -n 20 "$dir/console.log" "$dir/prosody.log" >&2 || true
  cmd_stop "$dir" || true
  exit 1
}

more_commands() {
  local cmd=$1
  shift
  case $cmd in
    account)
      (($# == 4)) || usage
      [[ -n $3 ]] || die "empty user name"
      write_accounts "$(abs_dir "$1")" "$2" "$3" 0 0 "$4" 0
      ;;
    accounts)
      (($# == 5)) || usage
      is_uint "$4" || die "bad account count: $4"
      write_accounts "$(abs_dir "$1")" "$2" "$3" 1 "$4" "$5" 1
      ;;
    numbered-accounts)
      (($# == 6)) || usage
      is_uint "$4" && is_uint "$5" || die "bad account numbers: $4 $5"
      write_accounts "$(abs_dir "$1")" "$2" "$3" "$4" "$5" "$6" 2
      ;;
    *) usage ;;
  esac
}

server_main "$@"
