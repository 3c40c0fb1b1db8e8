#!/usr/bin/env bash
# Serving a folder: kiv-server --root DIR --list-folders --keep-alive on loopback,
# answered by curl (ranges, -z, --compressed, resumed download -C -), wget -c,
# Python's urllib and headless Chromium (a listing page, and a page whose image
# is loaded from the folder; screenshots under build/interop/files). Prints one
# row per check and exits non-zero when any fails. Usage: tests/interop/files.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
tools/ensure-packages.sh cmake ninja-build ccache g++ qt6-base-dev fonts-dejavu-core curl wget \
  python3 chromium brotli gzip || exit 1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null && cmake --build --preset release --target kiv-server || exit 1

program=build/release/src/app/kiv-server
out=build/interop/files
rm -rf "$out"
mkdir -p "$out"
site=$(mktemp -d)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$site" "$work"
}
trap cleanup EXIT

# The folder: a 3 MiB file, a style sheet with gzip and brotli siblings, a
# picture and a page that shows it, and names that need escaping.
head -c 3145728 /dev/urandom >"$site/big.bin"
for i in $(seq 200); do echo "p$i { color: #$((i % 10))$((i % 10))$((i % 10)); }"; done >"$site/style.css"
gzip -k -9 "$site/style.css"
brotli -k -q 11 "$site/style.css"
mkdir -p "$site/gallery" "$site/a folder & more"
python3 - "$site/gallery/picture.png" <<'PY'
import struct, sys, zlib
width, height = 240, 120
rows = b"".join(b"\0" + bytes(v for x in range(width)
                                for v in (x * 255 // width, y * 255 // height, 160))
                for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
cat >"$site/gallery/index.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>waiting</title></head>
<body style="font-family:sans-serif"><h1>Gallery</h1>
<img src="picture.png" alt="gradient"
     onload="document.title = 'loaded ' + this.naturalWidth + 'x' + this.naturalHeight">
</body></html>
HTML
echo "x" >"$site/a folder & more/<b>not bold<i>.txt"

"$program" --headless --port 0 --root "$site" --list-folders --keep-alive >"$out/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^Listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$out/server.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "kiv-server did not start:"; cat "$out/server.log"; exit 1; }
base=http://127.0.0.1:$port

failures=0
row() {  # row NAME RESULT DETAIL
  printf '%-34s %-5s %s\n' "$1" "$2" "${3:0:110}"
  [ "$2" = ok ] || failures=$((failures + 1))
}
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$3" == *"$2"* ]]; then row "$1" ok "$2"; else row "$1" FAIL "got: ${3:0:200}"; fi
}
sum() { sha256sum "$1" | cut -c1-16; }
c() { curl -sS --max-time 20 "$@"; }

printf '%-34s %-5s %s\n' client result detail
want=$(sum "$site/big.bin")
c -o "$work/whole" "$base/big.bin"
check "curl GET 3 MiB" "$want" "$(sum "$work/whole")"

c -r 1000-1999 -o "$work/part" -w '%{http_code}' "$base/big.bin" >"$work/code"
check "curl -r 1000-1999" "206 $(tail -c +1001 "$site/big.bin" | head -c 1000 | sha256sum | cut -c1-16)" \
  "$(cat "$work/code") $(sum "$work/part")"
check "curl -r 0-9,100-109 (multipart)" "Content-Range: bytes 100-109/3145728" \
  "$(c -r 0-9,100-109 "$base/big.bin" | tr -d '\r' | grep -a 'Content-Range')"
check "curl -r 5000000- (416)" "416 bytes */3145728" \
  "$(c -r 5000000- -D - -o /dev/null "$base/big.bin" | tr -d '\r' |
    sed -n 's/^HTTP\/1.1 \([0-9]*\).*/\1/p; s/^Content-Range: //p' | paste -sd' ')"

touch -r "$site/big.bin" "$work/whole"
check "curl -z (same date: 304)" "304" "$(c -z "$work/whole" -o /dev/null -w '%{http_code}' "$base/big.bin")"
check "curl -z (older copy: 200)" "200" \
  "$(c -z "1 Jan 2000" -o /dev/null -w '%{http_code}' "$base/big.bin")"

check "curl --compressed (brotli)" "br $(sum "$site/style.css")" \
  "$(c --compressed -D "$work/css-head" -o "$work/css" "$base/style.css"
    tr -d '\r' <"$work/css-head" | sed -n 's/^Content-Encoding: //p') $(sum "$work/css")"
check "curl --compressed, gzip only" "gzip $(sum "$site/style.css")" \
  "$(c -H 'Accept-Encoding: gzip' --compressed -D "$work/css-head" -o "$work/css" \
    "$base/style.css"
    tr -d '\r' <"$work/css-head" | sed -n 's/^Content-Encoding: //p') $(sum "$work/css")"

head -c 1234567 "$site/big.bin" >"$work/resumed"
c -C - -o "$work/resumed" "$base/big.bin"
check "curl -C - (resumed download)" "$want" "$(sum "$work/resumed")"

head -c 777 "$site/big.bin" >"$work/big.bin"
(cd "$work" && timeout 30 wget -q -c "$base/big.bin")
check "wget -c (resumed download)" "$want" "$(sum "$work/big.bin")"

check "python urllib" "200 206 304 3145728 1000" "$(python3 - "$base" 2>&1 <<'PY'
import sys, urllib.error, urllib.request
base = sys.argv[1]
with urllib.request.urlopen(base + "/big.bin", timeout=10) as whole:
    body, tag = whole.read(), whole.headers["ETag"]
request = urllib.request.Request(base + "/big.bin", headers={"Range": "bytes=0-999"})
with urllib.request.urlopen(request, timeout=10) as part:
    part_status, part_body = part.status, part.read()
try:
    urllib.request.urlopen(urllib.request.Request(base + "/big.bin",
                                                  headers={"If-None-Match": tag}), timeout=10)
    unchanged = "no 304"
except urllib.error.HTTPError as answer:
    unchanged = answer.code
print(whole.status, part_status, unchanged, len(body), len(part_body))
PY
)"

listing=$(c "$base/a%20folder%20%26%20more/")
check "curl listing escapes names" '&lt;b&gt;not bold&lt;i&gt;.txt' "$listing"
check "curl listing links" 'href="%3Cb%3Enot%20bold%3Ci%3E.txt"' "$listing"
check "curl folder without slash" "301 /gallery/" \
  "$(c -o /dev/null -w '%{http_code} %{redirect_url}' "$base/gallery" | sed "s|$base||")"

chromium_run() {  # chromium_run PATH SCREENSHOT: prints the DOM after the page loaded
  local profile flags
  profile=$(mktemp -d)
  flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --user-data-dir="$profile" --window-size=800,500)
  timeout 60 chromium "${flags[@]}" --dump-dom "$base$1" 2>/dev/null
  timeout 60 chromium "${flags[@]}" --screenshot="$PWD/$out/$2" "$base$1" >/dev/null 2>&1
  rm -rf "$profile"
}
check "Chromium: listing page" "Index of /" "$(chromium_run / listing.png | sed 's/<[^>]*>/ /g')"
check "Chromium: image from the folder" "<title>loaded 240x120</title>" \
  "$(chromium_run /gallery/ gallery.png)"
for shot in listing.png gallery.png; do
  if [ -s "$out/$shot" ]; then row "screenshot $shot" ok "$out/$shot"; else
    row "screenshot $shot" FAIL "missing"; fi
done

echo "==> serving a folder: $failures failing row(s); screenshots in $out"
[ "$failures" -eq 0 ]
