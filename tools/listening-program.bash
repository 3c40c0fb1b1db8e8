# Sourced by the bench and interop scripts that start a server program of their
# own and learn its port from the "Listening on ADDRESS:PORT" or "Listening on
# http://127.0.0.1:PORT/" line it prints first.
#   start LOG COMMAND...   runs COMMAND in the background, its output in LOG, and
#                          sets $pid and $port; exits with LOG when no port shows
#                          within 10 s
#   stop                   SIGTERM to $pid and waits for it (nothing when none runs)

pid=
port=
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's#^Listening on [0-9.]*:\([0-9]*\)/*$#\1#p; s#^Listening on http://127\.0\.0\.1:\([0-9]*\)/$#\1#p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "did not start: $*" && cat "$log"
  exit 1
}
stop() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
