#!/usr/bin/env bash
# A private ejabberd on loopback for the benchmark: its own config, spool, certificates and
# log, all inside one directory, and no Erlang port mapper: its distribution listens on
# 127.0.0.1 only, at a port of its own.
#
#   ejabberd.sh start DIR PORT [PASSWORD]  (re)start; accepts unitN@localhost with PASSWORDN
#   ejabberd.sh stop DIR                   stop it, no process left
#   ejabberd.sh pid DIR                    print the pid of its Erlang VM (exit 1 when none)
#
# The one virtual host, localhost, offers STARTTLS with a certificate from the test CA
# (DIR/ca.pem; DIR/ca-dir is a hashed directory holding it) and SASL PLAIN. Accounts are
# not stored: an external authentication program accepts user unitN with password
# PASSWORDN (default "secret"), for every N, which is how the benchmark numbers them.
# ejabberd runs as its own system user (Debian's package), so DIR is made readable to it,
# with this shell's limit of open files.
#
# Environment: EJABBERD_START_TIMEOUT seconds (default 60); EJABBERD_ACCOUNTS=N stores the
# accounts unit1..unitN (password PASSWORDi) in ejabberd's own database instead, as salted
# SCRAM keys (imported as XEP-0227 at start), so that it offers SCRAM besides PLAIN;
# EJABBERD_SCRAM_HASH (sha, the default, or sha256) chooses their hash;
# EJABBERD_CLIENT_CERTIFICATES (any value) asks clients for a certificate from the test CA
# and offers SASL EXTERNAL to those whose certificate's xmppAddr is their JID.
set -euo pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"
USAGE_LINES=2,11
START_MAX=3

CTL=${EJABBERDCTL:-/usr/sbin/ejabberdctl}

# The Erlang VM of DIR's ejabberd, found by its spool directory on its command line.
vm_pid() {
  local dir=$1
  pgrep -f -- "mnesia dir \"?$dir/spool" | head -n 1
}

cmd_stop() {
  local dir=$1 pid i
  pid=$(vm_pid "$dir") || return 0
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do  # 10 s
    [[ -n $(vm_pid "$dir") ]] || break
    sleep 0.05
  done
  pid=$(vm_pid "$dir") || true
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.2
  fi
  # The authentication programs end with the VM; any left over are ended here.
  pkill -KILL -f -- "$dir/extauth.py" 2>/dev/null || true
}

cmd_pid() {
  local pid
  pid=$(vm_pid "$1") || true
  [[ -n $pid ]] || return 1
  echo "$pid"
}

# The command that runs what follows it as ejabberd's system user, when this shell is root
# and that user exists (Debian's package), in the array RUN_AS; else nothing.
ejabberd_user() {
  RUN_AS=()
  if [[ $(id -u) == 0 ]] && id ejabberd >/dev/null 2>&1; then
    RUN_AS=(setpriv --reuid=ejabberd --regid=ejabberd --init-groups env HOME="$1/spool")
  fi
}

write_files() {
  local dir=$1 port=$2 dist=$3 password=$4 auth
  local verify="" cafile=""
  if [[ -n ${EJABBERD_CLIENT_CERTIFICATES:-} ]]; then
    verify="
    tls_verify: true"
    cafile="
c2s_cafile: \"$dir/ca.pem\""
  fi
  if [[ -n ${EJABBERD_ACCOUNTS:-} ]]; then
    auth="auth_method: internal
auth_password_format: scram
auth_scram_hash: ${EJABBERD_SCRAM_HASH:-sha}"
  else
    auth="auth_method: external
extauth_program: \"$dir/extauth.py\"
extauth_pool_size: 4
auth_use_cache: false"
  fi
  cat >"$dir/extauth.py" <<PY
#!/usr/bin/python3
"""ejabberd's external authentication: unitN with password ${password}N, any N."""
import re
import struct
import sys

PASSWORD = ${password@Q}
USER = re.compile(r"unit([0-9]+)")


def answer(ok):
    sys.stdout.buffer.write(struct.pack(">HH", 2, 1 if ok else 0))
    sys.stdout.buffer.flush()


def main():
    stdin = sys.stdin.buffer
    while True:
        head = stdin.read(2)
        if len(head) < 2:
            return
        (size,) = struct.unpack(">H", head)
        parts = stdin.read(size).decode("utf-8", "replace").split(":", 3)
        op = parts[0]
        m = USER.fullmatch(parts[1]) if len(parts) > 1 else None
        if op == "auth" and len(parts) == 4:
            answer(m is not None and parts[3] == PASSWORD + m.group(1))
        elif op == "isuser" and len(parts) >= 3:
            answer(m is not None)
        else:
            answer(False)


main()
PY
  chmod 755 "$dir/extauth.py"
  cat >"$dir/ejabberd.yml" <<YML
# Private loopback ejabberd, written by scripts/ejabberd.sh. Rewritten on every start.
hosts:
  - localhost$cafile
loglevel: warning
certfiles:
  - "$dir/tls/server.pem"
  - "$dir/tls/server.key"
listen:
  -
    port: $port
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls: true
    shaper: none
    max_stanza_size: 1048576
    backlog: 16384
    access: c2s$verify
$auth
shaper_rules: {}
access_rules:
  c2s:
    allow: all
  local:
    allow: all
modules:
  mod_disco: {}
  mod_ping: {}
  mod_roster: {}
  mod_stream_mgmt: {}
YML
  cat >"$dir/ejabberdctl.cfg" <<CFG
# Written by scripts/ejabberd.sh: the distribution on loopback, at a port of its own.
ERLANG_NODE=fleetbench@127.0.0.1
INET_DIST_INTERFACE=127.0.0.1
ERL_DIST_PORT=$dist
ERL_EPMD_ADDRESS=127.0.0.1
ERL_MAX_PORTS=65536
ERL_PROCESSES=1000000
EJABBERD_PID_PATH=$dir/spool/ejabberd.pid
CONTRIB_MODULES_CONF_DIR=$dir/modules.d
CFG
  cp /etc/ejabberd/inetrc "$dir/inetrc" 2>/dev/null || : >"$dir/inetrc"
}

