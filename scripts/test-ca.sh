#!/usr/bin/env bash
# The test certificate authority and a server certificate for localhost and 127.0.0.1 in a
# directory, made once (kept when present): DIR/ca.pem, DIR/ca-dir (hashed, for
# SSL_CERT_DIR), DIR/tls/server.pem and DIR/tls/server.key (ECDSA P-256).
#
#   test-ca.sh DIR
#   test-ca.sh client DIR JID OUT   a client certificate from DIR's CA for JID (its xmppAddr and
#                                   its CN): OUT.pem and OUT.key (ECDSA P-256)
set -euo pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
USAGE_LINES=2,8

if [[ ${1:-} == client ]]; then
  (($# == 4)) || usage
  dir=$2 jid=$3 out=$4
  [[ -s $dir/tls/ca.key && -s $dir/ca.pem ]] || die "no test CA in $dir"
  [[ $jid =~ ^[A-Za-z0-9._@-]+$ ]] || die "bad JID: $jid"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/client-cert.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout "$tmp/client.key" -out "$tmp/client.csr" -subj "/CN=$jid" 2>/dev/null
  printf '%s\n' "subjectAltName=otherName:1.3.6.1.5.5.7.8.5;UTF8:$jid" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" >"$tmp/client.ext"
  openssl x509 -req -in "$tmp/client.csr" -CA "$dir/ca.pem" -CAkey "$dir/tls/ca.key" \
    -CAserial "$tmp/serial" -CAcreateserial -sha256 -days 3650 -extfile "$tmp/client.ext" \
    -out "$tmp/client.pem" 2>/dev/null || die "could not sign a certificate for $jid"
  mv "$tmp/client.pem" "$out.pem"
  mv "$tmp/client.key" "$out.key"
  exit 0
fi

(($# == 1)) || usage
mkdir -p "$1"
dir=$(cd "$1" && pwd -P)
[[ -s $dir/ca.pem && -s $dir/tls/server.pem && -s $dir/tls/server.key && -d $dir/ca-dir ]] &&
  exit 0
tmp=$(mktemp -d "$dir/tls.XXXXXX")
(
  cd "$tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout ca.key -out ca.pem -days 3650 -subj "/CN=fleetload test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 \
    -days 3650 -extfile server.ext -out server.pem 2>/dev/null
  mkdir ca-dir
  cp ca.pem ca-dir/fleetload-test-ca.pem
  openssl rehash ca-dir
) || {
  rm -rf "$tmp"
  die "could not make the test certificates in $dir"
}
rm -rf "$dir/tls" "$dir/ca-dir"
mkdir -p "$dir/tls"
mv "$tmp/server.pem" "$tmp/server.key" "$tmp/ca.key" "$dir/tls/"
mv "$tmp/ca-dir" "$dir/ca-dir"
mv "$tmp/ca.pem" "$dir/ca.pem"
rm -rf "$tmp"
