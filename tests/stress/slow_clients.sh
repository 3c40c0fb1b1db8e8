#!/usr/bin/env bash
# Slow clients against kiv-server and nginx, held to the same limits: slowhttptest
# in slowloris (-H), slow-body (-B) and slow-read (-X) modes with twice the
# connection cap, while probes of our own count what a good client gets (see
# slow_clients.py). Fails when kiv-server serves fewer than 95 % of the probes once
# the first limit has passed, comes back later than nginx, or does not end with
# the threads and descriptors it started with. Takes about three minutes; bounded
# in time, loopback only, ports chosen by the system. Reports and logs land in
# build/stress/slow-clients/.
# Usage: tests/stress/slow_clients.sh [CAP [LIMIT_SECONDS]]   (default 200 and 5)
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 slowhttptest nginx-light

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server

work=build/stress/slow-clients
rm -rf "$work"
exec python3 tests/stress/slow_clients.py build/release/src/app/kiv-server "$work" "$@"
