#!/usr/bin/env bash
# Interoperability: the kiv-server program answered by HTTP clients nobody here
# wrote (curl, Python's http.client, Node's http module, ab, wrk and headless
# Chromium), once with the program's defaults and once with --keep-alive, on
# loopback only. Prints one row per client and check and fails when any fails;
# Chromium's screenshots land in build/release/interop/; tests/interop/https.sh,
# tests/interop/files.sh and tests/interop/http2.sh add rows of their own.
#
# Usage: tests/interop/run.sh        (installs what it needs from Debian first)
set -uo pipefail
cd "$(dirname "$0")/../.."

tools/ensure-packages.sh cmake ninja-build ccache g++ qt6-base-dev fonts-dejavu-core \
  curl python3 nodejs apache2-utils wrk chromium || exit 1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null && cmake --build --preset release || exit 1

program=build/release/src/app/kiv-server
out=build/release/interop
rm -rf "$out"
mkdir -p "$out"
rows=()
failures=0
server_pid=
port=

start_server() {
  "$program" --headless --port 0 "$@" >"$out/server.log" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^Listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$out/server.log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "kiv-server did not start:" && cat "$out/server.log"
  exit 1
}

stop_server() {
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
}
trap stop_server EXIT

# check MODE NAME COMMAND...: the command prints a one-line detail and fails or not.
check() {
  local mode=$1 name=$2 detail status=PASS
  shift 2
  detail=$("$@" 2>&1) || status=FAIL
  [ "$status" = FAIL ] && failures=$((failures + 1))
  detail=$(printf '%s' "$detail" | tr '\n' ' ' | cut -c1-90)
  rows+=("$(printf '| %-4s | %-10s | %-34s | %s |' "$status" "$mode" "$name" "$detail")")
}

url() { echo "http://127.0.0.1:$port$1"; }

curl_get() {
  local body
  body=$(curl -sS --max-time 5 "$(url /)") && [ "$body" = "Hello Kiv!" ] && echo "$body"
}
curl_time() {
  local body
  body=$(curl -sS --max-time 5 "$(url /time)") && [[ "$body" == "Time Is: "* ]] && echo "$body"
}
curl_head() {
  local head
  head=$(curl -sS --max-time 5 -I "$(url /)") || return 1
  echo "$head" | head -n 1
  [[ "$head" == "HTTP/1.1 200 OK"* ]] && grep -q "^Content-Length: 10" <<<"$head"
}
curl_post() {
  local body
  body=$(curl -sS --max-time 5 -d 'a=1&b=2' "$(url /)") && [ "$body" = "Hello Kiv!" ] && echo "$body"
}
curl_empty_post() {
  local result
  result=$(curl -sS --max-time 5 -X POST -w ' %{time_total}s' "$(url /)") || return 1
  echo "$result"
  [[ "$result" == "Hello Kiv! "* ]]
}
curl_chunked() {
  local result
  result=$(printf 'streamed upload of unknown size' |
    curl -sS --max-time 5 -H 'Transfer-Encoding: chunked' --data-binary @- -w ' %{time_total}s' \
      "$(url /)") || return 1
  echo "$result"
  [[ "$result" == "Hello Kiv! "* ]]
}
curl_continue() {
  local result seconds
  head -c 102400 /dev/zero | tr '\0' 'x' >"$out/upload.bin"
  result=$(curl -sS --max-time 5 -H 'Expect: 100-continue' --data-binary @"$out/upload.bin" \
    -w ' %{time_total}' "$(url /)") || return 1
  seconds=${result##* }
  echo "100 KiB in ${seconds}s (curl waits 1 s without 100 Continue)"
  [[ "$result" == "Hello Kiv! "* ]] && awk -v s="$seconds" 'BEGIN { exit !(s < 0.5) }'
}
curl_next() {
  local expect_reuse=$1 result connects
  result=$(curl -sS --max-time 5 -w '\n%{num_connects}\n' "$(url /a)" --next -w '\n%{num_connects}\n' \
    "$(url /b)" --next -w '\n%{num_connects}\n' "$(url /time)") || return 1
  connects=$(grep -E '^[0-9]+$' <<<"$result" | paste -sd+ | bc)
  echo "3 requests, $connects new connection(s)"
  [ "$(grep -c 'Hello Kiv!' <<<"$result")" = 2 ] && grep -q 'Time Is: ' <<<"$result" || return 1
  if [ "$expect_reuse" = 1 ]; then [ "$connects" = 1 ]; else [ "$connects" = 3 ]; fi
}
ab_run() {
  local report
  report=$(ab -k -q -n 2000 -c 8 -s 5 "$(url /)" 2>&1) || { echo "$report" | tail -n 2; return 1; }
  grep -E '^(Complete|Failed) requests|Requests per second' <<<"$report" | tr -s ' ' | paste -sd';'
  grep -qE '^Complete requests: +2000$' <<<"$report" &&
    grep -qE '^Failed requests: +0$' <<<"$report" && ! grep -q 'Non-2xx' <<<"$report"
}
wrk_run() {
  local report
  report=$(wrk -t2 -c16 -d2s --timeout 2s "$(url /)" 2>&1) || return 1
  grep -E 'requests in|Requests/sec|Socket errors|Non-2xx' <<<"$report" | tr -s ' ' | paste -sd';'
  ! grep -qE 'Socket errors|Non-2xx' <<<"$report"
}
chromium_page() {
  local mode=$1 path=$2 expected=$3 dom profile
  profile=$(mktemp -d)
  local flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --user-data-dir="$profile" --window-size=640,360)
  dom=$(timeout 60 chromium "${flags[@]}" --dump-dom "$(url "$path")" 2>/dev/null)
  timeout 60 chromium "${flags[@]}" --screenshot="$PWD/$out/chromium-$mode${path//\//-}.png" \
    "$(url "$path")" >/dev/null 2>&1
  rm -rf "$profile"
  local text
  text=$(sed -e 's/<[^>]*>//g' <<<"$dom" | tr -s ' \n' ' ')
  echo "rendered:${text}"
  [[ "$text" == *"$expected"* ]] && [ -s "$out/chromium-$mode${path//\//-}.png" ]
}

