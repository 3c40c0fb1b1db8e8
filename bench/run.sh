#!/usr/bin/env bash
# Measures the server on this machine: TCP connections per second with a
# keep-nothing client, and HTTP requests per second under wrk with and without
# keep-alive. Everything runs on 127.0.0.1 with system-chosen ports and stops by
# itself. Usage: bench/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

tools/ensure-packages.sh cmake ninja-build g++ wrk
cmake --preset release -B build/bench -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_APP=OFF >/dev/null
cmake --build build/bench --target kiv-tcp-echo-bench kiv-http-hello-server

echo "==> TCP server, one line per connection"
build/bench/bench/kiv-tcp-echo-bench "$seconds" 4

for mode in close keep-alive; do
  log=$(mktemp)
  build/bench/bench/kiv-http-hello-server 0 $((seconds + 3)) "$mode" >"$log" &
  server=$!
  for _ in $(seq 50); do grep -q listening "$log" && break; sleep 0.1; done
  port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  echo "==> HTTP \"Hello Kiv!\" with connection $mode (wrk, 2 threads, 20 connections)"
  header=()
  [ "$mode" = keep-alive ] && header=(-H "Connection: keep-alive")
  wrk -t2 -c20 -d"${seconds}s" "${header[@]}" "http://127.0.0.1:$port/" | grep -E 'Requests/sec|Latency|requests in'
  wait "$server"
  rm -f "$log"
done
