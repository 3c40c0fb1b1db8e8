#!/usr/bin/env bash
# Two instances of examples/file_server with their sessions in one Redis, behind
# HAProxy (round robin), as the README's "Several instances behind HAProxy" sets
# them up; everything on 127.0.0.1 at ports the system picks. Checks that a
# session goes on across the instances, that a Redis restart loses sessions
# cleanly and service is back within a second, that with Redis stopped only the
# session page answers 503, and that clients keep their sessions through the
# other instance when one is killed.
#
# Usage: tests/redis_sessions/haproxy.sh [BUILD_DIR]   (default build/release,
# configured and built first when it is not there)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build/release}
# Absolute: the installed prefix is handed to a configure run elsewhere.
mkdir -p "$build"
build=$(cd "$build" && pwd)
work=$build/haproxy-sessions
# shellcheck source=../package/checks.sh
source "$source_dir/tests/package/checks.sh"

"$source_dir/tools/ensure-packages.sh" redis-server haproxy curl python3
export CCACHE_BASEDIR=$source_dir CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  (cd "$source_dir" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target kiv_redis_sessions >/dev/null

rm -rf "$work"
mkdir -p "$work/site"
echo "hello" >"$work/site/hello.txt"
echo "<p>index</p>" >"$work/site/index.html"
cmake --install "$build" --component Development --prefix "$work/prefix" >/dev/null
if ! { cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" &&
  cmake --build "$work/examples" --target file_server; } >"$work/examples.log" 2>&1; then
  cat "$work/examples.log"
  echo "FAILED: file_server does not build against the installed library"
  exit 1
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

redis_port=$(free_port)
start_redis() {
  redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
    --dir "$work" --logfile "$work/redis.log" &
  redis_pid=$!
  pids+=("$redis_pid")
  for _ in $(seq 100); do
    [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" == "PONG" ] && return 0
    sleep 0.05
  done
  echo "FAILED: redis-server did not start"
  exit 1
}
stop_redis() {
  kill -TERM "$redis_pid"
  wait "$redis_pid" || true
}
start_redis

export KIV_REDIS_URL=redis://127.0.0.1:$redis_port/0
start a "$work/examples/file_server" "$work/site" 0 pw
pid_a=$pid port_a=$port
pids+=("$pid_a")
start b "$work/examples/file_server" "$work/site" 0 pw
pid_b=$pid port_b=$port
pids+=("$pid_b")

proxy_port=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
defaults
  mode http
  timeout connect 1s
  timeout client 5s
  timeout server 5s
  # A request that finds its instance gone is sent to the other one.
  retries 2
  option redispatch
frontend web
  bind 127.0.0.1:$proxy_port
  default_backend files
backend files
  balance roundrobin
  http-response set-header X-Served-By %s
  server a 127.0.0.1:$port_a check inter 200ms fall 1 rise 1
  server b 127.0.0.1:$port_b check inter 200ms fall 1 rise 1
CFG
haproxy -c -q -f "$work/haproxy.cfg"
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.out" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$proxy_port/hello.txt" && break
  sleep 0.05
done

jar=$work/cookies
# visit [JAR]: "STATUS SERVER BODY" of GET /visits through HAProxy with the jar.
visit() {
  local out
  out=$(curl -s --max-time 5 -b "$jar" -c "$jar" -D "$work/head" -o "$work/body" \
    -w '%{http_code}' "http://127.0.0.1:$proxy_port/visits")
  echo "$out $(sed -n 's/^X-Served-By: \([a-z]*\).*/\1/ip' "$work/head") $(cat "$work/body")"
}
get_status() {
  curl -s --max-time 5 -b "$jar" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$proxy_port$1"
}

# A session begun through one instance goes on through the other.
for n in 1 2 3 4; do
  expect "visit $n through both" "200 Visits in this session: $n" "$(visit | cut -d' ' -f1,3-)"
done
served=$(for _ in 1 2 3 4; do curl -s -D - -o /dev/null "http://127.0.0.1:$proxy_port/hello.txt" |
  sed -n 's/^X-Served-By: \([a-z]*\).*/\1/ip'; done | sort | uniq -c | awk '{print $2 "=" $1}' | xargs)
expect "round robin over both instances" "a=2 b=2" "$served"

# Redis restarted: sessions are lost cleanly (a new one) and service is back
# within a second.
stop_redis
start_redis
back_start=$(date +%s%N)
answer=""
for _ in $(seq 60); do
  answer=$(visit)
  [ "${answer%% *}" == "200" ] && break
  sleep 0.02
done
back_ms=$((($(date +%s%N) - back_start) / 1000000))
expect "after Redis restarted: a new session" "200 Visits in this session: 1" \
  "$(cut -d' ' -f1,3- <<<"$answer")"
expect "service back within a second of Redis (took ${back_ms} ms)" "yes" \
  "$([ "$back_ms" -le 1000 ] && echo yes || echo no)"
expect "both instances still run" "alive alive" \
  "$(kill -0 "$pid_a" && echo alive) $(kill -0 "$pid_b" && echo alive)"
expect "the new session goes on" "200 Visits in this session: 2" "$(visit | cut -d' ' -f1,3-)"

# Redis stopped: the session page answers 503 on both, the rest is served.
stop_redis
expect "Redis stopped: /visits" "503 503" "$(visit | cut -d' ' -f1) $(visit | cut -d' ' -f1)"
expect "Redis stopped: /visits says why" "Session store unavailable." "$(cat "$work/body")"
expect "Redis stopped: the other pages" "200 200 200 401" \
  "$(get_status /hello.txt) $(get_status /hello.txt) $(get_status /) $(get_status /private)"
expect "each instance logged it" "1 1" \
  "$(grep -c 'Session store unavailable' "$work/a.out") $(grep -c 'Session store unavailable' "$work/b.out")"
start_redis
for _ in $(seq 60); do
  [ "$(visit | cut -d' ' -f1)" == "200" ] && break
  sleep 0.02
done
expect "Redis back: the session page works again" "200 Visits in this session: 2" \
  "$(visit | cut -d' ' -f1,3-)"

# One instance killed mid-run: clients keep their sessions through the other.
kill -KILL "$pid_a"
wait "$pid_a" 2>/dev/null || true
for n in 3 4 5 6; do
  expect "visit $n with instance a killed" "200 b Visits in this session: $n" "$(visit)"
done

pid=$pid_b
stop b
kill -TERM "$proxy_pid"
stop_redis
trap - EXIT
echo "service came back ${back_ms} ms after Redis restarted"
finish && rm -rf "$work"
