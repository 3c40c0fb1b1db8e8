#!/usr/bin/env bash
# What each HTTP/2 attack costs kiv-server (see bench/h2_attacks.py): one
# kiv-server on a port the system chooses, serving a folder whose index.html is
# "Hello Kiv!" and which holds a 64 MiB file, with --send-timeout 5 so that the
# stalled reader's resets come within its row; each attack on 127.0.0.1 in the
# clear (prior knowledge), beside a normal client. Every row stops by itself,
# the whole within two minutes. Prints a Markdown table and writes it to
# build/bench/h2_attacks.md.
# Usage: bench/h2_attacks.sh [KIV_SERVER]   (default: the release build's, built first)
set -euo pipefail
kiv=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."

tools/ensure-packages.sh python3 python3-h2
if [ -z "$kiv" ]; then
  mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
  tools/ensure-packages.sh "${packages[@]}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake --preset release >/dev/null
  cmake --build --preset release --target kiv-server >/dev/null
  kiv=build/release/src/app/kiv-server
fi

work=build/bench/h2_attacks
rm -rf "$work"
mkdir -p "$work/root"
printf 'Hello Kiv!' >"$work/root/index.html"
truncate -s 64M "$work/root/big.bin"

source tools/listening-program.bash
trap stop EXIT
start "$work/kiv-server.log" "$kiv" --headless --port 0 --root "$work/root" --send-timeout 5
# Debian's h2 is for the system's interpreter.
timeout 120 /usr/bin/python3 bench/h2_attacks.py "$pid" "$port" build/bench/h2_attacks.md
