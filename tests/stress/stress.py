#!/usr/bin/env python3
"""Stress cases against `kiv-server --headless` on 127.0.0.1.

Each case starts a fresh server on a port the system chooses, drives it with
Debian's load tools (h2load, slowhttptest, wrk) or raw sockets, and checks that
every good client was answered and nothing was lost. It prints, per case, what was
held, served and lost, and the server's threads, descriptors, RSS and CPU before
and after. Every loop is bounded in count and time; traffic stays on loopback.

Usage: stress.py PATH/TO/kiv-server [--workers N] [CASE ...]
With --workers, every server runs with that many event workers instead of one
per processor, or with 0 a thread per connection.
"""

import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
REQUEST = b"GET / HTTP/1.1\r\nHost: stress\r\n\r\n"
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    """A kiv-server child process and what /proc tells about it."""

    def __init__(self, exe, descriptor_limit=None, options=()):
        def limit():
            if descriptor_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
            else:
                raise_descriptor_limit()

        self.proc = subprocess.Popen([exe, "--headless", "--port", "0", *options],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=limit)
        self.port = None
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            match = re.match(r"Listening on 0\.0\.0\.0:(\d+)", line)
            if match:
                self.port = int(match.group(1))
        if self.port is None:
            self.proc.kill()
            raise RuntimeError("kiv-server did not say where it listens")

    def sample(self):
        pid = self.proc.pid
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return {
            "threads": int(fields[17]),
            "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_mb": int(open(f"/proc/{pid}/statm").read().split()[1]) * PAGE / 2**20,
            "cpu_s": (int(fields[11]) + int(fields[12])) / TICK,
        }

    def settle(self, baseline, timeout=10.0):
        """Waits until threads and descriptors are back to the baseline."""
        deadline = time.monotonic() + timeout
        now = self.sample()
        while time.monotonic() < deadline:
            now = self.sample()
            if now["threads"] <= baseline["threads"] and now["fds"] <= baseline["fds"]:
                break
            time.sleep(0.05)
        return now

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def connect(port, timeout=10.0):
    return socket.create_connection((HOST, port), timeout=timeout)


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return data, False
        if not chunk:
            return data, True
        data += chunk


