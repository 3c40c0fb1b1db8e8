#!/usr/bin/env python3
"""Serving a folder, side by side on 127.0.0.1: kiv-server --root (its default
event workers, and a thread per connection with --workers 0) beside nginx, lighttpd, h2o and
python3 -m http.server, all serving the same folder.

Per server and file (10 KiB and 1 MiB): wrk -t2 -c32 with keep-alive, every
answer checked first; ROUNDS rounds that take the servers in turn, so a machine
shared with other work weighs on all of them alike, and the median round of each
(requests/s against nginx's, MiB/s, p50, p99) with the server's own CPU time per
request, which the rest of the machine disturbs least. Then kiv-server's memory while 32 clients download a 1 GiB file (sparse,
made here and deleted after): its RSS before, the highest sampled during the
downloads, and after. Prints the tables and writes them to the output folder.
Servers listen on ports the system chooses; every wait is bounded.

Usage: files.py SECONDS OUTPUT_DIR KIV_SERVER
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import (HOST, Running, ServerFailed, free_port, run_wrk,  # noqa: E402
                     start_printing_port)

CONNECTIONS = 32
ROUNDS = 3
DOWNLOADERS = 32
TICKS = os.sysconf("SC_CLK_TCK")
BIG = 1 << 30
FILES = (("10 KiB", "small.bin", 10 * 1024), ("1 MiB", "large.bin", 1 << 20))

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 8192;
pid {dir}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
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

LIGHTTPD_CONF = """\
server.document-root = "{root}"
server.bind = "{host}"
server.port = {port}
server.errorlog = "{dir}/error.log"
server.max-keep-alive-requests = 1000000
server.max-connections = 4096
server.network-backend = "sendfile"
"""

H2O_CONF = """\
listen:
  host: {host}
  port: {port}
num-threads: 2
error-log: {dir}/error.log
hosts:
  default:
    paths:
      /:
        file.dir: {root}
"""


def start_configured(name, argv, conf_text, folder, root):
    """A server configured by a file in the folder, on a free port; a start that
    fails (the port taken meanwhile) is tried again on another."""
    os.makedirs(f"{folder}/tmp", exist_ok=True)
    failure = None
    for _ in range(3):
        port = free_port()
        conf = f"{folder}/{name}.conf"
        with open(conf, "w") as out:
            out.write(conf_text.format(dir=folder, host=HOST, port=port, root=root))
        started_at = time.monotonic()
        proc = subprocess.Popen([part.replace("{conf}", conf).replace("{dir}", folder)
                                 for part in argv],
                                stdout=subprocess.DEVNULL, stderr=open(f"{folder}/stderr", "w"))
        try:
            return Running(proc, port, started_at)
        except ServerFailed as error:
            failure = error
    raise failure


def start_python(root):
    failure = None
    for _ in range(3):
        port = free_port()
        started_at = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", HOST,
                                 "--directory", root, str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return Running(proc, port, started_at)
        except ServerFailed as error:
            failure = error
    raise failure


def check_file(port, name, digest):
    with urllib.request.urlopen(f"http://{HOST}:{port}/{name}", timeout=10) as answer:
        body = answer.read()
    if hashlib.sha256(body).hexdigest() != digest:
        raise ServerFailed(f"/{name} came back different ({len(body)} bytes)")


def cpu_seconds(server):
    """User and system time of the server's processes, all their threads."""
    total = 0
    for pid in server.pids():
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def download_memory(kiv, root):
    """kiv-server's RSS (KiB) before, at most during and after DOWNLOADERS
    clients each fetch the 1 GiB file at once; and the seconds they took."""
    server = kiv()
    try:
        time.sleep(0.3)
        before = server.rss_kib()
        peak = before
        url = f"http://{HOST}:{server.port}/huge.bin"
        clients = [subprocess.Popen(["curl", "-sS", "--max-time", "120", "-o", "/dev/null",
                                     "-w", "%{size_download}", url],
                                    stdout=subprocess.PIPE, text=True)
                   for _ in range(DOWNLOADERS)]
        started = time.monotonic()
        done = threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, server.rss_kib())
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        sizes = [int(client.communicate(timeout=150)[0] or 0) for client in clients]
        took = time.monotonic() - started
        done.set()
        sampler.join()
        after = server.rss_kib()
        if any(size != BIG for size in sizes):
            raise ServerFailed(f"downloads ended short: {sorted(set(sizes))}")
        return before, peak, after, took
    finally:
        server.stop()


