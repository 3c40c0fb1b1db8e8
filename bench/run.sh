#!/usr/bin/env bash
# The side-by-side benchmark: builds the release preset, then measures on 127.0.0.1
# kiv-server (its defaults, --keep-alive, --keep-alive --workers 0 and
# --thread-pool 32), nginx with two workers, h2o with two threads, POCO's HTTPServer and
# cpp-httplib (bench/poco_hello_server.cpp, bench/httplib_hello_server.cpp) and a
# bare thread-per-connection server (bench/bare_hello_server.cpp), all answering
# "Hello Kiv!", under wrk with keep-alive at 32 and 256 connections and a new
# connection per request at 32; then start-up, RSS per idle connection and
# SIGTERM-to-exit with 1,000 connections open; 10,000 waiting keep-alive
# connections and context switches per request for nginx and kiv-server's two
# schedulers (see bench/compare.py); instructions per keep-alive request of both
# schedulers and of nginx (bench/instructions.sh, with --nginx for nginx); and
# the HTTPS rows (bench/tls.sh). Prints the tables and writes them with a chart
# to build/bench/.
# Ports are chosen by the system and every run is bounded in time.
# Usage: bench/run.sh [SECONDS]   (each wrk run's duration, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 wrk nginx-light h2o gnuplot-nox \
  libcpp-httplib-dev libpoco-dev valgrind

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target kiv-server kiv-bare-hello-server \
  kiv-httplib-hello-server kiv-poco-hello-server

status=0
python3 bench/compare.py "$seconds" build/bench build/release/src/app/kiv-server \
  build/release/bench/kiv-bare-hello-server build/release/bench || status=$?

# Counted by callgrind, so one run of each is the figure, however busy the machine.
echo "==> instructions per keep-alive request, a thread per connection (bench/instructions.sh 500 --workers 0)"
bench/instructions.sh 500 --workers 0 || status=$?
echo "==> instructions per keep-alive request, --workers 2 (bench/instructions.sh 500 --workers 2)"
bench/instructions.sh 500 --workers 2 || status=$?
echo "==> instructions per keep-alive request, nginx (bench/instructions.sh 500 --nginx)"
bench/instructions.sh 500 --nginx || status=$?

# ---- TLS hook: bench/tls.sh measures the servers over TLS, when it is there. ----
if [ -x bench/tls.sh ]; then
  echo "==> TLS (bench/tls.sh $seconds)"
  bench/tls.sh "$seconds" || status=$?
fi
exit "$status"
