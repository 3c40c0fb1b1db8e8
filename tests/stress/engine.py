#!/usr/bin/env python3
"""What the connection engine costs ordinary clients beside slow and busy ones:
kiv-server under each of its schedulers, one row per set of arguments, and nginx
(2 workers, the same folder, keepalive and send_timeout 10 s) as the reference.

Every case starts a fresh server per row, kiv-server as
`--headless --port 0 --keep-alive --send-timeout 10` and the row's arguments,
and measures it from outside over 127.0.0.1:

1. Stalled readers (--root): 16 clients with a 4 KiB receive buffer ask for an
   8 MiB file and read nothing, while a probe asks for a 6-byte file on a new
   connection every 100 ms for 25 s. Prints the probes answered, within 1 s, their
   median and worst latency (one with no answer in 5 s counts as the slowest), the
   server's threads and RSS before (after four whole downloads of the file at
   once, so that what it sets up once is not counted) and at most during the
   stall, its anonymous memory's growth over 16 (what a stalled connection costs
   the server beyond the kernel's socket buffers; not VmRSS, which also grows by
   the code pages the first time-out runs), and when the server had closed all
   16 (its descriptors for them gone, read from /proc).
2. Slow steady downloaders (--root): 8 clients with a 32 KiB receive buffer read
   the 8 MiB file 32 KiB every 10 ms (about 3 s when served at their pace), for
   25 s at most, with probes as above while they last; prints how many got every
   byte (the answer's length checked) and when the last did.
3. Many big downloads (--root): 32 clients read a 1 GiB sparse file as fast as they
   can for 5 s; prints the MiB read and the server's RSS at start, at most during
   and once they closed.
4. Upload peak memory (the greeting, --max-body-size 100M): one client POSTs
   64 MiB with Content-Length, on a fresh server another chunked (64 KiB chunks);
   prints the server's VmHWM before and after.
5. Same answers (the greeting): two raw exchanges, each on a new connection:
   "\\r\\n\\r\\nGET / HTTP/1.1\\r\\n", 300 ms, "Host: a\\r\\n\\r\\n"; and a chunked POST
   whose chunk-size line is 20,000 digits, then silence. Prints the status and
   the time from the first byte sent to the whole answer (3 s at most), and
   whether the bytes are the first kiv-server row's (the Date header's value
   aside).
6. Parked keep-alive connections (the greeting, --idle-timeout 120): 10,000
   connections ask once and wait (bench/compare.py's parked case); prints the
   server's threads and RSS growth per connection, and how many are answered
   first and when each asks again.

Targets, for every kiv-server row: (1) every probe answered within 1 s and the
stalled connections closed by the send limit + 2 s; (2) every byte to all 8
downloaders and every probe within 1 s; (3) RSS grows less than 32 MiB and every
client reads some of the body; (4) VmHWM grows by at most 64 MiB + 8 MiB; (5) the
first exchange 200, the second 400 within 1 s, and both byte for byte the first
kiv-server row's; (6) every connection answered both times. A row that serves
each connection from event workers is also held to what a waiting connection
may cost: (1) no thread and at most 16 KiB per stalled connection, (6) at most
2 KiB per parked one; a thread-per-connection row (--thread-row) is not. nginx is
held to nothing. The exit status is 1 when a kiv-server row misses a target.

Without --row or --thread-row the rows are: "threads", a thread per connection
(--workers 0 where the program takes it, else its default), "workers 1",
"workers 2", and "defaults" (no arguments; left out while that is the threads
row). Traffic stays on 127.0.0.1, ports are chosen by the system, and every
wait is bounded; all six cases take about five minutes.

Usage: engine.py KIV_SERVER [--case N]... [--row NAME=ARGS]...
                            [--thread-row NAME=ARGS]... [--no-nginx]
"""

import argparse
import dataclasses
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from compare import (FAILURES, HOST, PARKED, ServerFailed, ms_text, parked,  # noqa: E402
                     raise_descriptor_limit, settled, start_on_free_port, start_printing_port)