for mode in default keep-alive; do
  if [ "$mode" = keep-alive ]; then
    start_server --keep-alive
    persistent=1
  else
    start_server
    persistent=0
  fi
  check "$mode" "curl GET" curl_get
  check "$mode" "curl GET /time" curl_time
  check "$mode" "curl HEAD" curl_head
  check "$mode" "curl POST form" curl_post
  check "$mode" "curl POST without a body" curl_empty_post
  check "$mode" "curl chunked upload" curl_chunked
  check "$mode" "curl 100 KiB with 100-continue" curl_continue
  check "$mode" "curl --next (three requests)" curl_next "$persistent"
  check "$mode" "Python http.client x100" python3 tests/interop/python_client.py "$port" "$persistent"
  check "$mode" "Node http (GET, stream, Agent)" node tests/interop/node_client.js "$port" "$persistent"
  check "$mode" "ab -k -n 2000 -c 8" ab_run
  check "$mode" "wrk -t2 -c16 -d2s" wrk_run
  check "$mode" "Chromium: Hello page" chromium_page "$mode" / "Hello Kiv!"
  check "$mode" "Chromium: Time page" chromium_page "$mode" /TIME "Time Is: "
  stop_server
done

# The HTTPS rows, when the program can serve HTTPS.
if [ -x tests/interop/https.sh ]; then
  tests/interop/https.sh || failures=$((failures + 1))
fi

# The rows of kiv-server --root: ranges, validators, codings and listings.
if [ -x tests/interop/files.sh ]; then
  tests/interop/files.sh || failures=$((failures + 1))
fi

# The HTTP/2 rows: curl, nghttp, h2load and Python's h2, in the clear and over HTTPS.
if [ -x tests/interop/http2.sh ]; then
  tests/interop/http2.sh || failures=$((failures + 1))
fi

# The WebSocket rows, against the WebSocket examples.
if [ -x tests/interop/websocket.sh ]; then
  tests/interop/websocket.sh || failures=$((failures + 1))
fi

# Streamed answers, server-sent events and compression on the fly.
if [ -x tests/interop/flow.sh ]; then
  tests/interop/flow.sh || failures=$((failures + 1))
fi

echo
echo "| ok?  | server     | client and check                   | what it saw |"
echo "|------|------------|------------------------------------|-------------|"
printf '%s\n' "${rows[@]}"
echo
if [ "$failures" -ne 0 ]; then
  echo "==> interoperability: $failures check(s) failed"
  exit 1
fi
echo "==> interoperability: every client was answered right"
