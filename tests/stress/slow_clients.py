#!/usr/bin/env python3
"""Slow clients against kiv-server and nginx, both held to the same limits.

For each server and each of slowhttptest's slow modes, a fresh server with a
connection cap of CAP and time limits of LIMIT seconds meets 2 x CAP slow
connections opened within the first second, while probes of our own (a GET on a
new connection every PROBE_INTERVAL seconds, PROBE_TIMEOUT to answer) count what
a good client gets. Per server and mode it prints slowhttptest's own availability
figures, the share of our probes answered 200 once the first limit has passed,
when the service came back for good, and the server's threads and descriptors
(from /proc, summed over its processes) before, at most during, and after.

kiv-server must serve at least 95 % of the probes sent after the first limit,
come back no later than nginx does, and end with its threads and descriptors
where they started; nginx is the reference and is held to nothing. "No later"
allows a tenth of the limit: a body's wait starts when a connection's own thread
has read the head, which for the last of a burst of new connections on two
busy cores can be a few hundred milliseconds after nginx's event loop got there.
slowhttptest counts any answer to its probe, a 503 too, as available; ours count
only a 200.

Every run is bounded in time, traffic stays on 127.0.0.1 and ports are chosen
by the system. Usage: slow_clients.py KIV_SERVER WORK_DIR [CAP [LIMIT]]
"""

import csv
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
PROBE_INTERVAL = 0.1
PROBE_TIMEOUT = 2.0
# slowhttptest opens its connections over this many seconds.
RAMP = 1.0
START_TIMEOUT = 10.0
SERVED_TARGET = 0.95
# How much later than nginx kiv-server may come back, as a share of the limit.
RECOVERY_SLACK = 0.1

# (name, slowhttptest arguments, held to the targets). A slowloris client sends
# a header line every 2 s, under the limit, so only a limit on the whole head
# ends it. A slow body pauses 10 s (slowhttptest's default) between its pieces,
# past the limit; the trickle sends one every 2 s, which a limit on each wait for
# body bytes (kiv-server's and nginx's alike) never ends, so it shows what such
# a client costs and is held to nothing. The slow reader opens a window of at
# most 512 bytes and takes 32 of them a second from 10 pipelined answers (the
# most slowhttptest sends); answers of a few hundred bytes fit in the socket
# buffers, so no send stalls, and what it holds is a kept-alive connection that
# waits for its next request.
MODES = (
    ("slowloris", ["-H", "-i", "2"], True),
    ("slow body", ["-B", "-i", "10", "-s", "8192"], True),
    ("slow body trickle", ["-B", "-i", "2", "-s", "8192"], False),
    ("slow read", ["-X", "-k", "10", "-n", "1", "-z", "32", "-w", "1", "-y", "512"], True),
)

# One worker, so the cap is one count as kiv-server's is. nginx spends two of
# its worker_connections on itself (the listening socket and the channel to its
# master). The mirror reads a request's body before the answer, as kiv-server
# does, so client_body_timeout governs a slow body; a POST that arrives whole
# gets the page like a GET.
NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    access_log off;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    client_header_timeout {limit}s;
    client_body_timeout {limit}s;
    keepalive_timeout {limit}s;
    send_timeout {limit}s;
    server {{
        listen {host}:{port};
        root {dir}/www;
        location / {{
            mirror /body-sink;
            error_page 405 =200 /index.html;
        }}
        location = /body-sink {{
            internal;
            return 204;
        }}
    }}
}}
"""


class ServerFailed(Exception):
    pass


class Server:
    """A started server process, its port, and the processes it is made of."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    def pids(self):
        pids = [self.proc.pid]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = open(f"/proc/{entry}/stat").read()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                    pids.append(int(entry))
        return pids

    def counts(self):
        """Threads and descriptors over all its processes."""
        threads = descriptors = 0
        for pid in self.pids():
            try:
                threads += len(os.listdir(f"/proc/{pid}/task"))
                descriptors += len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                pass
        return threads, descriptors

    def settle(self, baseline, timeout):
        """Waits until the counts are back to the baseline or the time is up."""
        deadline = time.monotonic() + timeout
        now = self.counts()
        while time.monotonic() < deadline:
            now = self.counts()
            if now[0] <= baseline[0] and now[1] <= baseline[1]:
                break
            time.sleep(0.1)
        return now

    def stable(self):
        """The counts once they stop changing (workers started, threads parked)."""
        last = self.counts()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = self.counts()
            if now == last:
                break
            last = now
        return last

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_serving(proc, port):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise ServerFailed(f"exited with code {proc.returncode} before serving")
        if probe(port) == "200":
            return
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise ServerFailed("not serving after start")


