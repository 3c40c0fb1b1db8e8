#!/usr/bin/env bash
# Serving a folder: kiv-server --root beside nginx, lighttpd, h2o and
# python3 -m http.server on the same folder, a 10 KiB and a 1 MiB file under
# wrk -t2 -c32 with keep-alive (three rounds taking the servers in turn; medians
# and each server's CPU time per request); then kiv-server's memory while 32
# clients download a 1 GiB file (see bench/files.py). Writes build/bench/files.md.
# Ports are chosen by the system and every run is bounded in time.
# Usage: bench/files.sh [SECONDS]   (each wrk run's duration, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 wrk curl nginx-light lighttpd h2o

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server

python3 bench/files.py "$seconds" build/bench build/release/src/app/kiv-server