MIB = 1 << 20
SEND_TIMEOUT = 10
SMALL = b"Hello\n"
BIG_SIZE = 8 * MIB
HUGE_SIZE = 1 << 30
PROBE_REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n"
BIG_REQUEST = b"GET /big.bin HTTP/1.1\r\nHost: engine\r\n\r\n"
HUGE_REQUEST = b"GET /huge.bin HTTP/1.1\r\nHost: engine\r\n\r\n"
HELLO_REQUEST = b"GET / HTTP/1.1\r\nHost: engine\r\n\r\n"
PROBE_INTERVAL = 0.1
PROBE_TIMEOUT = 5.0
ANSWER_WITHIN = 1.0
START_TIMEOUT = 10.0

STALLED = 16
STALLED_BUFFER = 4096
STALL_SECONDS = 25
CLOSE_SLACK = 2
STALLED_KIB = 16

SLOW = 8
SLOW_WINDOW = 32 * 1024
SLOW_PAUSE = 0.01
SLOW_SECONDS = 25

DOWNLOADERS = 32
DOWNLOAD_SECONDS = 5
RSS_GROWTH_KIB = 32 * 1024

UPLOAD = 64 * MIB
UPLOAD_CHUNK = 64 * 1024
HWM_GROWTH_KIB = (64 + 8) * 1024

ANSWER_WAIT = 3.0
# Bytes that follow a whole answer within this time belong to the exchange too.
TRAILING_WAIT = 0.2
# (what, the bytes to send with the pauses between them in seconds, expected status)
EXCHANGES = (
    ("empty lines, then a head in two parts",
     [b"\r\n\r\nGET / HTTP/1.1\r\n", 0.3, b"Host: a\r\n\r\n"], 200),
    ("a 20,000-digit chunk-size line, then silence",
     [b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1" * 20000], 400),
)

PARKED_KIB = 2

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    keepalive_timeout 10s;
    send_timeout {send_timeout}s;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    server {{
        listen {host}:{port};
        root {root};
    }}
}}
"""


@dataclasses.dataclass
class Row:
    """A server to measure. kind: "event" is held to every target, "thread" to all
    but what a waiting connection costs, "nginx" to none."""

    name: str
    kind: str
    args: list = dataclasses.field(default_factory=list)


class Bench:
    """The served folder, and how each case starts each row's server."""

    def __init__(self, kiv, work):
        self.kiv = kiv
        self.work = work
        self.root = f"{work}/root"
        os.makedirs(self.root)
        with open(f"{self.root}/big.bin", "wb") as out:
            out.write(os.urandom(BIG_SIZE))
        with open(f"{self.root}/small.txt", "wb") as out:
            out.write(SMALL)
        with open(f"{self.root}/index.html", "wb") as out:
            out.write(b"Hello Kiv!")
        # Sparse: no disk is written, and reading it costs none.
        with open(f"{self.root}/huge.bin", "wb") as out:
            out.truncate(HUGE_SIZE)
        # nginx's workers give up root and must still read the folder.
        os.chmod(work, 0o755)

    def start(self, row, case):
        if row.kind == "nginx":
            return self.start_nginx()
        options = {1: ["--root", self.root], 2: ["--root", self.root], 3: ["--root", self.root],
                   4: ["--max-body-size", "100M"], 6: ["--idle-timeout", "120"]}.get(case, [])
        return start_printing_port([self.kiv, "--headless", "--port", "0", "--keep-alive",
                                    "--send-timeout", str(SEND_TIMEOUT), *options, *row.args])

    def start_nginx(self):
        folder = f"{self.work}/nginx"
        os.makedirs(f"{folder}/tmp", exist_ok=True)

        def write_config(port):
            with open(f"{folder}/nginx.conf", "w") as conf:
                conf.write(NGINX_CONF.format(dir=folder, host=HOST, port=port, root=self.root,
                                             send_timeout=SEND_TIMEOUT))

        return start_on_free_port(write_config, ["nginx", "-p", f"{folder}/", "-c",
                                                 f"{folder}/nginx.conf", "-e", "stderr"])


