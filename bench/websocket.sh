#!/usr/bin/env bash
# WebSocket benchmark: examples/websocket_echo (built against the installed
# library, as a user builds it) beside a Node ws echo server
# (bench/websocket_node_echo.js), both on 127.0.0.1, measured in the same run by
# bench/websocket_load.cpp: echo round trips per second with 64 connections and
# 32-byte messages, throughput with 4 connections and 1 MiB messages, and the
# server's RSS growth with 64 idle WebSockets open. Prints a table and the
# ratios; writes it to build/bench/websocket.md.
# Usage: bench/websocket.sh [SECONDS]   (each load run's duration, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" nodejs node-ws
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build --preset release

out=build/bench/websocket
rm -rf "$out"
mkdir -p "$out"
cmake --install build/release --component Development --prefix "$out/prefix" >/dev/null
cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$out/prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/examples.log" 2>&1
cmake --build "$out/examples" --target websocket_echo >>"$out/examples.log" 2>&1
load=build/release/bench/kiv-websocket-load

source tools/listening-program.bash
trap stop EXIT
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }

declare -A echo_rate mib_rate idle_kib
measure() {  # measure NAME: the three figures of the running server
  local name=$1 before after client
  "$load" "$port" 64 32 1 >/dev/null  # warm-up
  echo_rate[$name]=$("$load" "$port" 64 32 "$seconds" | tee -a "$out/runs.log" | field per_second)
  mib_rate[$name]=$("$load" "$port" 4 1048576 "$seconds" | tee -a "$out/runs.log" |
    field MiB_per_second)
  sleep 1
  before=$(rss_kib "$pid")
  "$load" "$port" 64 0 3 >/dev/null &
  client=$!
  sleep 2
  after=$(rss_kib "$pid")
  wait "$client"
  idle_kib[$name]=$((after - before))
}

start "$out/kiv.log" "$out/examples/websocket_echo" 0
measure kiv
stop
start "$out/node.log" env NODE_PATH=/usr/share/nodejs node bench/websocket_node_echo.js
measure node
stop

{
  echo "| server | echo round trips/s (64 conns, 32 B) | MiB/s echoed (4 conns, 1 MiB) | RSS for 64 idle WebSockets |"
  echo "|---|---|---|---|"
  for name in kiv node; do
    printf '| %s | %s | %s | %s KiB |\n' "$name" "${echo_rate[$name]}" "${mib_rate[$name]}" \
      "${idle_kib[$name]}"
  done
  echo
  awk -v k="${echo_rate[kiv]}" -v n="${echo_rate[node]}" -v km="${mib_rate[kiv]}" \
    -v nm="${mib_rate[node]}" 'BEGIN { printf "kiv / node: round trips %.2fx, throughput %.2fx\n", k / n, km / nm }'
} | tee "$out.md"