def main():
    seconds, out_dir, kiv_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kiv_files_bench_")
    # Every server reads the same folder; the servers of another user could not.
    os.chmod(work, 0o755)
    root = f"{work}/root"
    os.makedirs(root)
    digests = {}
    for _, name, size in FILES:
        data = os.urandom(size)
        with open(f"{root}/{name}", "wb") as out:
            out.write(data)
        digests[name] = hashlib.sha256(data).hexdigest()
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    def kiv(*extra):
        return start_printing_port([kiv_path, "--headless", "--port", "0", "--keep-alive",
                                    "--root", root, *extra])

    servers = [
        ("nginx, 2 workers", lambda: start_configured(
            "nginx", ["nginx", "-p", "{dir}/", "-c", "{conf}", "-e", "stderr"], NGINX_CONF,
            f"{work}/nginx", root)),
        ("kiv-server --root --keep-alive", kiv),
        ("kiv-server --root --keep-alive --workers 0", lambda: kiv("--workers", "0")),
        ("lighttpd", lambda: start_configured(
            "lighttpd", ["lighttpd", "-D", "-f", "{conf}"], LIGHTTPD_CONF, f"{work}/lighttpd", root)),
        ("h2o, 2 threads", lambda: start_configured(
            "h2o", ["h2o", "-c", "{conf}"], H2O_CONF, f"{work}/h2o", root)),
        ("python3 -m http.server", lambda: start_python(root)),
    ]
    try:
        load = os.getloadavg()
        say(f"Serving a folder on {HOST}: wrk -t2 -c{CONNECTIONS} -d{seconds}s, keep-alive, "
            f"{os.cpu_count()} cores, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        running = [(label, start()) for label, start in servers]
        results = {}
        try:
            for label, server in running:
                for _, name, _ in FILES:
                    check_file(server.port, name, digests[name])
            for _ in range(ROUNDS):
                for heading, name, _ in FILES:
                    for label, server in running:
                        before = cpu_seconds(server)
                        try:
                            result = run_wrk(server.port, [], seconds, CONNECTIONS, f"/{name}")
                        except ServerFailed as error:
                            raise ServerFailed(f"{label}, /{name}: {error}") from None
                        result["cpu_us"] = ((cpu_seconds(server) - before) * 1e6
                                            / max(result["requests"], 1))
                        results.setdefault((label, heading), []).append(result)
        finally:
            for _, server in running:
                server.stop()
        median = {key: sorted(rounds, key=lambda r: r["rps"])[len(rounds) // 2]
                  for key, rounds in results.items()}
        for heading, _, _ in FILES:
            base = median[(servers[0][0], heading)]["rps"]
            say()
            say(f"{heading} file, median of {ROUNDS} rounds: requests/s (ratio to nginx), MiB/s, "
                f"p50, p99, server CPU per request, errors in all rounds")
            say("| server | requests/s | MiB/s | p50 ms | p99 ms | CPU us/request | errors |")
            say("|---|---|---|---|---|---|---|")
            for label, _ in servers:
                r = median[(label, heading)]
                errors = sum(run["errors"] for run in results[(label, heading)])
                say(f"| {label} | {r['rps']:.0f} ({r['rps'] / base:.2f}x) | {r['mibps']:.0f} | "
                    f"{r['p50']:.2f} | {r['p99']:.2f} | {r['cpu_us']:.1f} | {errors} |")

        # A sparse file: no disk is written, and reading it costs no disk either.
        with open(f"{root}/huge.bin", "wb") as out:
            out.truncate(BIG)
        before, peak, after, took = download_memory(kiv, root)
        os.remove(f"{root}/huge.bin")
        say()
        say(f"kiv-server while {DOWNLOADERS} clients download a 1 GiB file at once "
            f"({DOWNLOADERS} GiB in {took:.1f} s): RSS {before / 1024:.1f} MiB before, "
            f"at most {peak / 1024:.1f} MiB during, {after / 1024:.1f} MiB after")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(f"{out_dir}/files.md", "w") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
