#!/usr/bin/env bash
# HTTP/2 side by side with nginx (2 workers, http2 on) and h2o (2 threads, the
# greeting from a file), all on 127.0.0.1 with a system-chosen port, measured
# with h2load: the greeting ("Hello Kiv!") and a 10 KiB file, in the clear
# (prior knowledge) and over HTTPS (ALPN h2, the same P-256 certificate), 32
# connections with 10 and with 100 streams each. kiv is the kiv-server program
# with its defaults (an event worker per processor). Requests/s, the p50 and
# p99 of the request times (from h2load's log of every request it measured),
# mean and max. Before those, 10,000 idle HTTP/2 connections to each (the
# preface and SETTINGS sent, nothing asked): threads and RSS per connection.
# Every run stops by itself.
# Usage: bench/h2.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

tools/ensure-packages.sh cmake ninja-build g++ libssl-dev openssl nginx-light h2o nghttp2-client \
  python3
ulimit -n "$(ulimit -Hn)"
source tools/https-server.bash
work=$PWD/build/bench/h2
rm -rf "$work"
mkdir -p "$work/nginx" "$work/h2o" "$work/root"
https_setup "$work"
cert=$CERTS/server.pem
key=$CERTS/server.key
head -c 10240 /dev/urandom >"$work/root/10k.bin"
# h2o serves the greeting as it is meant to serve one: from a file.
printf 'Hello Kiv!' >"$work/root/index.html"
pids=()
trap 'for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done; wait; stop_kiv' EXIT

wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return
    sleep 0.1
  done
}

# kiv: one instance with the greeting, one with the folder, each plain and HTTPS.
kiv_start() {  # kiv_start PORT OPTIONS...
  local port=$1
  shift
  "$KIV_SERVER" --headless --port "$port" "$@" >"$work/kiv-$port.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
}
kiv_hello=$(free_port)
kiv_start "$kiv_hello"
kiv_hello_tls=$(free_port)
kiv_start "$kiv_hello_tls" --tls-cert "$cert" --tls-key "$key"
kiv_files=$(free_port)
kiv_start "$kiv_files" --root "$work/root"
kiv_files_tls=$(free_port)
kiv_start "$kiv_files_tls" --root "$work/root" --tls-cert "$cert" --tls-key "$key"