def status_of(data):
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    return int(match.group(1)) if match else None


def content_length(head):
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
    return int(match.group(1)) if match else None


def receive(sock, deadline, data=b""):
    """Reads on after data until one answer is whole (its head and Content-Length
    body): the bytes, and "whole", "closed", "reset" or "timeout"."""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = content_length(data[:end])
            if length is not None and len(data) >= end + 4 + length:
                return data, "whole"
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return data, "timeout"
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, "timeout"
        except OSError:
            return data, "reset"
        if not chunk:
            return data, "closed"
        data += chunk


class Answer:
    """An answer read in pieces: its head once whole, then only a count of its body."""

    def __init__(self):
        self.head = None
        self.pending = b""
        self.body = 0

    def feed(self, chunk):
        if self.head is not None:
            self.body += len(chunk)
            return
        self.pending += chunk
        end = self.pending.find(b"\r\n\r\n")
        if end >= 0:
            self.head, self.body = self.pending[:end + 4], len(self.pending) - end - 4
            self.pending = b""

    def whole(self, size):
        return (self.head is not None and status_of(self.head) == 200 and
                content_length(self.head) == size and self.body == size)


def ask(port, request, timeout):
    """The answer to one request on a new connection, or None."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as sock:
            sock.sendall(request)
            data, ended = receive(sock, time.monotonic() + timeout)
    except OSError:
        return None
    return data if ended == "whole" else None


def requested(port, request, receive_buffer=None):
    """A new connection that has sent the request; a receive buffer, when given,
    is set before connecting, so that the window offered stays that small."""
    sock = socket.socket()
    try:
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(5)
        sock.connect((HOST, port))
        sock.sendall(request)
    except OSError:
        sock.close()
        raise
    return sock


def ready(server, request):
    """Waits until the server answers the request with a 200 (a first answer also
    makes it set up whatever it does lazily before anything is measured)."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        answer = ask(server.port, request, 2.0)
        if answer and status_of(answer) == 200:
            return
        time.sleep(0.05)
    raise ServerFailed(f"no 200 for {request.split(b' ')[1].decode()}")


def probe(port):
    """Seconds from connecting to the whole 6-byte file, or None."""
    start = time.monotonic()
    answer = ask(port, PROBE_REQUEST, PROBE_TIMEOUT)
    if answer and status_of(answer) == 200 and answer.endswith(b"\r\n\r\n" + SMALL):
        return time.monotonic() - start
    return None


def probe_while(port, seconds, on_tick):
    """A probe every PROBE_INTERVAL, each on a thread of its own, for the seconds
    or until on_tick answers False; the probes' latencies (None: not answered)."""
    latencies = []
    lock = threading.Lock()

    def one():
        latency = probe(port)
        with lock:
            latencies.append(latency)

    threads = []
    start = time.monotonic()
    while len(threads) * PROBE_INTERVAL < seconds:
        delay = start + len(threads) * PROBE_INTERVAL - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        threads.append(threading.Thread(target=one))
        threads[-1].start()
        if not on_tick():
            break
    for thread in threads:
        thread.join(PROBE_TIMEOUT + 5)
    return latencies


