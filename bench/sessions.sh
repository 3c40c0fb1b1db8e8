#!/usr/bin/env bash
# Session lookups per second and the latency Redis adds, against the in-memory
# store in the same run (bench/session_bench.cpp says what is measured). Starts
# a redis-server of its own on 127.0.0.1 at a free port, keeping nothing on
# disk, and stops it. The table lands in build/bench/sessions.md as well.
# Usage: bench/sessions.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

tools/ensure-packages.sh cmake ninja-build g++ libssl-dev redis-server python3
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -B build/bench -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_APP=OFF >/dev/null
cmake --build build/bench --target kiv-session-bench >/dev/null
work=$PWD/build/bench/sessions
rm -rf "$work"
mkdir -p "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --dir "$work" \
  --logfile "$work/redis.log" &
redis=$!
trap 'kill "$redis" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ "$(redis-cli -p "$port" ping 2>/dev/null)" == "PONG" ] && break
  sleep 0.05
done

{
  echo "Redis $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/') on 127.0.0.1, ${seconds} s per row, $(nproc) cores"
  echo
  build/bench/bench/kiv-session-bench "$port" "$seconds"
} | tee build/bench/sessions.md