nginx_plain=$(free_port)
nginx_tls=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
worker_rlimit_nofile 30000;
events { worker_connections 12000; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  http2_max_concurrent_streams 128;
  # h2load does not open a connection again: nginx must not end one after its
  # default 1,000 requests.
  keepalive_requests 100000000;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_plain http2;
    listen 127.0.0.1:$nginx_tls ssl http2;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/root;
    location = / { return 200 "Hello Kiv!"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_plain"

h2o_plain=$(free_port)
h2o_tls=$(free_port)
# Run as root it would switch to "nobody", who may not write its pid file.
h2o_user=
[ "$(id -u)" = 0 ] && h2o_user="user: root"
cat >"$work/h2o/h2o.conf" <<CONF
$h2o_user
num-threads: 2
max-connections: 20000
http2-idle-timeout: 120
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: $h2o_plain
listen:
  host: 127.0.0.1
  port: $h2o_tls
  ssl:
    certificate-file: $cert
    key-file: $key
hosts:
  default:
    paths:
      /:
        file.dir: $work/root
CONF
h2o -m worker -c "$work/h2o/h2o.conf" >"$work/h2o/stdout.log" 2>&1 &
h2o_pid=$!
pids+=("$h2o_pid")
wait_port "$h2o_plain"

# run URL STREAMS → "requests/s mean max failed p50 p99" (h2load's own output and
# its log of every request kept in $work).
run() {
  local name
  name=$(echo "$1-$2" | tr -c 'a-z0-9' -)
  h2load -D "$seconds" --warm-up-time 1 -c 32 -m "$2" --log-file "$work/requests-$name.tsv" "$1" 2>&1 |
    tee "$work/h2load-$name.txt" | awk '
    /^finished in/ { gsub(",", ""); rps = $4 }
    /^requests:/ { gsub(",", ""); failed = $10 + $12 }
    /^time for request:/ { max = $5; mean = $6 }
    END { printf "%.0f %s %s %d ", rps, mean, max, failed }'
  percentiles "$work/requests-$name.tsv"
}

# percentiles LOG → "p50 p99" in ms, of the requests in h2load's log (start in
# microseconds, status, microseconds to the end): those it measured, past the
# warm-up, as its request count has them.
percentiles() {
  cut -f 3 "$1" | sort -n | awk '{ t[NR] = $1 }
    END {
      if (NR == 0) { print "- -"; exit }
      printf "%.2fms %.2fms\n", t[int((NR - 1) * 0.50) + 1] / 1000, t[int((NR - 1) * 0.99) + 1] / 1000
    }'
}

# The idle connections come first, while nginx and h2o hold no memory from
# served requests that their new connections could take again. kiv's go to an
# instance of its own that lets a connection wait two minutes (the default
# ends it after 10 s), as nginx's and h2o's settings here do.
kiv_idle=$(free_port)
kiv_start "$kiv_idle" --idle-timeout 120
kiv_idle_pid=${pids[-1]}
idle_connections=10000
echo "==> $idle_connections idle HTTP/2 connections (prior knowledge: the preface and SETTINGS, nothing asked)"
printf '%-8s %8s %22s %12s\n' server threads "RSS per connection" "still open"
for server in kiv:$kiv_idle:$kiv_idle_pid nginx:$nginx_plain:$nginx_pid h2o:$h2o_plain:$h2o_pid; do
  IFS=: read -r name port pid <<<"$server"
  python3 bench/h2_idle.py "$port" "$pid" "$idle_connections" |
    awk -v name="$name" '{ printf "%-8s %8s %18.2f KiB %12s\n", name, $1, $2, $3 }'
done

echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "==> HTTP/2, h2load -c 32, ${seconds}s per row, 127.0.0.1 ($(nproc) cores shared by client and servers)"
printf '%-18s %9s %9s %9s %5s %5s  %-15s %-15s %-15s  %-26s %-26s %-26s\n' row "kiv r/s" \
  "nginx r/s" "h2o r/s" "/ngx" "/h2o" "kiv p50/p99" "nginx p50/p99" "h2o p50/p99" \
  "kiv mean/max, failed" "nginx mean/max, failed" "h2o mean/max, failed"
for what in hello file; do
  for scheme in h2c h2; do
    for streams in 10 100; do
      if [ "$scheme" = h2c ]; then base=http://127.0.0.1; else base=https://127.0.0.1; fi
      if [ "$what" = hello ]; then
        path=/
        [ "$scheme" = h2c ] && kiv_port=$kiv_hello || kiv_port=$kiv_hello_tls
      else
        path=/10k.bin
        [ "$scheme" = h2c ] && kiv_port=$kiv_files || kiv_port=$kiv_files_tls
      fi
      [ "$scheme" = h2c ] && nginx_port=$nginx_plain || nginx_port=$nginx_tls
      [ "$scheme" = h2c ] && h2o_port=$h2o_plain || h2o_port=$h2o_tls
      read -r k_rps k_mean k_max k_failed k_p50 k_p99 <<<"$(run "$base:$kiv_port$path" "$streams")"
      read -r n_rps n_mean n_max n_failed n_p50 n_p99 <<<"$(run "$base:$nginx_port$path" "$streams")"
      read -r o_rps o_mean o_max o_failed o_p50 o_p99 <<<"$(run "$base:$h2o_port$path" "$streams")"
      printf '%-18s %9s %9s %9s %5s %5s  %-15s %-15s %-15s  %-26s %-26s %-26s\n' \
        "$what $scheme -m $streams" "$k_rps" "$n_rps" "$o_rps" "$(ratio "$k_rps" "$n_rps")" \
        "$(ratio "$k_rps" "$o_rps")" "$k_p50/$k_p99" "$n_p50/$n_p99" "$o_p50/$o_p99" \
        "$k_mean/$k_max, $k_failed" "$n_mean/$n_max, $n_failed" "$o_mean/$o_max, $o_failed"
    done
  done
done