def probe_figures(latencies):
    ordered = sorted(latencies, key=lambda latency: float("inf") if latency is None else latency)
    return {
        "probes": len(latencies),
        "answered": sum(latency is not None for latency in latencies),
        "in time": sum(latency is not None and latency <= ANSWER_WITHIN for latency in latencies),
        "median": ordered[len(ordered) // 2] if ordered else None,
        "worst": ordered[-1] if ordered else None,
    }


def probe_misses(found):
    if found["probes"] and found["in time"] == found["probes"]:
        return []
    return [f"{found['probes'] - found['in time']} of {found['probes']} probes not answered "
            f"within {ANSWER_WITHIN:.0f} s"]


def probe_cells(found):
    return [f"{found['answered']}/{found['probes']}", f"{found['in time']}",
            seconds_text(found["median"]), seconds_text(found["worst"])]


def seconds_text(seconds, limit=PROBE_TIMEOUT):
    if seconds is None:
        return f"none in {limit:.0f} s"
    return ms_text(seconds * 1000) if seconds < 1 else f"{seconds:.2f} s"


def mib_text(*kibs):
    return ", ".join(f"{kib / 1024:.1f}" for kib in kibs) + " MiB"


def held_peers(server, ports):
    """The client ports among these whose connection the server still holds a
    descriptor for (its sockets' inodes matched in the kernel's TCP tables)."""
    inodes = set()
    for pid in server.pids():
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{name}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    held = set()
    for table_path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table_path) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local = int(fields[1].rsplit(":", 1)[1], 16)
                remote = int(fields[2].rsplit(":", 1)[1], 16)
                if local == server.port and remote in ports and fields[9] in inodes:
                    held.add(remote)
    return held


def stalled_readers(bench, row):
    server = bench.start(row, 1)
    stalled = []
    try:
        ready(server, PROBE_REQUEST)
        # Whole downloads first, several at once so that every worker serves
        # one: what the server sets up once for a file's answer, and each
        # worker's allocator for its first, is not counted against the stalled
        # connections.
        warm = [threading.Thread(target=ask, args=(server.port, BIG_REQUEST, 10))
                for _ in range(4)]
        for thread in warm:
            thread.start()
        for thread in warm:
            thread.join()
        rss_before, _ = settled(server, time.monotonic() + 5)
        threads_before = server.threads()
        for _ in range(STALLED):
            stalled.append(requested(server.port, BIG_REQUEST, STALLED_BUFFER))
        ports = {sock.getsockname()[1] for sock in stalled}
        started = time.monotonic()
        # What a connection costs is counted in anonymous memory: the first
        # time-out touches code pages of the program and its libraries (a few
        # hundred KiB of RSS, once per process), which no connection holds.
        anon_before = server.rss_kib("RssAnon")
        seen = {"threads": threads_before, "rss": rss_before, "anon": anon_before,
                "closed": None, "ever": set()}

        def tick():
            seen["threads"] = max(seen["threads"], server.threads())
            seen["rss"] = max(seen["rss"], server.rss_kib())
            seen["anon"] = max(seen["anon"], server.rss_kib("RssAnon"))
            # Closed once each was held (accepted) and none is held any more.
            held = held_peers(server, ports)
            seen["ever"] |= held
            if seen["closed"] is None and seen["ever"] == ports and not held:
                seen["closed"] = time.monotonic() - started
            return True

        latencies = probe_while(server.port, STALL_SECONDS, tick)
        held = held_peers(server, ports)
        still = (len(seen["ever"] - held), len(held), len(ports - seen["ever"] - held))
    finally:
        # Closed with unread bytes, they are reset: no send waits for them any more.
        for sock in stalled:
            sock.close()
        server.stop()
    return {**probe_figures(latencies), "threads": (threads_before, seen["threads"]),
            "rss": (rss_before, seen["rss"]), "closed": seen["closed"], "still": still,
            "per connection": (seen["anon"] - anon_before) / STALLED}


def stalled_report(row, found, _):
    missed = probe_misses(found)
    if found["closed"] is None or found["closed"] > SEND_TIMEOUT + CLOSE_SLACK:
        missed.append(f"stalled connections not all closed within {SEND_TIMEOUT + CLOSE_SLACK} s")
    if row.kind == "event":
        if found["threads"][1] > found["threads"][0]:
            missed.append(f"threads {found['threads'][0]} -> {found['threads'][1]} while stalled")
        if found["per connection"] > STALLED_KIB:
            missed.append(f"{found['per connection']:.1f} KiB per stalled connection")
    closed = f"all by {found['closed']:.1f} s" if found["closed"] is not None else (
        f"at {STALL_SECONDS} s: " + ", ".join(f"{count} {what}" for count, what in zip(
            found["still"], ("closed", "held", "never held")) if count))
    cells = probe_cells(found) + ["{}, {}".format(*found["threads"]), mib_text(*found["rss"]),
                                  f"{found['per connection']:.1f} KiB", closed]
    return [(cells, missed)], []


