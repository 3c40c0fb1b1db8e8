#!/usr/bin/env bash
# The connection engine's targets, measured beside nginx (see engine.py): stalled
# and slow readers beside probes, 32 big downloads, a 64 MiB upload's peak memory,
# two raw exchanges compared byte for byte, and 10,000 parked keep-alive
# connections, for kiv-server with a thread per connection, with --workers 1 and 2,
# and with its defaults. Takes about five minutes; bounded in time, loopback only,
# ports chosen by the system. Fails when a kiv-server row misses a target.
# Usage: tests/stress/engine.sh [--case N]... [--row NAME=ARGS]...
#                               [--thread-row NAME=ARGS]... [--no-nginx]
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 nginx-light

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kiv-server

exec python3 tests/stress/engine.py build/release/src/app/kiv-server "$@"
