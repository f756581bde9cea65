#!/usr/bin/env bash
# Installs everything the project needs to build, test and run, from Debian's packages.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libasio-dev libssl-dev libexpat1-dev nlohmann-json3-dev libfmt-dev
  googletest libgtest-dev
  prosody lua-unbound openssl
  python3-slixmpp
  libclang-rt-14-dev libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian package starts a system-wide Prosody where an init system runs; the project
# runs its own private instances and needs none.
if command -v service >/dev/null 2>&1 && pgrep -x prosody >/dev/null 2>&1 && [ -f /run/prosody/prosody.pid ]; then
  service prosody stop >/dev/null 2>&1 || true
fi
echo "setup: all dependencies present"