def slow_downloaders(bench, row):
    server = bench.start(row, 2)
    try:
        ready(server, PROBE_REQUEST)
        started = time.monotonic()
        deadline = started + SLOW_SECONDS
        answers = [Answer() for _ in range(SLOW)]
        finished = [None] * SLOW

        def download(index):
            answer = answers[index]
            try:
                with requested(server.port, BIG_REQUEST, SLOW_WINDOW) as sock:
                    while time.monotonic() < deadline:
                        sock.settimeout(max(0.01, deadline - time.monotonic()))
                        chunk = sock.recv(SLOW_WINDOW)
                        if not chunk:
                            break
                        answer.feed(chunk)
                        if answer.head is not None and answer.body >= (
                                content_length(answer.head) or 0):
                            break
                        time.sleep(SLOW_PAUSE)
            except OSError:
                pass
            if answer.whole(BIG_SIZE):
                finished[index] = time.monotonic() - started

        downloads = [threading.Thread(target=download, args=(index,)) for index in range(SLOW)]
        for thread in downloads:
            thread.start()
        latencies = probe_while(server.port, SLOW_SECONDS,
                                lambda: any(thread.is_alive() for thread in downloads))
        for thread in downloads:
            thread.join(max(0.0, deadline - time.monotonic()) + 5)
    finally:
        server.stop()
    whole = [took for took in finished if took is not None]
    return {**probe_figures(latencies), "whole": len(whole),
            "least": min(answer.body for answer in answers),
            "last": max(whole) if len(whole) == SLOW else None}


def slow_report(_, found, __):
    missed = probe_misses(found)
    if found["whole"] < SLOW:
        missed.append(f"{SLOW - found['whole']} of {SLOW} downloads not whole in {SLOW_SECONDS} s")
    last = f"{found['last']:.1f} s" if found["last"] is not None else f"not in {SLOW_SECONDS} s"
    cells = [f"{found['whole']}/{SLOW}", f"{found['least'] / MIB:.2f} MiB", last,
             *probe_cells(found)]
    return [(cells, missed)], []


def big_downloads(bench, row):
    server = bench.start(row, 3)
    try:
        ready(server, PROBE_REQUEST)
        rss_start, _ = settled(server, time.monotonic() + 5)
        rss_most = rss_start
        answers = [Answer() for _ in range(DOWNLOADERS)]
        stop_at = time.monotonic() + DOWNLOAD_SECONDS

        def download(answer):
            buffer = bytearray(256 * 1024)
            try:
                with requested(server.port, HUGE_REQUEST) as sock:
                    while time.monotonic() < stop_at:
                        sock.settimeout(max(0.01, stop_at - time.monotonic()))
                        count = sock.recv_into(buffer)
                        if not count:
                            break
                        answer.feed(memoryview(buffer)[:count])
            except OSError:
                pass

        downloads = [threading.Thread(target=download, args=(answer,)) for answer in answers]
        for thread in downloads:
            thread.start()
        while time.monotonic() < stop_at:
            rss_most = max(rss_most, server.rss_kib())
            time.sleep(0.05)
        for thread in downloads:
            thread.join(10)
        rss_end, _ = settled(server, time.monotonic() + 5)
    finally:
        server.stop()
    bodies = [answer.body for answer in answers]
    return {"read": sum(bodies), "reading": sum(body > 0 for body in bodies),
            "least": min(bodies), "rss": (rss_start, rss_most, rss_end)}


def big_report(_, found, __):
    missed = []
    start, most, end = found["rss"]
    if most - start >= RSS_GROWTH_KIB:
        missed.append(f"RSS grew by {(most - start) / 1024:.1f} MiB")
    if found["reading"] < DOWNLOADERS:
        missed.append(f"{DOWNLOADERS - found['reading']} of {DOWNLOADERS} clients read nothing")
    cells = [f"{found['read'] / MIB:,.0f}", f"{found['reading']}/{DOWNLOADERS}",
             f"{found['least'] / MIB:.1f} MiB", mib_text(start, most, end),
             f"{(most - start) / 1024:+.1f} MiB"]
    return [(cells, missed)], []


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.MULTILINE).group(1))