def start_kiv(exe, folder, cap, limit):
    seconds = str(limit)
    with open(f"{folder}/kiv.log", "a") as log:
        proc = subprocess.Popen([exe, "--headless", "--port", "0", "--keep-alive",
                                 "--max-connections", str(cap), "--header-timeout", seconds,
                                 "--body-timeout", seconds, "--idle-timeout", seconds,
                                 "--send-timeout", seconds], stdout=subprocess.PIPE,
                                stderr=log, text=True)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        match = re.match(r"Listening on 0\.0\.0\.0:(\d+)", line)
        if match:
            # The rest of its output is drained, so a full pipe never blocks it.
            threading.Thread(target=proc.stdout.read, daemon=True).start()
            port = int(match.group(1))
            wait_serving(proc, port)
            return Server(proc, port)
    proc.kill()
    proc.wait()
    raise ServerFailed("kiv-server did not say where it listens")


def free_port():
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def start_nginx(folder, cap, limit):
    """nginx on a free port; another process may take the port between the probe
    and nginx's bind, so a failed start is retried on a new one."""
    for sub in ("tmp", "www"):
        os.makedirs(f"{folder}/{sub}", exist_ok=True)
    with open(f"{folder}/www/index.html", "w") as page:
        page.write("Hello Kiv!")
    failure = None
    for _ in range(3):
        port = free_port()
        with open(f"{folder}/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(dir=folder, host=HOST, port=port, limit=limit,
                                         connections=cap + 2))
        proc = subprocess.Popen(["nginx", "-p", f"{folder}/", "-c", f"{folder}/nginx.conf",
                                 "-e", f"{folder}/error.log"], stdout=subprocess.DEVNULL)
        try:
            wait_serving(proc, port)
            return Server(proc, port)
        except ServerFailed as error:
            failure = error
    raise failure


