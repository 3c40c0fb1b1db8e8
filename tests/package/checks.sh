# Shared by the package tests: named checks that go on after a failure and a
# summary that sets the exit code, and example programs run in the background.

passed=0
failed=0

# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

# expect_no_output NAME COMMAND...: the command succeeds and prints nothing.
expect_no_output() {
  local name=$1 output status=0
  shift
  output=$("$@" 2>&1) || status=$?
  expect "$name" "exit 0, no output" "exit $status, ${output:-no output}"
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# start NAME COMMAND...: runs the command in the background with its output in
# $work/NAME.out and waits up to 10 s for its "Listening on ...127.0.0.1:PORT"
# line; sets $pid and $port.
start() {
  local name=$1
  shift
  # Made first: the background shell may open it only after the first look,
  # and a look at a missing file would end this script (set -e).
  : >"$work/$name.out"
  "$@" >"$work/$name.out" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's#^Listening on .*127\.0\.0\.1:\([0-9]*\).*#\1#p' "$work/$name.out")
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAILED: $name did not start listening:"
  cat "$work/$name.out"
  kill -KILL "$pid" 2>/dev/null || true
  exit 1
}

# stop NAME: SIGTERM to $pid; expects the program to end by itself within 10 s
# with exit code 0 (a sanitizer report ends it with another).
stop() {
  local name=$1 status=0
  kill -TERM "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  expect "$name ends with exit code 0 on SIGTERM" 0 "$status"
  [ "$status" -eq 0 ] || cat "$work/$name.out"
}
