#!/usr/bin/env bash
# TLS stress on loopback: kiv-server over HTTPS under a handshake flood, slow
# handshakes and garbage ClientHellos at once, while good clients go on being
# served. Passes when every good request is answered, every hostile connection
# is closed by the server within its handshake time-out (10 s) and a margin, the
# server is still up, and its threads and descriptors come back to where they
# were. Every loop is bounded in count and time.
# Usage: tests/stress/tls.sh [SECONDS_OF_LOAD]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
tools/ensure-packages.sh cmake ninja-build g++ libssl-dev openssl python3
source tools/https-server.bash

https_setup build/stress/tls
port=$(free_port)
trap stop_kiv EXIT
start_kiv_https "$port"

python3 - "$port" "$CERTS/ca.pem" "$KIV_PID" "$seconds" <<'PY'
import os, random, socket, ssl, sys, threading, time

port, ca, pid, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
HANDSHAKE_TIMEOUT = 10.0
context = ssl.create_default_context(cafile=ca)
request = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

def counts():
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))

def hello_bytes():
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = client.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

def good_request(timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(request)
            answer = b""
            while chunk := tls.recv(4096):
                answer += chunk
    return answer.endswith(b"Hello Kiv!")

def closed_by_server(sock, deadline):
    # Reads (and drops) what comes until the server closes or the time is up.
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if not sock.recv(4096):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False

results = {"good": 0, "good failed": 0, "flood": 0, "flood failed": 0,
           "slow": 0, "slow left open": 0, "garbage": 0, "garbage left open": 0}
lock = threading.Lock()
def count(name, by=1):
    with lock:
        results[name] += by

stop_at = time.monotonic() + seconds
hello = hello_bytes()

def good_client():
    while time.monotonic() < stop_at:
        try:
            count("good" if good_request() else "good failed")
        except Exception:
            count("good failed")
        time.sleep(0.05)

def flood_client():
    # Full handshakes back to back, each on a new connection, nothing sent after.
    while time.monotonic() < stop_at:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost"):
                    count("flood")
        except Exception:
            count("flood failed")

def slow_client():
    # A real ClientHello, one byte every 200 ms: slower than the time-out allows.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        deadline = time.monotonic() + HANDSHAKE_TIMEOUT + 5
        for byte in hello:
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                break
            if closed_by_server_now(sock):
                break
        closed = closed_by_server(sock, deadline)
        count("slow" if closed else "slow left open")

def closed_by_server_now(sock):
    sock.settimeout(0.2)
    try:
        return sock.recv(4096) == b""
    except socket.timeout:
        return False
    except OSError:
        return True

def garbage_client(kind):
    rng = random.Random(kind)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        if kind % 3 == 0:
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2000)))
        elif kind % 3 == 1:  # a hello with its body scrambled
            payload = hello[:5] + bytes(rng.randrange(256) for _ in range(len(hello) - 5))
        else:  # a record header that promises more than a record may hold
            payload = b"\x16\x03\x01\xff\xff" + hello[5:]
        try:
            sock.sendall(payload)
        except OSError:
            pass
        closed = closed_by_server(sock, time.monotonic() + HANDSHAKE_TIMEOUT + 5)
        count("garbage" if closed else "garbage left open")

before = counts()
threads = [threading.Thread(target=good_client) for _ in range(2)]
threads += [threading.Thread(target=flood_client) for _ in range(8)]
threads += [threading.Thread(target=slow_client) for _ in range(20)]
threads += [threading.Thread(target=garbage_client, args=(k,)) for k in range(60)]
started = time.monotonic()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=seconds + HANDSHAKE_TIMEOUT + 30)
elapsed = time.monotonic() - started
alive = sum(thread.is_alive() for thread in threads)

still_serving = good_request()
deadline = time.monotonic() + 20
while counts() != before and time.monotonic() < deadline:
    time.sleep(0.1)
after = counts()

print(f"{'row':<34} value")
print(f"{'load time (s)':<34} {elapsed:.1f}")
print(f"{'good requests answered':<34} {results['good']} (failed {results['good failed']})")
print(f"{'flood handshakes':<34} {results['flood']} ({results['flood'] / seconds:.0f}/s, "
      f"failed {results['flood failed']})")
print(f"{'slow handshakes closed by server':<34} {results['slow']} (left open {results['slow left open']})")
print(f"{'garbage hellos closed by server':<34} {results['garbage']} "
      f"(left open {results['garbage left open']})")
print(f"{'threads, descriptors before':<34} {before[0]}, {before[1]}")
print(f"{'threads, descriptors after':<34} {after[0]}, {after[1]}")
print(f"{'served after the storm':<34} {still_serving}")
ok = (results["good"] > 0 and results["good failed"] == 0 and results["flood"] > 0 and
      results["slow left open"] == 0 and results["garbage left open"] == 0 and alive == 0 and
      still_serving and after == before)
print("==> TLS stress", "passed" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
