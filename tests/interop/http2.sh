#!/usr/bin/env bash
# HTTP/2 interop: kiv-server on loopback answered by HTTP/2 clients nobody here
# wrote: curl (prior knowledge, and an Upgrade: h2c it is not given), nghttp,
# h2load and Python's h2, in the clear and over HTTPS (ALPN h2), and headless
# Chromium loading a page with 50 images over HTTPS. Prints one
# row per check and exits non-zero when any fails. Usage: tests/interop/http2.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/ensure-packages.sh cmake ninja-build g++ libssl-dev openssl curl python3 nghttp2-client \
  python3-h2
source tools/https-server.bash

out=build/interop
https_setup "$out/http2"
root=$out/http2/root
mkdir -p "$root"
head -c 10240 /dev/urandom >"$root/10k.bin"
head -c 1048576 /dev/urandom >"$root/1m.bin"

plain_log=$out/http2/plain.log
"$KIV_SERVER" --headless --port 0 --root "$root" >"$plain_log" 2>&1 &
PLAIN_PID=$!
stop_all() {
  kill -TERM "$PLAIN_PID" 2>/dev/null && wait "$PLAIN_PID" || true
  stop_kiv
}
trap stop_all EXIT
plain=
for _ in $(seq 100); do
  plain=$(sed -n 's/^Listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$plain_log")
  [ -n "$plain" ] && break
  sleep 0.1
done
[ -n "$plain" ] || { cat "$plain_log"; exit 1; }
port=$(free_port)
start_kiv_https "$port"
ca=$CERTS/ca.pem

failures=0
row() {  # row NAME RESULT DETAIL
  printf '%-34s %-5s %s\n' "$1" "$2" "$3"
  [ "$2" = ok ] || failures=$((failures + 1))
}
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$3" == *"$2"* ]]; then row "$1" ok "$2"; else row "$1" FAIL "got: ${3:0:200}"; fi
}
same_file() {  # same_file NAME FILE COMMAND...: the command's output is the file
  local name=$1 file=$2
  shift 2
  if "$@" 2>/dev/null | cmp -s - "$file"; then row "$name" ok "$(basename "$file") whole"; else
    row "$name" FAIL "not $(basename "$file")"; fi
}

printf '%-34s %-5s %s\n' client result detail
http=http://127.0.0.1:$plain
https=https://localhost:$port
curl=(curl -sS --max-time 20)
check "curl --http2-prior-knowledge" "2 200" \
  "$("${curl[@]}" --http2-prior-knowledge -o /dev/null -w '%{http_version} %{http_code}' "$http/10k.bin" 2>&1)"
same_file "curl --http2-prior-knowledge 1 MiB" "$root/1m.bin" \
  "${curl[@]}" --http2-prior-knowledge "$http/1m.bin"
check "curl --http2 (h2c not taken up)" "1.1 200" \
  "$("${curl[@]}" --http2 -o /dev/null -w '%{http_version} %{http_code}' "$http/10k.bin" 2>&1)"
check "curl --http2 over HTTPS" "Hello Kiv! 2" \
  "$("${curl[@]}" --http2 --cacert "$ca" -w ' %{http_version}' "$https/" 2>&1)"
same_file "nghttp 1 MiB" "$root/1m.bin" timeout 20 nghttp "$http/1m.bin"
check "nghttp over HTTPS" "Hello Kiv!" \
  "$(SSL_CERT_FILE=$ca timeout 20 nghttp "$https/" 2>&1)"
check "h2load -c 8 -m 10, prior knowledge" "4000 succeeded, 0 failed, 0 errored" \
  "$(timeout 60 h2load -n 4000 -c 8 -m 10 "$http/10k.bin" 2>&1)"
check "h2load -c 8 -m 10, HTTPS" "4000 succeeded, 0 failed, 0 errored" \
  "$(timeout 60 h2load -n 4000 -c 8 -m 10 "$https/" 2>&1)"

# Python's h2 (Debian's python3-h2, for the system's interpreter).
h2_python() {  # h2_python PORT TLS CA PATH
  /usr/bin/python3 - "$@" <<'PY'
import socket, ssl, sys
import h2.config, h2.connection, h2.events
port, tls, ca, path = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3], sys.argv[4]
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
if tls:
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["h2", "http/1.1"])
    sock = context.wrap_socket(sock, server_hostname="localhost")
connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
connection.initiate_connection()
stream = connection.get_next_available_stream_id()
connection.send_headers(stream, [(":method", "GET"), (":path", path), (":scheme", "https" if tls else "http"),
                                 (":authority", "localhost")], end_stream=True)
sock.sendall(connection.data_to_send())
status, body, done = None, b"", False
while not done:
    data = sock.recv(65536)
    if not data:
        break
    for event in connection.receive_data(data):
        if isinstance(event, h2.events.ResponseReceived):
            status = dict(event.headers)[b":status"].decode()
        elif isinstance(event, h2.events.DataReceived):
            body += event.data
            connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            done = True
    sock.sendall(connection.data_to_send())
print(status, len(body), sock.selected_alpn_protocol() if tls else "h2c")
PY
}
check "python3-h2, prior knowledge" "200 1048576 h2c" "$(h2_python "$plain" plain - /1m.bin 2>&1)"
check "python3-h2 over HTTPS" "200 10 h2" "$(h2_python "$port" tls "$ca" / 2>&1)"

# Headless Chromium loads a page with 50 images over HTTPS: every request of
# it arrives over HTTP/2 (the access log's protocol), and the net log shows h2.
if command -v chromium >/dev/null; then
  page=$out/http2/page
  mkdir -p "$page"
  /usr/bin/python3 - "$page" <<'PY'
import base64, sys
png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
with open(sys.argv[1] + "/index.html", "w") as page:
    page.write("<!doctype html><title>50 images</title>")
    for i in range(50):
        open(f"{sys.argv[1]}/{i}.png", "wb").write(png)
        page.write(f'<img src="{i}.png" width="8" height="8">')
PY
  page_port=$(free_port)
  # The log is appended to: one left by an earlier run would be counted too.
  rm -f "$out/http2/page-access.log"
  "$KIV_SERVER" --headless --port "$page_port" --root "$page" --tls-cert "$CERTS/server.pem" \
    --tls-key "$CERTS/server.key" --access-log "$out/http2/page-access.log" \
    >"$out/http2/page.log" 2>&1 &
  PAGE_PID=$!
  for _ in $(seq 100); do grep -q "Listening on 0.0.0.0:$page_port" "$out/http2/page.log" && break; sleep 0.1; done
  profile=$(mktemp -d)
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --ignore-certificate-errors --user-data-dir="$profile" --log-net-log="$out/http2/netlog.json" \
    --dump-dom "https://localhost:$page_port/" >/dev/null 2>&1 || true
  rm -rf "$profile"
  kill -TERM "$PAGE_PID" && wait "$PAGE_PID" || true
  h2_lines=$(grep -c 'HTTP/2.0" 200' "$out/http2/page-access.log" || true)
  check "chromium, 50 images over HTTPS" "51 answers over HTTP/2.0" \
    "$h2_lines answers over HTTP/2.0"
  check "chromium's net log" '"h2"' "$(grep -o '"negotiated_protocol":"[^"]*"' \
    "$out/http2/netlog.json" | sort -u | tr '\n' ' ' | sed 's/"negotiated_protocol"://g')"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
