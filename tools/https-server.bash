# Sourced by the HTTPS interop, stress and benchmark scripts: builds kiv-server,
# makes throw-away certificates and runs the program headless over HTTPS on
# loopback. Defines:
#   https_setup WORK_FOLDER   build, certificates in WORK_FOLDER/certs
#   free_port                 a TCP port free on loopback a moment ago
#   start_kiv_https PORT      the program on PORT (KIV_PID), waits until it listens
#   stop_kiv                  SIGTERM, then waits for the exit

https_setup() {
  HTTPS_WORK=$1
  mkdir -p "$HTTPS_WORK"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake --preset release >/dev/null
  cmake --build --preset release --target kiv-server >/dev/null
  KIV_SERVER=build/release/src/app/kiv-server
  CERTS=$HTTPS_WORK/certs
  tools/make-test-certificates.sh "$CERTS"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_kiv_https() {
  local port=$1 log=$HTTPS_WORK/kiv-server.log
  "$KIV_SERVER" --headless --port "$port" --tls-cert "$CERTS/server.pem" \
    --tls-key "$CERTS/server.key" >"$log" 2>&1 &
  KIV_PID=$!
  for _ in $(seq 100); do
    grep -q "Listening on 0.0.0.0:$port" "$log" && return 0
    kill -0 "$KIV_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "kiv-server did not start:" >&2
  cat "$log" >&2
  return 1
}

stop_kiv() {
  if [ -n "${KIV_PID:-}" ] && kill -0 "$KIV_PID" 2>/dev/null; then
    kill -TERM "$KIV_PID"
    wait "$KIV_PID" || true
  fi
  KIV_PID=
}
