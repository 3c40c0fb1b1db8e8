#!/usr/bin/env bash
# Instructions per keep-alive request of kiv-server, counted by callgrind (a count,
# not a time: the same binary and input give the same figure on a busy machine).
# Runs the program twice under callgrind, once with N and once with 3N requests
# on one kept-alive connection from 127.0.0.1, and divides the difference of the
# two totals by 2N, so start-up and shutdown cancel out.
# Usage: bench/instructions.sh [N] [extra kiv-server options...]   (N default 500)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-500}
shift || true

tools/ensure-packages.sh valgrind python3
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server >/dev/null
server=build/release/src/app/kiv-server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Starts the server under callgrind, sends the requests, stops it; prints the total.
run() {
  local requests=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" \
    "$server" --headless --keep-alive --port 0 "$@" >"$work/stdout" 2>"$work/stderr" &
  local pid=$!
  python3 - "$work/stdout" "$requests" <<'EOF'
import re, socket, sys, time
deadline = time.time() + 120
port = None
while port is None and time.time() < deadline:
    match = re.search(r"Listening on 0\.0\.0\.0:(\d+)", open(sys.argv[1]).read())
    if match:
        port = int(match.group(1))
    else:
        time.sleep(0.2)
if port is None:
    sys.exit("the server did not start")
request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
    for _ in range(int(sys.argv[2])):
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(4096)
EOF
  kill -TERM "$pid"
  wait "$pid" || true
  local total
  total=$(grep -h '^summary:' "$work"/out.* | awk '{s += $2} END {print s}')
  rm -f "$work"/out.*
  echo "$total"
}

first=$(run "$count" "$@")
second=$(run $((3 * count)) "$@")
echo "instructions per keep-alive request: $(((second - first) / (2 * count)))"