# unit1..unitCOUNT with PASSWORDi, into the running server's database in one import.
import_accounts() {
  local dir=$1 count=$2 password=$3 i
  is_uint "$count" || die "bad EJABBERD_ACCOUNTS: $count"
  {
    echo "<?xml version='1.0' encoding='UTF-8'?>"
    echo "<server-data xmlns='urn:xmpp:pie:0'><host jid='localhost'>"
    for ((i = 1; i <= count; i++)); do echo "<user name='unit$i' password='$password$i'/>"; done
    echo "</host></server-data>"
  } >"$dir/accounts.xml"
  chmod 644 "$dir/accounts.xml"
  ejabberd_user "$dir"
  "${RUN_AS[@]}" "$CTL" --config-dir "$dir" --logs "$dir/log" --spool "$dir/spool" \
    import_piefxis "$dir/accounts.xml" >/dev/null || die "could not import the accounts"
}

cmd_start() {
  local dir=$1 port=$2 password=${3:-secret}
  local timeout=${EJABBERD_START_TIMEOUT:-60} i dist
  if ! is_uint "$port" || ((port == 0 || port > 65000)); then die "bad port: $port"; fi
  [[ -x $CTL ]] || die "$CTL not found (apt-get install ejabberd)"
  [[ $password =~ ^[A-Za-z0-9]*$ ]] || die "the password prefix must be letters and digits"
  dist=$((port + 1))
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  cmd_stop "$dir"
  port_open 127.0.0.1 "$port" && die "port $port on 127.0.0.1 is already in use by another program"
  "$SCRIPTS_DIR/test-ca.sh" "$dir"
  rm -rf "$dir/spool" "$dir/log"
  mkdir -p "$dir/spool" "$dir/log" "$dir/modules.d"
  write_files "$dir" "$port" "$dist" "$password"
  # ejabberd runs as its own user: it reads the directory, writes its spool and log.
  chmod 755 "$dir" "$dir/tls"
  chmod 644 "$dir/tls/server.pem" "$dir/tls/server.key"
  if [[ $(id -u) == 0 ]] && id ejabberd >/dev/null 2>&1; then
    chown -R ejabberd: "$dir/spool" "$dir/log"
  fi

  # Room for one connection per open file the system grants. ejabberdctl would switch to
  # ejabberd's user with su, whose session limits replace this one: setpriv keeps it.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  ejabberd_user "$dir"
  # The background subshell takes the console log as its own output before it runs the
  # server, and becomes it: no process is left holding the caller's output and error (a
  # pipe into `tail` would otherwise stay open until ejabberd stops).
  (cd "$dir" && exec setsid "${RUN_AS[@]}" "$CTL" --config-dir "$dir" --logs "$dir/log" \
    --spool "$dir/spool" foreground) </dev/null >"$dir/console.log" 2>&1 &
  for ((i = 0; i < timeout * 10; i++)); do
    if port_open 127.0.0.1 "$port"; then
      [[ -n ${EJABBERD_ACCOUNTS:-} ]] && import_accounts "$dir" "$EJABBERD_ACCOUNTS" "$password"
      echo "ejabberd.sh: ejabberd (pid $(vm_pid "$dir")) listening on 127.0.0.1:$port, data in $dir"
      return 0
    fi
    if ((i > 50)) && [[ -z $(vm_pid "$dir") ]]; then break; fi
    sleep 0.1
  done
  echo "ejabberd.sh: ejabberd did not accept connections on port $port; last lines of its logs:" >&2
  tail -n 20 "$dir/console.log" "$dir"/log/*.log >&2 2>/dev/null || true
  cmd_stop "$dir"
  exit 1
}

server_main "$@"
