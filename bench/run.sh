#!/usr/bin/env bash
# The side-by-side benchmark: builds the release preset, then measures on 127.0.0.1
# kiv-server (its defaults, --keep-alive, and --thread-pool 32), nginx with two
# workers and a bare thread-per-connection server (bench/bare_hello_server.cpp),
# all answering "Hello Kiv!", under wrk with a new connection per request and with
# keep-alive, 32 connections; then start-up, RSS per idle connection and
# SIGTERM-to-exit with 1,000 connections open (see bench/compare.py). Prints the
# tables and writes them with a chart to build/bench/.
# Ports are chosen by the system and every run is bounded in time.
# Usage: bench/run.sh [SECONDS]   (each wrk run's duration, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 wrk nginx-light gnuplot-nox

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target kiv-server kiv-bare-hello-server

status=0
python3 bench/compare.py "$seconds" build/bench build/release/src/app/kiv-server \
  build/release/bench/kiv-bare-hello-server || status=$?

# ---- TLS hook: bench/tls.sh measures the servers over TLS, when it is there. ----
if [ -x bench/tls.sh ]; then
  echo "==> TLS (bench/tls.sh $seconds)"
  bench/tls.sh "$seconds" || status=$?
fi
exit "$status"