def upload(port, coding, body):
    """POSTs the body with the coding; the answer's status, or None."""
    try:
        with socket.create_connection((HOST, port), timeout=30) as sock:
            if coding == "chunked":
                sock.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
                view = memoryview(body)
                for offset in range(0, len(body), UPLOAD_CHUNK):
                    piece = view[offset:offset + UPLOAD_CHUNK]
                    sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                sock.sendall(b"0\r\n\r\n")
            else:
                sock.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
                             % len(body))
                sock.sendall(body)
            data, _ = receive(sock, time.monotonic() + 30)
    except OSError:
        return None
    return status_of(data)


def upload_memory(bench, row):
    body = b"u" * UPLOAD
    found = []
    for coding in ("Content-Length", "chunked"):
        server = bench.start(row, 4)
        try:
            ready(server, HELLO_REQUEST)
            before = peak_kib(server.proc.pid)
            status = upload(server.port, coding, body)
            found.append((coding, status, before, peak_kib(server.proc.pid)))
        finally:
            server.stop()
    return found


def upload_report(_, found, __):
    lines = []
    for coding, status, before, after in found:
        missed = []
        if status != 200:
            missed.append(f"the {coding} upload answered {status or 'nothing'}")
        if after - before > HWM_GROWTH_KIB:
            missed.append(f"the {coding} upload raised the peak by "
                          f"{(after - before) / 1024:.1f} MiB")
        lines.append(([coding, status or "nothing", mib_text(before), mib_text(after),
                       f"{(after - before) / 1024:+.1f} MiB"], missed))
    return lines, []


def exchange(port, parts):
    """Sends the parts on a new connection, reading during each pause; the bytes
    that came back and the seconds from the first byte sent to a whole answer
    (or to the close that ended one without a length), None without one."""
    with socket.create_connection((HOST, port), timeout=5) as sock:
        start = time.monotonic()
        data, ended = b"", "timeout"
        for part in parts:
            if isinstance(part, float):
                data, ended = receive(sock, time.monotonic() + part, data)
                if ended != "timeout":
                    break
                continue
            try:
                sock.sendall(part)
            except OSError:
                ended = "reset"
                break
        if ended == "timeout":
            data, ended = receive(sock, start + ANSWER_WAIT, data)
        answered = ended == "whole" or (data and ended == "closed")
        took = time.monotonic() - start if answered else None
        if ended == "whole":
            data += receive(sock, time.monotonic() + TRAILING_WAIT)[0]
    return data, took


def same_answers(bench, row):
    server = bench.start(row, 5)
    try:
        ready(server, HELLO_REQUEST)
        return [exchange(server.port, parts) for _, parts, _ in EXCHANGES]
    finally:
        server.stop()


def without_date(data):
    return re.sub(rb"\r\nDate: [^\r\n]*", b"\r\nDate: -", data)


def same_report(row, found, base):
    """Each exchange's line, held to its status, time and the first row's bytes;
    the bytes themselves when they differ."""
    base_row, base_found = base
    lines, firsts, notes = [], [], []
    for (what, _, expected), (data, took), (base_data, _) in zip(EXCHANGES, found, base_found):
        missed = []
        status = status_of(data)
        if status != expected:
            missed.append(f"{what}: answered {status or 'nothing'}, not {expected}")
        if expected >= 400 and (took is None or took > ANSWER_WITHIN):
            missed.append(f"{what}: not answered within {ANSWER_WITHIN:.0f} s")
        same = without_date(data) == without_date(base_data)
        if not same:
            missed.append(f"{what}: bytes unlike those of {base_row.name}")
            firsts.append(f"- {base_row.name}, {what}: {base_data[:300]!r}")
            notes.append(f"- {row.name}, {what}: {data[:300]!r}")
        lines.append(([what, status or "nothing", seconds_text(took, ANSWER_WAIT),
                       "–" if row.kind == "nginx" else "same" if same else "differ"], missed))
    return lines, firsts + notes


