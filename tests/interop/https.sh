#!/usr/bin/env bash
# HTTPS interop: kiv-server --tls-cert/--tls-key on loopback, answered by curl,
# Python's ssl + http.client, Node's https, openssl s_client (protocol and
# ALPN), headless Chromium (screenshot under build/interop) and sslscan (no
# protocol below TLS 1.2, nothing it rates weak, no renegotiation). Prints one
# row per check and exits non-zero when any fails. Usage: tests/interop/https.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/ensure-packages.sh cmake ninja-build g++ libssl-dev openssl curl python3 nodejs chromium \
  sslscan
source tools/https-server.bash

out=build/interop
https_setup "$out/https"
port=$(free_port)
trap stop_kiv EXIT
start_kiv_https "$port"
url=https://localhost:$port
ca=$CERTS/ca.pem
request=$'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'

failures=0
row() {  # row NAME RESULT DETAIL
  printf '%-28s %-5s %s\n' "$1" "$2" "$3"
  [ "$2" = ok ] || failures=$((failures + 1))
}
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$3" == *"$2"* ]]; then row "$1" ok "$2"; else row "$1" FAIL "got: ${3:0:200}"; fi
}

printf '%-28s %-5s %s\n' client result detail
check "curl --cacert (ALPN h2)" "Hello Kiv! 2" \
  "$(curl -sS --max-time 10 --cacert "$ca" -w ' %{http_version}' "$url/" 2>&1)"
check "curl --cacert --http1.1" "Hello Kiv! 1.1" \
  "$(curl -sS --max-time 10 --cacert "$ca" --http1.1 -w ' %{http_version}' "$url/" 2>&1)"
check "curl --cacert /time" "Time Is: " "$(curl -sS --max-time 10 --cacert "$ca" "$url/time" 2>&1)"
check "curl, untrusted" "curl: (60)" "$(curl -sS --max-time 10 "$url/" 2>&1 || true)"

check "python ssl + http.client" "200 Hello Kiv! TLSv1.3" "$(python3 - "$port" "$ca" 2>&1 <<'PY'
import http.client, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
connection = http.client.HTTPSConnection("localhost", int(sys.argv[1]), context=context, timeout=10)
connection.connect()
version = connection.sock.version()
connection.request("GET", "/")
response = connection.getresponse()
print(response.status, response.read().decode(), version)
PY
)"

check "node https" "200 Hello Kiv! http/1.1" "$(node - "$port" "$ca" 2>&1 <<'JS'
const https = require('https'), fs = require('fs');
const [port, ca] = process.argv.slice(2);
const request = https.get({host: 'localhost', port: Number(port), ca: fs.readFileSync(ca),
                           ALPNProtocols: ['http/1.1'], timeout: 10000}, (response) => {
  let body = '';
  response.on('data', (chunk) => body += chunk);
  response.on('end', () => console.log(response.statusCode, body, response.socket.alpnProtocol));
});
request.on('error', (error) => console.log('error', error.message));
JS
)"

s_client() {  # s_client EXTRA_OPTIONS...
  printf '%s' "$request" | timeout 10 openssl s_client -connect "127.0.0.1:$port" \
    -servername localhost -CAfile "$ca" -alpn http/1.1 -ign_eof "$@" 2>&1 || true
}
# Offered both, the handshake agrees on HTTP/2.
answer=$(timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername localhost \
  -CAfile "$ca" -alpn h2,http/1.1 </dev/null 2>&1 || true)
check "openssl s_client -alpn h2,http/1.1" "ALPN protocol: h2" "$answer"
for version in tls1_3 tls1_2; do
  answer=$(s_client "-$version")
  expected="TLSv1.${version#tls1_}"
  if [[ "$answer" == *"New, $expected,"* && "$answer" == *"ALPN protocol: http/1.1"* &&
        "$answer" == *"Verify return code: 0 (ok)"* && "$answer" == *"Hello Kiv!"* ]]; then
    row "openssl s_client -$version" ok "$expected, ALPN http/1.1, verified"
  else
    row "openssl s_client -$version" FAIL "${answer:0:300}"
  fi
done
for version in tls1_1 tls1; do
  answer=$(s_client "-$version" -cipher 'DEFAULT:@SECLEVEL=0')
  if [[ "$answer" != *"Hello Kiv!"* && "$answer" == *alert* ]]; then
    row "openssl s_client -$version" ok "refused"
  else
    row "openssl s_client -$version" FAIL "${answer:0:300}"
  fi
done

chromium_flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --ignore-certificate-errors --window-size=640,400)
profile=$(mktemp -d)
dom=$(timeout 60 chromium "${chromium_flags[@]}" --user-data-dir="$profile" --dump-dom "$url/" \
  2>/dev/null || true)
rm -rf "$profile"
check "chromium --dump-dom" "<body>Hello Kiv!</body>" "$dom"
profile=$(mktemp -d)
shot=$out/https-chromium.png
rm -f "$shot"
timeout 60 chromium "${chromium_flags[@]}" --user-data-dir="$profile" --screenshot="$PWD/$shot" \
  "$url/" >/dev/null 2>&1 || true
rm -rf "$profile"
if [ -s "$shot" ]; then row "chromium --screenshot" ok "$shot"; else row "chromium --screenshot" FAIL "no picture"; fi

scan=$(timeout 300 sslscan "127.0.0.1:$port" 2>&1 || true)
plain=$(printf '%s\n' "$scan" | sed 's/\x1b\[[0-9;]*m//g')
printf '%s\n' "$plain" >"$out/https-sslscan.txt"
for protocol in SSLv2 SSLv3 TLSv1.0 TLSv1.1; do
  check "sslscan $protocol" disabled "$(grep "^$protocol " <<<"$plain")"
done
for protocol in TLSv1.2 TLSv1.3; do
  check "sslscan $protocol" enabled "$(grep "^$protocol " <<<"$plain")"
done
check "sslscan renegotiation" "Session renegotiation not supported" "$plain"
# sslscan colours what it rates weak red or yellow; its own build note on
# compression is the only such line that is not about the server.
rated=$(grep -aE $'\x1b\\[3[13]m' <<<"$scan" | grep -v -e 'does not support compression' \
  -e 'Rebuild with zlib' || true)
if [ -z "$rated" ]; then
  row "sslscan ratings" ok "nothing rated weak ($(grep -c '^Accepted\|^Preferred' <<<"$plain") suites)"
else
  row "sslscan ratings" FAIL "$(sed 's/\x1b\[[0-9;]*m//g' <<<"$rated" | head -5 | tr '\n' '|')"
fi

stop_kiv
echo "==> HTTPS interop: $failures failing row(s); sslscan report in $out/https-sslscan.txt"
[ "$failures" -eq 0 ]
