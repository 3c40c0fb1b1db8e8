#!/usr/bin/env bash
# WebSocket interop: examples/websocket_echo answered by Python's websockets and
# Node's ws (text, binary, 1 MiB, fragmented, compressed, ping, close codes, a
# message over the limit), and examples/chat driven in two tabs of headless
# Chromium. The examples are built against the library installed from the
# release build, like a user's project. Loopback only. Prints one row per check
# and exits non-zero when any fails; screenshots land in build/interop/websocket/.
# Usage: tests/interop/websocket.sh   (installs what it needs from Debian first)
set -uo pipefail
cd "$(dirname "$0")/../.."

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 python3-websockets nodejs node-ws chromium ||
  exit 1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null && cmake --build --preset release || exit 1

out=build/interop/websocket
rm -rf "$out"
mkdir -p "$out"
cmake --install build/release --component Development --prefix "$out/prefix" >/dev/null || exit 1
cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$out/prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/examples.log" 2>&1 &&
  cmake --build "$out/examples" --target websocket_echo chat >>"$out/examples.log" 2>&1 ||
  { cat "$out/examples.log"; exit 1; }

pid=
port=
start() {  # start NAME: runs the example, sets $pid and $port
  "$out/examples/$1" 0 >"$out/$1.log" 2>&1 &
  pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's#^Listening on http://127\.0\.0\.1:\([0-9]*\)/$#\1#p' "$out/$1.log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$1 did not start:" && cat "$out/$1.log"
  exit 1
}
stop() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
trap stop EXIT

rows=()
failures=0
run() {  # run CLIENT COMMAND...: collects the command's PASS/FAIL lines as rows
  local client=$1 line
  shift
  while IFS= read -r line; do
    rows+=("$(printf '| %-4s | %-18s | %s |' "${line%% *}" "$client" "${line#* }")")
    [[ "$line" == PASS* ]] || failures=$((failures + 1))
  done < <("$@" 2>&1)
}

# Debian's Python: the one python3-websockets installs into, whatever else is on PATH.
python=/usr/bin/python3
start websocket_echo
run "python3-websockets" "$python" tests/interop/websocket_python.py "$port"
run "node ws" env NODE_PATH=/usr/share/nodejs node tests/interop/websocket_node.js "$port"
stop

start chat
run "Chromium" "$python" tests/interop/websocket_chat.py "$port" "$out"
stop

echo
echo "| ok?  | client             | check: what it saw |"
echo "|------|--------------------|--------------------|"
printf '%s\n' "${rows[@]}"
echo
if [ "$failures" -ne 0 ] || [ ${#rows[@]} -eq 0 ]; then
  echo "==> WebSocket interoperability: $failures check(s) failed"
  exit 1
fi
echo "==> WebSocket interoperability: every client was answered right"