def parked_connections(bench, row):
    return parked(lambda: bench.start(row, 6))


def parked_report(row, found, _):
    missed = []
    if not found["first"] == found["second"] == found["opened"] == PARKED:
        missed.append(f"{found['opened']:,} opened, {found['first']:,} answered, "
                      f"{found['second']:,} answered again, of {PARKED:,}")
    if row.kind == "event" and found["rss_per_connection"] > PARKED_KIB:
        missed.append(f"{found['rss_per_connection']:.2f} KiB per parked connection")
    cells = [f"{found['threads']:,}", f"{found['rss_per_connection']:.2f} KiB",
             f"{found['first']:,} of {found['opened']:,}",
             f"{found['second']:,} of {found['opened']:,}"]
    return [(cells, missed)], []


@dataclasses.dataclass
class Case:
    """A case: what it does, how a row is measured, its table's columns, and how
    a row's result becomes table lines, each with the targets it missed, and notes
    (given the first kiv-server row and its result)."""

    title: str
    measure: object
    heading: list
    report: object
    with_nginx: bool


CASES = {
    1: Case(f"--root DIR: {STALLED} clients stalled in an 8 MiB answer (receive buffer "
            f"{STALLED_BUFFER} B, send limit {SEND_TIMEOUT} s) and a probe for a 6-byte file "
            f"every {PROBE_INTERVAL * 1000:.0f} ms for {STALL_SECONDS} s", stalled_readers,
            ["probes answered", f"within {ANSWER_WITHIN:.0f} s", "median", "worst",
             "threads before, at most", "RSS before, at most",
             "anonymous memory per stalled connection",
             "stalled closed by the server"], stalled_report, True),
    2: Case(f"--root DIR: {SLOW} slow downloaders of the 8 MiB file ({SLOW_WINDOW // 1024} KiB "
            f"every {SLOW_PAUSE * 1000:.0f} ms, {SLOW_SECONDS} s at most) and probes as in case 1 "
            "while they last", slow_downloaders,
            ["whole downloads", "least received", "all whole after", "probes answered",
             f"within {ANSWER_WITHIN:.0f} s", "median", "worst"], slow_report, True),
    3: Case(f"--root DIR: {DOWNLOADERS} clients reading a 1 GiB file as fast as they can for "
            f"{DOWNLOAD_SECONDS} s", big_downloads,
            ["MiB read", "clients that read", "least read by one", "RSS start, at most, end",
             "RSS growth"], big_report, True),
    4: Case(f"the greeting, --max-body-size 100M: a {UPLOAD // MIB} MiB upload, a fresh server "
            "for each", upload_memory,
            ["upload", "answer", "VmHWM before", "VmHWM after", "growth"], upload_report, False),
    5: Case("the greeting: two raw exchanges, each on a new connection, the bytes compared "
            "with the first kiv-server row's (the Date aside)", same_answers,
            ["exchange", "answer", "answered, from the first byte sent", "bytes"], same_report,
            True),
    6: Case(f"the greeting, --idle-timeout 120: {PARKED:,} kept-alive connections, each asked "
            "once and then waiting", parked_connections,
            ["threads", "RSS per waiting connection", "answered first", "answered again"],
            parked_report, False),
}


