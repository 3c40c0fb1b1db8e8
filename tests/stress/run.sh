#!/usr/bin/env bash
# The stress suite: load, vanishing and slow clients, SIGTERM under load and a low
# descriptor limit against `kiv-server --headless` on 127.0.0.1 (see stress.py).
# Not part of ./test.sh: it takes a few minutes. Every case is bounded in count
# and time and ends by itself.
# Usage: tests/stress/run.sh            every case, through CTest (label "stress"), with the
#                                       program's event workers and with a thread per
#                                       connection (--workers 0),
#                                       then the TLS cases (tls.sh), hand-overs under
#                                       load (handover.sh) and slow clients beside
#                                       nginx (slow_clients.sh)
#        tests/stress/run.sh [--workers N] CASE ...   the named cases only
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}" python3 slowhttptest nghttp2-client wrk

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server

if [ $# -gt 0 ]; then
  exec python3 tests/stress/stress.py build/release/src/app/kiv-server "$@"
fi
ctest --test-dir build/release -L stress --verbose
# The same hostile handshakes over TLS: floods, slow and garbage ClientHellos.
tests/stress/tls.sh
# Hand-overs to a new process (SIGUSR2) under wrk keep-alive load.
tests/stress/handover.sh
# Slowloris, slow bodies and slow readers at twice the connection cap, beside nginx.
tests/stress/slow_clients.sh
