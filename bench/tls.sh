#!/usr/bin/env bash
# HTTPS side by side with nginx, same certificate and key (P-256, made for the
# run), both on 127.0.0.1 with a system-chosen port:
#   full handshakes per second: a new connection and a new session for every
#     request (4 parallel `openssl s_time -new`, HTTP/1.0, answer until close);
#   keep-alive requests per second: wrk, 2 threads, 20 connections;
# kiv with a thread per connection, then with an event scheduler of 2 workers.
# Every run stops by itself. Usage: bench/tls.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

tools/ensure-packages.sh cmake ninja-build g++ libssl-dev openssl wrk nginx-light python3
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release -B build/bench -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_APP=OFF >/dev/null
cmake --build build/bench --target kiv-http-hello-server >/dev/null
work=$PWD/build/bench/tls
rm -rf "$work"
mkdir -p "$work/nginx"
tools/make-test-certificates.sh "$work/certs"
cert=$work/certs/server.pem
key=$work/certs/server.key
source tools/https-server.bash

# Full handshakes per second against the port: connections of all clients over
# the seconds they ran.
handshakes() {
  local port=$1 clients=()
  for i in 1 2 3 4; do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" -www / >"$work/s_time.$i" 2>&1 &
    clients+=($!)
  done
  # Only the clients: the server runs in the background of the same shell.
  wait "${clients[@]}"
  cat "$work"/s_time.* | awk '/connections in [0-9.]+ real seconds/ {n += $1; t = $4 > t ? $4 : t}
    END { if (t > 0) printf "%.0f", n / t; else print 0 }'
}

keep_alive() {
  wrk -t2 -c20 -d"${seconds}s" -H "Connection: keep-alive" "https://127.0.0.1:$1/" |
    awk '/Requests\/sec/ { printf "%.0f", $2 }'
}

kiv() {  # kiv MODE MEASURE [WORKERS] → the figure
  local port log=$work/kiv.log
  port=$(free_port)
  build/bench/bench/kiv-http-hello-server "$port" $((seconds + 5)) "$1" "$cert" "$key" \
    ${3:+"$3"} >"$log" &
  local pid=$!
  for _ in $(seq 50); do grep -q listening "$log" && break; sleep 0.1; done
  local figure code=0
  figure=$("$2" "$port")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || code=$?
  # A missing figure says nothing by itself: show what the server said and how it ended.
  if [ -z "$figure" ]; then
    echo "kiv-http-hello-server $1 ${3:-}: no figure, exit code $code, its output:" >&2
    cat "$log" >&2
  fi
  echo "$figure"
}

nginx_run() {  # nginx_run MEASURE → the figure
  local port
  port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    default_type text/html;
    location / { return 200 "Hello Kiv!"; }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  local pid=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
  done
  "$1" "$port"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

kiv_handshakes=$(kiv close handshakes)
nginx_handshakes=$(nginx_run handshakes)
kiv_keep_alive=$(kiv keep-alive keep_alive)
nginx_keep_alive=$(nginx_run keep_alive)
workers_handshakes=$(kiv close handshakes 2)
workers_keep_alive=$(kiv keep-alive keep_alive 2)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "==> HTTPS, ${seconds}s per row, 127.0.0.1 ($(nproc) cores shared by client and server)"
printf '%-26s %10s %10s %7s %8s\n' row kiv nginx ratio target
row() {  # row LABEL KIV NGINX TARGET
  printf '%-26s %10s %10s %7s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}
row "full handshakes/s" "$kiv_handshakes" "$nginx_handshakes" ">=0.80"
row "handshakes/s, --workers 2" "$workers_handshakes" "$nginx_handshakes" ">=0.80"
row "keep-alive requests/s" "$kiv_keep_alive" "$nginx_keep_alive" ">=0.90"
row "keep-alive/s, --workers 2" "$workers_keep_alive" "$nginx_keep_alive" ">=0.90"
