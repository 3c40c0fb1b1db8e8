#!/usr/bin/env bash
# Uploads into a folder kiv-server shares: a 1 GiB upload (a form and a PUT)
# against dd writing the same bytes to the same folder, the server's RSS growth
# meanwhile, and 8 uploads at once beside a small download every 20 ms (see
# bench/upload.py). Needs 2.5 GiB free under build/bench. Writes
# build/bench/upload.md. Options after -- go to kiv-server (--workers 0 for a thread
# per connection).
# Usage: bench/upload.sh [-- KIV-SERVER OPTIONS...]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 curl

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server

python3 bench/upload.py build/bench build/release/src/app/kiv-server build/bench/upload-scratch "$@"
