#!/usr/bin/env bash
# Answers that flow, to clients nobody here wrote: examples/sse_clock (built
# against the installed library) read by curl -N, Python's requests and
# headless Chromium's EventSource; and kiv-server --root compressing a page for
# curl --compressed, Python's requests and Chromium's fetch. Loopback only.
# Prints one row per check and exits non-zero when any fails.
# Usage: tests/interop/flow.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
tools/ensure-packages.sh cmake ninja-build ccache g++ qt6-base-dev fonts-dejavu-core curl \
  python3 python3-requests python3-websockets chromium zlib1g-dev libbrotli-dev || exit 1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null && cmake --build --preset release || exit 1

program=build/release/src/app/kiv-server
out=build/interop/flow
rm -rf "$out"
mkdir -p "$out"
cmake --install build/release --component Development --prefix "$PWD/$out/prefix" >/dev/null
cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$out/prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/examples.log" 2>&1 &&
  cmake --build "$out/examples" --target sse_clock >>"$out/examples.log" 2>&1 ||
  { cat "$out/examples.log"; exit 1; }
# Debian's Python: the one python3-requests and python3-websockets install into.
python=/usr/bin/python3

site=$(mktemp -d)
work=$(mktemp -d)
source tools/listening-program.bash
cleanup() {
  stop
  rm -rf "$site" "$work"
}
trap cleanup EXIT

failures=0
row() {  # row NAME RESULT DETAIL
  printf '%-44s %-5s %s\n' "$1" "$2" "${3:0:100}"
  [ "$2" = ok ] || failures=$((failures + 1))
}
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$3" == *"$2"* ]]; then row "$1" ok "$2"; else row "$1" FAIL "got: ${3:0:200}"; fi
}
c() { curl -sS --max-time 20 "$@"; }
browser_row() {  # browser_row NAME MODE: flow_chromium.py's check on the server on $port
  local line
  line=$("$python" tests/interop/flow_chromium.py "$2" "$port" 2>&1)
  if [[ "$line" == PASS* ]]; then row "$1" ok "${line#PASS }"; else row "$1" FAIL "$line"; fi
}
printf '%-44s %-5s %s\n' client result detail

# --- server-sent events ---------------------------------------------------------
start "$out/sse_clock.log" "$out/examples/sse_clock" 0
base=http://127.0.0.1:$port
c -N --max-time 2.5 -H 'Last-Event-ID: 0' -D "$work/sse.head" "$base/events" >"$work/sse" 2>/dev/null
check "curl -N /events: type" "text/event-stream" "$(tr -d '\r' <"$work/sse.head")"
check "curl -N, Last-Event-ID: 0: ticks 1 and 2" "id: 1|event: tick|id: 2|event: tick" \
  "$(grep -E '^(id|event):' "$work/sse" | head -n 4 | paste -sd '|')"
c -N --max-time 0.5 -H 'Last-Event-ID: 1' "$base/events" >"$work/sse" 2>/dev/null
check "curl -N, Last-Event-ID: 1" "id: 2" "$(grep -m 1 '^id:' "$work/sse")"
c -N --http2-prior-knowledge --max-time 2.5 -H 'Last-Event-ID: 0' -D "$work/sse.head" \
  "$base/events" >"$work/sse" 2>/dev/null
check "curl -N --http2-prior-knowledge: HTTP/2" "HTTP/2 200" "$(tr -d '\r' <"$work/sse.head")"
check "curl -N --http2-prior-knowledge: ticks" "id: 1|event: tick|id: 2|event: tick" \
  "$(grep -E '^(id|event):' "$work/sse" | head -n 4 | paste -sd '|')"
check "python requests, stream=True: two ticks" "tick 1" "$("$python" - "$base" 2>&1 <<'PY'
import sys, requests
with requests.get(sys.argv[1] + "/events", stream=True, timeout=10) as answer:
    seen = []
    for line in answer.iter_lines(decode_unicode=True):
        if line.startswith("id: "):
            seen.append(line[4:])
        elif line.startswith("event: ") and len(seen) == 2:
            print(line[7:], int(seen[1]) - int(seen[0]))
            break
PY
)"
browser_row "Chromium EventSource (sse_clock's page)" events
stop

# --- compression ----------------------------------------------------------------
for i in $(seq 3000); do echo "<p>Line $i of a page that compresses well.</p>"; done >"$site/page.html"
want=$(sha256sum "$site/page.html" | cut -c1-16)
start "$out/server.log" "$program" --headless --port 0 --root "$site" --keep-alive
base=http://127.0.0.1:$port
coded() {  # coded [CURL OPTIONS...]: "CODING SUM-OF-DECODED-BODY"
  c --compressed -D "$work/head" -o "$work/body" "$@" "$base/page.html"
  printf '%s %s' "$(tr -d '\r' <"$work/head" | sed -n 's/^Content-Encoding: //p')" \
    "$(sha256sum "$work/body" | cut -c1-16)"
}
check "curl --compressed (brotli)" "br $want" "$(coded)"
check "curl --compressed, gzip only" "gzip $want" "$(coded -H 'Accept-Encoding: gzip')"
check "curl, gzip;q=0, br;q=0: as it is" " $want" "$(coded -H 'Accept-Encoding: gzip;q=0, br;q=0')"
check "curl: Vary without Accept-Encoding" "Vary: Accept-Encoding" \
  "$(c -D - -o /dev/null "$base/page.html" | tr -d '\r')"
tag=$(c -H 'Accept-Encoding: gzip' -D - -o /dev/null "$base/page.html" | tr -d '\r' |
  sed -n 's/^ETag: //p')
check "curl If-None-Match, coded tag: 304" "304 $tag" \
  "$(c -H 'Accept-Encoding: gzip' -H "If-None-Match: $tag" -D - -o /dev/null "$base/page.html" |
    tr -d '\r' | sed -n 's/^HTTP\/1.1 \([0-9]*\).*/\1/p; s/^ETag: //p' | paste -sd' ')"
check "python requests (gzip, decoded)" "gzip $want" "$("$python" - "$base" 2>&1 <<'PY'
import hashlib, sys, requests
answer = requests.get(sys.argv[1] + "/page.html", headers={"Accept-Encoding": "gzip"}, timeout=10)
print(answer.headers.get("Content-Encoding"), hashlib.sha256(answer.content).hexdigest()[:16])
PY
)"
echo "<!DOCTYPE html><title>index</title>" >"$site/index.html"
browser_row "Chromium fetch of the page, decoded" fetch
stop
start "$out/server-off.log" "$program" --headless --port 0 --root "$site" --no-compress
base=http://127.0.0.1:$port
check "curl --compressed, --no-compress server" " $want" "$(coded)"
stop

echo "==> answers that flow: $failures failing row(s)"
[ "$failures" -eq 0 ]
