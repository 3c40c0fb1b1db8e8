#!/usr/bin/env bash
# Instructions per keep-alive request of nginx (one worker process, no master,
# `return 200 "Hello Kiv!"`, no access log), counted by callgrind exactly as
# bench/instructions.sh counts kiv-server's: N and then 3N requests on one
# kept-alive connection from 127.0.0.1, the difference of the totals over 2N.
# Usage: bench/nginx_instructions.sh [N]   (N default 500)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-500}

tools/ensure-packages.sh valgrind python3 nginx-light
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/temp"

run() {
  local requests=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  server {
    listen 127.0.0.1:$port;
    location / { return 200 "Hello Kiv!"; }
  }
}
CONF
  valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" \
    nginx -c "$work/nginx.conf" -p "$work" >"$work/stdout" 2>"$work/stderr" &
  local pid=$!
  python3 - "$port" "$requests" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
deadline = time.time() + 120
while True:
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=60)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("nginx did not start")
        time.sleep(0.2)
request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
with connection:
    for _ in range(count):
        connection.sendall(request)
        data = b""
        while not data.endswith(b"Hello Kiv!"):
            data += connection.recv(4096)
PY
  # QUIT: nginx ends gracefully, so callgrind writes its totals.
  kill -QUIT "$pid"
  wait "$pid" || true
  local total
  total=$(grep -h '^summary:' "$work"/out.* | awk '{s += $2} END {print s}')
  rm -f "$work"/out.*
  echo "$total"
}

first=$(run "$count")
second=$(run $((3 * count)))
echo "nginx instructions per keep-alive request: $(((second - first) / (2 * count)))"
