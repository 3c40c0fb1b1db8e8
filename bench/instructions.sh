#!/usr/bin/env bash
# Instructions per keep-alive request, counted by callgrind (a count, not a time:
# the same binary and input give the same figure on a busy machine), of
# kiv-server or, with --nginx, of nginx (one worker process, no master,
# `return 200 "Hello Kiv!"`, no access log), or with --h2o of h2o (one thread,
# the greeting from a file, as h2o serves one). Runs the server twice under
# callgrind, once with N and once with 3N requests on one kept-alive connection
# from 127.0.0.1, and divides the difference of the two totals by 2N, so
# start-up and shutdown cancel out.
# Usage: bench/instructions.sh [N] [--h2] [--tls] [--target PATH] [--profile] [kiv-server options...]
#        bench/instructions.sh [N] --nginx [--h2] [--tls] [--root DIR --target PATH] [--profile]
#        bench/instructions.sh [N] --h2o [--h2] [--profile]
# N defaults to 500. --target asks for PATH instead of "/" (a file, with
# kiv-server's --root DIR; nginx then serves DIR as its root, with sendfile and
# tcp_nopush as bench/files.py has it). --profile also prints the functions that
# cost most per request, by their own instructions (callgrind_annotate of both
# runs, the difference divided by 2N as above).
set -euo pipefail
cd "$(dirname "$0")/.."
count=500
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  count=$1
  shift
fi
nginx=false
h2o=false
target=/
profile=false
h2=false
tls=false
root=
server_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --nginx) nginx=true ;;
    --h2o) h2o=true ;;
    --profile) profile=true ;;
    --h2) h2=true ;;
    --tls) tls=true ;;
    --target)
      target=$2
      shift
      ;;
    --root)
      root=$(realpath "$2")
      server_options+=(--root "$root")
      shift
      ;;
    *) server_options+=("$1") ;;
  esac
  shift
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=(valgrind python3)
$h2 && packages+=(nghttp2-client)
$tls && packages+=(openssl)
if $h2o; then
  tools/ensure-packages.sh "${packages[@]}" h2o
  mkdir -p "$work/www"
  printf 'Hello Kiv!' >"$work/www/index.html"
elif $nginx; then
  tools/ensure-packages.sh "${packages[@]}" nginx-light
  mkdir -p "$work/temp"
else
  tools/ensure-packages.sh "${packages[@]}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake --preset release >/dev/null
  cmake --build --preset release --target kiv-server >/dev/null
fi
scheme=http
listen_options=
if $tls; then
  tools/make-test-certificates.sh "$work/certs"
  scheme=https
  listen_options=ssl
  $nginx || server_options+=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key")
fi
$h2 && listen_options+=" http2"

# Starts the server under callgrind in the background (its pid in $pid) and
# sets $port to where it listens.
start() {
  if $h2o; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Run as root it would switch to "nobody", who may not write its pid file.
    cat >"$work/h2o.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user: root")
num-threads: 1
pid-file: $work/h2o.pid
error-log: $work/error.log
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
CONF
    valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" \
      h2o -m worker -c "$work/h2o.conf" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
  elif $nginx; then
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
    listen 127.0.0.1:$port $listen_options;
    $($tls && echo "ssl_certificate $work/certs/server.pem; ssl_certificate_key $work/certs/server.key;")
    $([ -n "$root" ] && echo "root $root; sendfile on; tcp_nopush on;" ||
      echo 'location / { return 200 "Hello Kiv!"; }')
  }
}
CONF
    valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" \
      nginx -c "$work/nginx.conf" -p "$work" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
  else
    valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" \
      build/release/src/app/kiv-server --headless --keep-alive --port 0 "${server_options[@]}" \
      >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    port=
    for _ in $(seq 600); do
      port=$(sed -n 's/^Listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/stdout")
      [ -n "$port" ] && break
      sleep 0.2
    done
    [ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
  fi
}

# Starts the server, sends the requests, stops it; prints the total and, with
# --profile, keeps the self costs per function in $work/profile.REQUESTS.
run() {
  local requests=$1
  start
  if $h2; then
    for _ in $(seq 600); do
      python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null &&
        break
      sleep 0.2
    done
    h2load -n "$requests" -c 1 -m 10 "$scheme://127.0.0.1:$port$target" >"$work/h2load" 2>&1 ||
      { cat "$work/h2load" >&2; exit 1; }
    grep -q " $requests succeeded" "$work/h2load" || { cat "$work/h2load" >&2; exit 1; }
  else
    python3 - "$port" "$requests" "$target" "$scheme" <<'PY'
import re, socket, ssl, sys, time
port, count, target, scheme = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
deadline = time.time() + 120
while True:
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=60)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("the server did not start")
        time.sleep(0.2)
if scheme == "https":
    connection = ssl._create_unverified_context().wrap_socket(connection)
request = b"GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % target.encode()
with connection:
    for _ in range(count):
        connection.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += connection.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"content-length: (\d+)", head, re.I).group(1))
        while len(body) < length:
            body += connection.recv(4096)
PY
  fi
  # nginx ends gracefully on QUIT, kiv-server on TERM; then callgrind writes its totals.
  if $nginx; then kill -QUIT "$pid"; else kill -TERM "$pid"; fi
  wait "$pid" || true
  local total
  total=$(grep -h '^summary:' "$work"/out.* | awk '{s += $2} END {print s}')
  if $profile; then
    callgrind_annotate --inclusive=no --threshold=100 "$work"/out.* >"$work/profile.$requests"
  fi
  rm -f "$work"/out.*
  echo "$total"
}

first=$(run "$count")
second=$(run $((3 * count)))
label=instructions
$nginx && label="nginx instructions"
$h2o && label="h2o instructions"
$h2 && label+=" per HTTP/2 stream" || label+=" per keep-alive request"
$tls && label+=" over TLS"
echo "$label: $(((second - first) / (2 * count)))"
if $profile; then
  python3 - "$work/profile.$count" "$work/profile.$((3 * count))" "$count" <<'PY'
import re, sys
def costs(path):
    found = {}
    for line in open(path):
        match = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*\S)\s*$", line)
        if match:
            found[match.group(2)] = int(match.group(1).replace(",", ""))
    return found
first, second, count = costs(sys.argv[1]), costs(sys.argv[2]), int(sys.argv[3])
per_request = {name: (second.get(name, 0) - first.get(name, 0)) / (2 * count)
               for name in set(first) | set(second)}
print("own instructions per request, by function:")
for name, cost in sorted(per_request.items(), key=lambda item: -item[1])[:30]:
    if cost >= 1:
        print(f"{cost:8.0f}  {name}")
PY
fi
