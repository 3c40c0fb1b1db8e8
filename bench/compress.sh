#!/usr/bin/env bash
# Compressed pages: kiv-server --root beside nginx with gzip on at the same
# level (see bench/compress.py); writes build/bench/compress.md.
# Usage: bench/compress.sh [SECONDS]   (each wrk run's duration, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 wrk curl nginx-light

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server

python3 bench/compress.py "$seconds" build/bench build/release/src/app/kiv-server
