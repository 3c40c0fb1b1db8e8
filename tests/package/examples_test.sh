#!/usr/bin/env bash
# The installed library as another project meets it: installs the library into
# a fresh prefix and moves the prefix (nothing installed may remember where it
# was put), builds the README's project and examples/ against it with
# find_package and hello.cpp once more with pkg-config, then runs the programs
# and talks to them over loopback.
#
# Usage: examples_test.sh BUILD_DIR WORK_DIR LIBDIR CXX CXXFLAGS LDFLAGS [LAUNCHER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$1 work=$2 libdir=$3 cxx=$4 cxxflags=$5 ldflags=$6 launcher=${7:-}
# shellcheck source=checks.sh
source "$here/checks.sh"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --component Development --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

# build_project NAME SOURCE_DIR: configures and builds a project against the prefix.
build_project() {
  if ! cmake -S "$2" -B "$work/$1" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/$1.log" 2>&1 ||
    ! cmake --build "$work/$1" >>"$work/$1.log" 2>&1; then
    cat "$work/$1.log"
    echo "FAILED: $1 does not build against the installed package"
    exit 1
  fi
}

# The project of the README's "Use the library" section, word for word; its
# hello.cpp is examples/hello.cpp.
readme_block() {
  awk -v kind="$1" '/^## Use the library/ { section = 1 }
    section && $0 == "```" kind { code = 1; next } code && /^```$/ { exit } code { print }' \
    "$source_dir/README.md"
}
mkdir -p "$work/readme"
readme_block cmake >"$work/readme/CMakeLists.txt"
readme_block cpp >"$work/readme/hello.cpp"
expect "README's hello.cpp is examples/hello.cpp" "$(cat "$source_dir/examples/hello.cpp")" \
  "$(cat "$work/readme/hello.cpp")"
build_project readme-build "$work/readme"
build_project examples-build "$source_dir/examples"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
if ! $launcher "$cxx" -std=c++20 $cxxflags "$source_dir/examples/hello.cpp" \
  $(pkg-config --cflags --libs kiv_http) $ldflags -o "$work/hello-pkg-config" 2>"$work/pc.log"; then
  cat "$work/pc.log"
  echo "FAILED: hello.cpp does not build with the flags of pkg-config kiv_http"
  exit 1
fi

# get URL_PATH [CURL OPTIONS...]: "STATUS TYPE" of the answer, its body in
# $work/body.
get() {
  local path=$1
  shift
  curl -s --max-time 5 --path-as-is -o "$work/body" -w '%{http_code} %{content_type}' "$@" \
    "http://127.0.0.1:$port$path"
}

start hello "$work/readme-build/hello" 0
expect "hello answers GET" "200 text/plain" "$(get /anything)"
expect "hello's greeting" "Hello from Kiv!" "$(cat "$work/body")"
stop hello

# The served folder, a file beside it that must stay out of reach, and a link
# inside that points to it.
site=$work/site
mkdir -p "$site/sub"
echo "<p>index</p>" >"$site/index.html"
echo "hello" >"$site/hello.txt"
echo "# notes" >"$site/notes.md"
echo "top secret" >"$work/secret.txt"
ln -s ../secret.txt "$site/link-out"

start file_server "$work/examples-build/file_server" "$site" 0 pw
# path | status and type | body ("" for a refusal's page)
cases=(
  "/|200 text/html; charset=utf-8|<p>index</p>"
  "/hello.txt|200 text/plain; charset=utf-8|hello"
  "/notes.md|200 text/markdown; charset=utf-8|# notes"
  "/sub/|200 text/html; charset=utf-8|"
  "/missing.txt|404 text/html|"
  "/sub|301 text/html|"
  "/sub/../hello.txt|400 text/html|"
  "/../secret.txt|400 text/html|"
  "/sub/../../secret.txt|400 text/html|"
  "/%2e%2e/secret.txt|400 text/html|"
  "/sub/..%2f..%2fsecret.txt|400 text/html|"
  "/link-out|403 text/html|"
  "/hello.txt%00.png|400 text/html|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r path answer body <<<"$row"
  expect "file_server GET $path" "$answer" "$(get "$path")"
  if [ -n "$body" ]; then
    expect "file_server body of $path" "$body" "$(cat "$work/body")"
  else
    expect "file_server GET $path gives nothing of the file beside the folder" "" \
      "$(grep -o 'top secret' "$work/body" || true)"
  fi
done

jar=$work/cookies
expect "first visit" "Visits in this session: 1" "$(get /visits -c "$jar" >/dev/null; cat "$work/body")"
expect "second visit, same session" "Visits in this session: 2" \
  "$(get /visits -b "$jar" -c "$jar" >/dev/null; cat "$work/body")"
expect "a visitor without the cookie" "Visits in this session: 1" \
  "$(get /visits >/dev/null; cat "$work/body")"

expect "/private without credentials" "401 text/html" "$(get /private -D "$work/head")"
expect "/private challenges" 'WWW-Authenticate: Basic realm="file_server"' \
  "$(grep -o 'WWW-Authenticate: [^[:cntrl:]]*' "$work/head")"
expect "/private with a wrong password" "401 text/html" "$(get /private -u admin:wrong)"
expect "/private with the password" "200 text/plain" "$(get /private -u admin:pw)"
expect "/private's page" "Only admin reads this." "$(cat "$work/body")"
stop file_server

start echo_server "$work/examples-build/echo_server" 0
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'ping\r\nsecond line\n' >&3
lines=()
IFS= read -r -t 5 line <&3 && lines+=("$line")
IFS= read -r -t 5 line <&3 && lines+=("$line")
exec 3>&-
expect "echo_server sends the bytes back" $'ping\r|second line' "$(IFS='|'; echo "${lines[*]}")"
stop echo_server

# ws_exchange PATH FRAMES: opens a WebSocket on $port at PATH, sends the
# client frames (printf escapes) right behind the handshake, and keeps what the
# server sent until it closed the connection in $work/ws.out.
ws_exchange() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$1" >&3
  # shellcheck disable=SC2059 # the frames are printf escapes
  printf "$2" >&3
  timeout 5 cat <&3 >"$work/ws.out" || true
  exec 3>&-
}
# The last N bytes of $work/ws.out in hexadecimal.
ws_tail() { tail -c "$1" "$work/ws.out" | od -An -tx1 | tr -d ' \n'; }
hi='\x81\x82\x00\x00\x00\x00hi'         # text "hi", masked (with a zero mask)
bin='\x82\x83\x00\x00\x00\x00\x01\x02\x03'  # binary 01 02 03
bye='\x88\x82\x00\x00\x00\x00\x03\xe8'      # close 1000

start websocket_echo "$work/examples-build/websocket_echo" 0
expect "websocket_echo answers / with text" "200 text/plain" "$(get /)"
expect "websocket_echo refuses a plain GET of /echo" "426 text/plain" "$(get /echo)"
ws_exchange /echo "$hi$bin$bye"
expect "websocket_echo switches protocols" "HTTP/1.1 101 Switching Protocols" \
  "$(head -n 1 "$work/ws.out" | tr -d '\r')"
expect "websocket_echo's accept key" "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" \
  "$(grep -a -o 'Sec-WebSocket-Accept: [^[:cntrl:]]*' "$work/ws.out")"
expect "websocket_echo echoes text and binary, then answers the close" \
  "810268698203010203880203e8" "$(ws_tail 13)"
stop websocket_echo

start chat "$work/examples-build/chat" 0
expect "chat serves its page" "200 text/html; charset=utf-8" "$(get /)"
expect "chat's page opens a WebSocket" "new WebSocket(" "$(grep -o 'new WebSocket(' "$work/body")"
ws_exchange /chat "$hi$bye"
expect "chat sends a message to the room, its sender included" "81026869880203e8" "$(ws_tail 8)"
stop chat

start sse_clock "$work/examples-build/sse_clock" 0
expect "sse_clock serves its page" "200 text/html; charset=utf-8" "$(get /)"
expect "sse_clock's page listens for ticks" "new EventSource(" \
  "$(grep -o 'new EventSource(' "$work/body")"
# The first two ticks (kept ones first, however late this comes), then the
# ones after the first again from the kept ones, before the next tick.
curl -s -N --max-time 2.5 -H 'Last-Event-ID: 0' -D "$work/sse.head" \
  "http://127.0.0.1:$port/events" >"$work/sse.out" || true
expect "sse_clock's stream type" "Content-Type: text/event-stream" \
  "$(grep -o 'Content-Type: [^[:cntrl:]]*' "$work/sse.head")"
expect "sse_clock's ticks count up from 1" "id: 1|event: tick|id: 2|event: tick" \
  "$(grep -E '^(id|event):' "$work/sse.out" | head -n 4 | paste -sd '|')"
curl -s -N --max-time 0.5 -H 'Last-Event-ID: 1' "http://127.0.0.1:$port/events" >"$work/sse.out" || true
expect "sse_clock sends what followed Last-Event-ID first" "id: 2" \
  "$(grep -m 1 '^id:' "$work/sse.out")"
stop sse_clock

finish && rm -rf "$work"
