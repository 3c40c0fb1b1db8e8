#!/usr/bin/env bash
# Server-sent events: examples/sse_clock (built against the installed library,
# as a user builds it) beside a 20-line Node http server with the same clock
# (bench/sse_node_clock.js), both on 127.0.0.1, each with SUBSCRIBERS
# subscribers to /events from bench/sse_load.cpp. Per server: its threads and
# RSS per subscriber while all are connected, how long they took to connect,
# and per tick the spread between the first and the last subscriber receiving
# it (median and worst over the ticks every subscriber got), with the fan-out
# rate (subscribers over the median spread). Writes build/bench/sse.md.
# Usage: bench/sse.sh [SECONDS] [SUBSCRIBERS]   (default 8 and 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
subscribers=${2:-10000}

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" nodejs
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build --preset release

out=build/bench/sse
rm -rf "$out"
mkdir -p "$out"
cmake --install build/release --component Development --prefix "$out/prefix" >/dev/null
cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$out/prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/examples.log" 2>&1
cmake --build "$out/examples" --target sse_clock >>"$out/examples.log" 2>&1
load=build/release/bench/kiv-sse-load
# A descriptor per subscriber on both sides.
ulimit -n "$(ulimit -Hn)"

source tools/listening-program.bash
trap stop EXIT
status() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }

declare -A threads per_subscriber line
measure() {  # measure NAME: the figures of the running server
  local name=$1 before during client
  sleep 1
  before=$(status "$pid" VmRSS)
  "$load" "$port" "$subscribers" "$seconds" >"$out/$name.load" &
  client=$!
  # Sampled near the end, when every subscriber has been connected a while.
  sleep "$((seconds - 1))"
  during=$(status "$pid" VmRSS)
  threads[$name]=$(status "$pid" Threads)
  wait "$client"
  per_subscriber[$name]=$(awk -v a="$before" -v b="$during" -v n="$subscribers" \
    'BEGIN { printf "%.2f", (b - a) / n }')
  line[$name]=$(cat "$out/$name.load")
}

start "$out/kiv.log" "$out/examples/sse_clock" 0
measure kiv
stop
start "$out/node.log" node bench/sse_node_clock.js
measure node
stop

{
  echo "$subscribers subscribers to /events, one tick a second, ${seconds} s, $(nproc) cores"
  echo
  echo "| server | threads | RSS per subscriber | connected | connect s | ticks to all | spread median ms | spread max ms | fan-out/s |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for name in kiv node; do
    printf '| %s | %s | %s KiB | %s | %s | %s | %s | %s | %s |\n' "$name" "${threads[$name]}" \
      "${per_subscriber[$name]}" "$(field open <<<"${line[$name]}")" \
      "$(field connect_seconds <<<"${line[$name]}")" "$(field complete <<<"${line[$name]}")" \
      "$(field spread_ms_median <<<"${line[$name]}")" "$(field spread_ms_max <<<"${line[$name]}")" \
      "$(field fanout_per_second <<<"${line[$name]}")"
  done
} | tee "$out.md"
