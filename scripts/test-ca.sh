#!/usr/bin/env bash
# The test certificate authority and a server certificate for localhost and 127.0.0.1 in a
# directory, made once (kept when present): DIR/ca.pem, DIR/ca-dir (hashed, for
# SSL_CERT_DIR), DIR/tls/server.pem and DIR/tls/server.key (ECDSA P-256).
#
#   test-ca.sh DIR
set -euo pipefail
export LC_ALL=C

die() {
  echo "test-ca.sh: $*" >&2
  exit 1
}

(($# == 1)) || { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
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
