#!/usr/bin/env bash
# Hand-overs under load: kiv-server --keep-alive on 127.0.0.1 serves `wrk -c64`
# keep-alive load while it is handed to a new process of itself (SIGUSR2) three
# times, and a prober opens a new connection after another all along. Once with
# a thread per connection (--workers 0) and once with the program's event
# workers (one per processor). Passes when wrk counts no
# socket error and no answer other than 2xx, no prober connection is refused or
# unanswered, every old process exits 0 after its drain, and no answer takes a
# second. Not part of ./test.sh; every loop is bounded in count and time.
# Usage: tests/stress/handover.sh [SECONDS_OF_LOAD]    (default 12)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-12}
tools/ensure-packages.sh cmake ninja-build ccache g++ qt6-base-dev python3 wrk
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target kiv-server >/dev/null
work=build/stress/handover
mkdir -p "$work"

python3 - build/release/src/app/kiv-server "$work" "$seconds" <<'PY'
import ctypes, os, re, signal, socket, subprocess, sys, threading, time

program, work, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
HAND_OVERS = 3
# Old processes end while their successors run on: this process becomes the
# parent of every one of them, so each exit code can be collected.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

def wait_for_line(log, pattern, after, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log) as f:
            text = f.read()[after:]
        match = re.search(pattern, text)
        if match:
            return match
        time.sleep(0.02)
    raise SystemExit(f"no line {pattern!r} in {log}:\n{text}")

def exit_code(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    return None

def run(engine):
    log = f"{work}/kiv-server{'-'.join([''] + engine)}.log"
    with open(log, "w") as out:
        first = subprocess.Popen([program, "--headless", "--port", "0", "--keep-alive"] + engine,
                                 stdout=out, stderr=subprocess.STDOUT)
    port = int(wait_for_line(log, r"Listening on 0\.0\.0\.0:(\d+)\n", 0).group(1))

    done = threading.Event()
    probes = {"answered": 0, "refused": 0, "unanswered": 0, "slowest": 0.0}
    def prober():
        for _ in range(1_000_000):
            if done.is_set():
                return
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                    client.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    answer = b""
                    while chunk := client.recv(4096):
                        answer += chunk
                probes["answered" if answer.endswith(b"Hello Kiv!") else "unanswered"] += 1
            except ConnectionRefusedError:
                probes["refused"] += 1
            except OSError:
                probes["unanswered"] += 1
            probes["slowest"] = max(probes["slowest"], time.monotonic() - started)
    probe = threading.Thread(target=prober)
    wrk = subprocess.Popen(["wrk", "-t2", "-c64", f"-d{seconds}s", "--latency",
                            f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
    probe.start()

    serving, read_to, exits, took = first.pid, 0, [], []
    for _ in range(HAND_OVERS):
        time.sleep(seconds / (HAND_OVERS + 1))
        started = time.monotonic()
        os.kill(serving, signal.SIGUSR2)
        handing = wait_for_line(log, r"Handing over to a new process (\d+)\.\n", read_to)
        successor = int(handing.group(1))
        read_to += handing.end()
        handed = wait_for_line(log, rf"Handed over to process {successor}:", read_to)
        read_to += handed.end()
        took.append(time.monotonic() - started)
        exits.append(first.wait(30) if serving == first.pid else exit_code(serving))
        serving = successor
    report, _ = wrk.communicate(timeout=seconds + 60)
    done.set()
    probe.join(30)
    os.kill(serving, signal.SIGTERM)
    last_exit = exit_code(serving)

    print(f"==> kiv-server --keep-alive {' '.join(engine) or '(event workers)'}, "
          f"{HAND_OVERS} hand-overs under wrk -t2 -c64 -d{seconds}s")
    print(report.rstrip())
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       report)
    socket_errors = sum(int(n) for n in errors.groups()) if errors else 0
    non_2xx = int(re.search(r"Non-2xx or 3xx responses: (\d+)", report).group(1)) \
        if "Non-2xx" in report else 0
    slowest = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", report).group(1)
    print(f"{'row':<44} value")
    print(f"{'wrk socket errors (connect, read, write, timeout)':<44} "
          f"{errors.groups() if errors else '0'}")
    print(f"{'wrk non-2xx answers':<44} {non_2xx}")
    print(f"{'wrk longest answer':<44} {slowest}")
    print(f"{'USR2 to the old one draining (s)':<44} {', '.join(f'{t:.2f}' for t in took)}")
    print(f"{'old processes exit codes':<44} {exits}")
    print(f"{'last process exit code (SIGTERM)':<44} {last_exit}")
    print(f"{'prober connections answered':<44} {probes['answered']}")
    print(f"{'prober connections refused, unanswered':<44} "
          f"{probes['refused']}, {probes['unanswered']}")
    print(f"{'prober longest exchange (s)':<44} {probes['slowest']:.3f}")
    def seconds_of(text):
        value, unit = float(re.match(r"[\d.]+", text).group()), re.search(r"[a-z]+$", text).group()
        return value * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]
    ok = (socket_errors == 0 and non_2xx == 0 and exits == [0] * HAND_OVERS and last_exit == 0
          and probes["refused"] == 0 and probes["unanswered"] == 0 and probes["answered"] > 0
          and seconds_of(slowest) < 1.0 and probes["slowest"] < 1.0)
    print("==> hand-over", "passed" if ok else "FAILED")
    return ok

results = [run(["--workers", "0"]), run([])]
sys.exit(0 if all(results) else 1)
PY