def probe(port):
    """One good client: "200", another status, "timeout" or "error"."""
    try:
        with socket.create_connection((HOST, port), timeout=PROBE_TIMEOUT) as sock:
            deadline = time.monotonic() + PROBE_TIMEOUT
            sock.sendall(b"GET / HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            data = b""
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            else:
                return "timeout"
    except socket.timeout:
        return "timeout"
    except OSError:
        return "error"
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    if not match:
        return "error"
    if match.group(1) == b"200" and not data.endswith(b"Hello Kiv!"):
        return "error"
    return match.group(1).decode()


def probe_for(port, seconds, on_tick):
    """Probes every PROBE_INTERVAL for the seconds, calling on_tick at each;
    answers (sent at, outcome) pairs."""
    results = []
    lock = threading.Lock()
    start = time.monotonic()

    def one(sent_at):
        outcome = probe(port)
        with lock:
            results.append((sent_at, outcome))

    threads = []
    tick = 0
    while tick * PROBE_INTERVAL < seconds:
        delay = start + tick * PROBE_INTERVAL - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        thread = threading.Thread(target=one, args=(tick * PROBE_INTERVAL,))
        thread.start()
        threads.append(thread)
        on_tick()
        tick += 1
    for thread in threads:
        thread.join(PROBE_TIMEOUT * 3)
    return sorted(results)


def read_report(prefix):
    """slowhttptest's own report: per second whether its probe was answered, the
    most connections it held at once, and why and when it ended."""
    try:
        with open(f"{prefix}.csv") as report:
            rows = [row for row in list(csv.reader(report))[1:] if len(row) >= 5]
    except OSError:
        rows = []
    log = re.sub(r"\x1b\[[0-9;]*m", "", open(f"{prefix}.log").read())
    ended = re.search(r"Test ended on (\d+)\w* second\s+Exit status:\s*(.+)", log)
    return {
        "available": "".join("Y" if int(row[4]) > 0 else "n" for row in rows),
        "connected": max((int(row[3]) for row in rows), default=0),
        "ended": f"{ended.group(2).strip()} at {ended.group(1)} s" if ended else
                 log.strip().splitlines()[-1] if log.strip() else "no output",
    }


def attack(server, mode_args, cap, limit, folder, name):
    """Slow clients and probes at once; answers what both saw and the server's
    most threads and descriptors meanwhile."""
    window = 4 * limit
    prefix = f"{folder}/{name}"
    args = ["slowhttptest", *mode_args, "-c", str(2 * cap), "-r", str(int(2 * cap / RAMP)),
            "-l", str(window), "-p", str(int(PROBE_TIMEOUT)), "-g", "-o", prefix,
            "-u", f"http://{HOST}:{server.port}/"]
    with open(f"{prefix}.log", "w") as log:
        tool = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        peak = [0, 0]

        def sample():
            peak[:] = map(max, peak, server.counts())

        probes = probe_for(server.port, window, sample)
        try:
            tool.wait(window + 30)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.wait()
    return read_report(prefix), probes, tuple(peak)


# How a probe's outcome shows in its timeline.
OUTCOME_MARKS = {"200": "+", "503": "R", "timeout": "t", "error": "x"}


def summary(probes, limit):
    """Probes served once the first limit has passed, and when service came back
    for good: the first probe from which every later one was served."""
    later = [outcome for sent_at, outcome in probes if sent_at >= RAMP + limit]
    recovered = None
    for sent_at, outcome in reversed(probes):
        if outcome != "200":
            break
        recovered = sent_at
    return {
        "served": sum(outcome == "200" for outcome in later),
        "probes after": len(later),
        "recovered": recovered,
        "timeline": "".join(OUTCOME_MARKS.get(outcome, "?") for _, outcome in probes),
    }


def run_one(start, mode_args, cap, limit, folder, name):
    server = start()
    try:
        before = server.stable()
        report, probes, peak = attack(server, mode_args, cap, limit, folder, name)
        after = server.settle(before, 2 * limit + 10)
    finally:
        server.stop()
    return {**summary(probes, limit), "tool": report, "before": before, "peak": peak,
            "after": after}


def share(row):
    return row["served"] / row["probes after"] if row["probes after"] else 0.0


def targets_missed(kiv, nginx, limit):
    missed = []
    if share(kiv) < SERVED_TARGET:
        missed.append(f"{share(kiv):.0%} of probes served after the first limit")
    if kiv["recovered"] is None or (nginx and nginx["recovered"] is not None and
                                    kiv["recovered"] > nginx["recovered"] + RECOVERY_SLACK * limit):
        missed.append("came back later than nginx")
    if kiv["after"][0] > kiv["before"][0] or kiv["after"][1] > kiv["before"][1]:
        missed.append(f"threads, descriptors {kiv['before']} -> {kiv['after']}")
    return missed


def main():
    exe = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    cap = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.makedirs(folder, exist_ok=True)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    servers = (("kiv-server", lambda: start_kiv(exe, folder, cap, limit)),
               ("nginx", lambda: start_nginx(f"{folder}/nginx", cap, limit)))
    print(f"==> cap {cap}, limits {limit} s, {2 * cap} slow connections within {RAMP:.0f} s; "
          f"a probe every {PROBE_INTERVAL} s for {4 * limit} s, {PROBE_TIMEOUT:.0f} s to answer "
          f"(+ 200, R 503, x closed unanswered, t timed out); first limit passed at "
          f"{RAMP + limit:.0f} s", flush=True)
    rows = []
    failures = []
    for mode, mode_args, targeted in MODES:
        pair = {}
        for label, start in servers:
            name = f"{label}-{mode}".replace(" ", "-")
            print(f"==> {label}, {mode}: slowhttptest {' '.join(mode_args)}", flush=True)
            try:
                pair[label] = row = run_one(start, mode_args, cap, limit, folder, name)
            except (ServerFailed, OSError) as failure:
                failures.append(f"{label}, {mode}: {failure}")
                continue
            rows.append((label, mode, row))
            print(f"    probes {row['timeline']}\n    slowhttptest available "
                  f"{row['tool']['available'] or '-'}, {row['tool']['ended']}", flush=True)
        if targeted and "kiv-server" in pair:
            failures += [f"kiv-server, {mode}: {missed}"
                         for missed in targets_missed(pair["kiv-server"], pair.get("nginx"), limit)]

    print()
    print("| server | mode | slowhttptest: most connected | slowhttptest: available, per second "
          "| slowhttptest: ended | probes served after the first limit | back for good at | "
          "threads before, most, after | descriptors before, most, after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, mode, row in rows:
        recovered = "never" if row["recovered"] is None else f"{row['recovered']:.2f} s"
        cells = [label, mode, row["tool"]["connected"], row["tool"]["available"] or "-",
                 row["tool"]["ended"], f"{row['served']}/{row['probes after']} ({share(row):.0%})",
                 recovered]
        cells += [f"{row['before'][i]}, {row['peak'][i]}, {row['after'][i]}" for i in (0, 1)]
        print("| " + " | ".join(str(cell) for cell in cells) + " |")
    print()
    for failure in failures:
        print(f"FAIL {failure}")
    print("==> slow clients", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