def run_case(number, bench, rows):
    """Measures every row; the case's table and what its kiv-server rows missed."""
    case = CASES[number]
    print(f"==> case {number}: {case.title}", flush=True)
    found = []
    for row in rows:
        if row.kind == "nginx" and not case.with_nginx:
            continue
        print(f"    {row.name}", flush=True)
        try:
            found.append((row, case.measure(bench, row)))
        except FAILURES as failure:
            print(f"    FAILED: {failure}", flush=True)
            found.append((row, failure))
    base = next(((row, result) for row, result in found
                 if row.kind != "nginx" and not isinstance(result, Exception)), None)
    body, failures, notes = [], [], []
    for row, result in found:
        if isinstance(result, Exception):
            lines = [(["failed"] + ["–"] * (len(case.heading) - 1), [f"failed: {result}"])]
        else:
            lines, row_notes = case.report(row, result, base or (row, result))
            notes += row_notes if row.kind != "nginx" else []
        for cells, missed in lines:
            if row.kind == "nginx":
                held = "reference"
            else:
                held = "missed" if missed else "met"
                failures += [f"{row.name}, case {number}: {miss}" for miss in missed]
            body.append([row.name, *cells, held])
    heading = ["row", *case.heading, "target"]
    text = [f"Case {number}: {case.title}.", "", "| " + " | ".join(heading) + " |",
            "|" + "---|" * len(heading)]
    text += ["| " + " | ".join(str(cell) for cell in line) + " |" for line in body]
    if notes:
        text += ["", "Answers unlike the first row's:", *dict.fromkeys(notes)]
    return text, failures


def accepts(kiv, options):
    """Whether the program starts listening with these options."""
    proc = subprocess.Popen([kiv, "--headless", "--port", "0", *options], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        ready_to_read, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
        return bool(ready_to_read) and proc.stdout.readline().startswith(b"Listening on")
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


def default_rows(kiv):
    threads = ["--workers", "0"] if accepts(kiv, ["--workers", "0"]) else []
    rows = [Row("threads", "thread", threads), Row("workers 1", "event", ["--workers", "1"]),
            Row("workers 2", "event", ["--workers", "2"])]
    if threads:
        rows.append(Row("defaults", "event", []))
    return rows


def row_spec(kind):
    def parse(text):
        name, sep, args = text.partition("=")
        if not sep or not name:
            raise argparse.ArgumentTypeError(f"expected NAME=ARGS, got {text!r}")
        return Row(name, kind, shlex.split(args))
    return parse


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kiv", help="the kiv-server program")
    parser.add_argument("--case", type=int, action="append", choices=sorted(CASES),
                        help="a case to run (repeatable; default all)")
    parser.add_argument("--row", dest="rows", type=row_spec("event"), action="append",
                        metavar="NAME=ARGS",
                        help="a kiv-server row with these arguments, held to every target")
    parser.add_argument("--thread-row", dest="rows", type=row_spec("thread"), action="append",
                        metavar="NAME=ARGS", help="a kiv-server row that serves each connection "
                        "on a thread of its own, held to all but the per-connection costs")
    parser.add_argument("--no-nginx", action="store_true", help="leave nginx's rows out")
    options = parser.parse_args()
    kiv = os.path.abspath(options.kiv)
    rows = options.rows or default_rows(kiv)
    if not options.no_nginx:
        rows.append(Row("nginx, 2 workers", "nginx"))
    # The parked connections need as many descriptors here and in the server.
    descriptors = raise_descriptor_limit(PARKED + 1000)

    load = os.getloadavg()
    nginx = "" if options.no_nginx else subprocess.run(["nginx", "-v"], capture_output=True,
                                                       text=True).stderr.strip() + ", "
    print(f"==> {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {nginx}"
          f"{descriptors} descriptors, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for row in rows:
        if row.kind != "nginx":
            print(f"    {row.name}: kiv-server --headless --port 0 --keep-alive --send-timeout "
                  f"{SEND_TIMEOUT} {shlex.join(row.args)}".rstrip() +
                  (" (a thread per connection)" if row.kind == "thread" else ""))
    sys.stdout.flush()
    work = tempfile.mkdtemp(prefix="kiv_engine_")
    lines, failures = [], []
    try:
        bench = Bench(kiv, work)
        for number in options.case or sorted(CASES):
            case_lines, case_failures = run_case(number, bench, rows)
            lines += case_lines + [""]
            failures += case_failures
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load = os.getloadavg()
    print(f"==> load after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}\n")
    print("\n".join(lines))
    for failure in failures:
        print(f"FAIL {failure}")
    print("==> engine targets", "missed" if failures else "met")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