def whole_response(data):
    """Whether the bytes are one complete 200 response (head and declared body)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200"):
        return False
    match = re.search(rb"\r\nContent-Length: (\d+)", head, re.IGNORECASE)
    return match is not None and len(body) == int(match.group(1))


def good_request(port):
    try:
        with connect(port) as sock:
            sock.sendall(REQUEST)
            data, _ = read_all(sock)
        return whole_response(data)
    except OSError:
        return False


def reset(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


def run_tool(args, timeout):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


# ---------------------------------------------------------------------------
# Cases: each answers (held, served, lost, note) and raises AssertionError on a fault.

def case_idle_and_load(server):
    idle = []
    for _ in range(2000):
        idle.append(connect(server.port))
    code, out = run_tool(["h2load", "--h1", "-n", "20000", "-c", "16", "-T", "10",
                          f"http://{HOST}:{server.port}/"], timeout=120)
    match = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded", out)
    assert code == 0 and match, out
    succeeded = int(match.group(3))
    alive = 0
    for sock in idle:
        sock.sendall(REQUEST)
    for sock in idle:
        data, _ = read_all(sock)
        alive += whole_response(data)
        sock.close()
    lost = (20000 - succeeded) + (2000 - alive)
    return 2000, succeeded + alive, lost, "h2load 20,000 requests beside 2,000 idle, then each idle one asks"


def case_sequential(server):
    served = 0
    for _ in range(100000):
        with connect(server.port) as sock:
            sock.sendall(REQUEST)
            data, _ = read_all(sock)
        served += whole_response(data)
    return 0, served, 100000 - served, "100,000 connect, request, close one after another"


def case_vanishing(server):
    cuts = {
        "mid-line": b"GET /par",
        "mid-headers": b"GET / HTTP/1.1\r\nHost: stress\r\nX-Cut: hal",
        "mid-body": b"POST / HTTP/1.1\r\nHost: stress\r\nContent-Length: 1000\r\n\r\n" + b"x" * 300,
        "mid-response": REQUEST,
    }
    served = lost = 0
    descriptors = server.sample()["fds"]
    for _ in range(250):
        for name, sent in cuts.items():
            for how in ("reset", "half-close"):
                sock = connect(server.port)
                sock.sendall(sent)
                if how == "reset":
                    reset(sock)
                else:
                    sock.shutdown(socket.SHUT_WR)
                    sock.close()
                ok = good_request(server.port)
                served += ok
                lost += not ok
    # A client that has gone is seen at once (its reset or end of stream), not
    # at the time limit of the head or body it left unfinished.
    deadline = time.monotonic() + 5
    while server.sample()["fds"] > descriptors and time.monotonic() < deadline:
        time.sleep(0.05)
    left = server.sample()["fds"] - descriptors
    assert left <= 0, f"{left} connections of vanished clients still open 5 s after the last"
    return 0, served, lost, "2,000 clients gone mid-line/headers/body/response, each followed by a good one"


def case_slow_clients(server):
    results = []

    def good_clients(stop):
        while not stop.is_set():
            results.append(good_request(server.port))
            time.sleep(0.01)

    notes = []
    for mode, flag in (("slow headers", "-H"), ("slow body", "-B")):
        stop = threading.Event()
        worker = threading.Thread(target=good_clients, args=(stop,))
        worker.start()
        code, out = run_tool(["slowhttptest", flag, "-c", "300", "-r", "100", "-i", "5", "-l", "15",
                              "-s", "8192", "-t", "POST" if flag == "-B" else "GET",
                              "-u", f"http://{HOST}:{server.port}/", "-p", "3"], timeout=60)
        stop.set()
        worker.join()
        out = re.sub(r"\x1b\[[0-9;]*m", "", out)
        connected = [int(n) for n in re.findall(r"connected:\s+(\d+)", out)]
        assert "service available:   NO" not in out, out[-2000:]
        notes.append(f"{mode}: up to {max(connected, default=0)} connected at once")
    served = sum(results)
    return 300, served, len(results) - served, "slowhttptest 300 slow clients each; " + "; ".join(notes)


def case_sigterm(server):
    held = [connect(server.port) for _ in range(1000)]
    time.sleep(0.2)
    start = time.monotonic()
    code = server.stop()
    took = time.monotonic() - start
    closed = 0
    for sock in held:
        sock.settimeout(2)
        data, eof = read_all(sock)
        closed += eof and not data
        sock.close()
    assert code == 0 and took < 5, (code, took)
    return 1000, 0, 1000 - closed, f"SIGTERM with 1,000 open: exit in {took:.2f} s, {closed} closed"


def case_descriptor_limit(server):
    waiting = []
    for _ in range(100):
        sock = socket.socket()
        sock.settimeout(5)
        sock.connect((HOST, server.port))
        waiting.append(sock)
    time.sleep(0.3)
    cpu0, t0 = server.sample()["cpu_s"], time.monotonic()
    time.sleep(2)
    cpu = server.sample()["cpu_s"] - cpu0
    wall = time.monotonic() - t0
    refused = 0
    for sock in waiting:
        sock.settimeout(0.05)
        try:
            refused += sock.recv(1) == b""
        except socket.timeout:
            pass
        except OSError:
            refused += 1
    for sock in waiting:
        sock.close()
    time.sleep(0.3)
    served = sum(good_request(server.port) for _ in range(20))
    held = len(waiting) - refused
    assert cpu < 0.2 * wall, f"{cpu:.2f} s CPU in {wall:.2f} s"
    return held, served, 20 - served, (f"limit 64 descriptors, 100 clients: {cpu:.2f} s CPU in "
                                       f"{wall:.1f} s, {refused} refused at once, then recovered")


def case_unread_request_bytes(server):
    whole = 0
    for _ in range(200):
        with connect(server.port) as sock:
            sock.sendall(REQUEST + b"Z" * 65536)
            time.sleep(0.005)
            data, _ = read_all(sock)
        whole += whole_response(data)
    return 0, whole, 200 - whole, "200 requests followed by 64 KiB the server never reads"


def case_keep_alive_10000(server):
    connections = 10000
    code, out = run_tool(["wrk", "-t2", f"-c{connections}", "-d10s",
                          f"http://{HOST}:{server.port}/"], timeout=60)
    total = re.search(r"(\d+) requests in ", out)
    assert code == 0 and total, out
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    lost = sum(int(n) for n in errors.groups()) if errors else 0
    lost += int(non_2xx.group(1)) if non_2xx else 0
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return connections, int(total.group(1)), lost, (
        f"wrk -t2 -c{connections} -d10s keep-alive: {float(rate.group(1)):,.0f} req/s, "
        f"socket errors {errors.groups() if errors else 'none'}")


# name: (case, descriptor limit of the server, its options)
CASES = {
    "idle-and-load": (case_idle_and_load, None, ()),
    "sequential": (case_sequential, None, ()),
    "vanishing": (case_vanishing, None, ()),
    "slow-clients": (case_slow_clients, None, ()),
    "sigterm": (case_sigterm, None, ()),
    "descriptor-limit": (case_descriptor_limit, 64, ()),
    "unread-request-bytes": (case_unread_request_bytes, None, ()),
    "keep-alive-10000": (case_keep_alive_10000, None, ("--keep-alive",)),
}


def main():
    exe = sys.argv[1]
    chosen = sys.argv[2:]
    scheduler = ()
    if chosen[:1] == ["--workers"] and len(chosen) > 1:
        scheduler, chosen = ("--workers", chosen[1]), chosen[2:]
    chosen = chosen or list(CASES)
    raise_descriptor_limit()
    if scheduler:
        print(f"kiv-server {' '.join(scheduler)}", flush=True)
    rows = []
    failed = 0
    for name in chosen:
        run, limit, options = CASES[name]
        server = Server(exe, limit, (*options, *scheduler))
        before = server.sample()
        start = time.monotonic()
        try:
            held, served, lost, note = run(server)
            ok = lost == 0
        except (AssertionError, OSError, subprocess.TimeoutExpired) as failure:
            held, served, lost, note, ok = 0, 0, "-", f"FAILED: {failure}"[:160], False
        took = time.monotonic() - start
        after = server.settle(before) if server.proc.poll() is None else None
        code = server.stop()
        if code not in (0, None) and name != "sigterm":
            ok, note = False, f"{note}; exit code {code}"
        failed += not ok
        rows.append((name, ok, held, served, lost, before, after, took, note))
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {note}", flush=True)

    def fmt(sample):
        if sample is None:
            return "exited"
        return f"{sample['threads']}t {sample['fds']}fd {sample['rss_mb']:.0f}MB {sample['cpu_s']:.2f}s"

    print()
    print("| case | result | held | served | lost | before (threads fds RSS CPU) | after | time |")
    print("|---|---|---|---|---|---|---|---|")
    for name, ok, held, served, lost, before, after, took, _ in rows:
        print(f"| {name} | {'ok' if ok else 'FAIL'} | {held} | {served} | {lost} | {fmt(before)} | "
              f"{fmt(after)} | {took:.1f} s |")
    print()
    print(f"{len(rows) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
