#!/usr/bin/env python3
"""Compressed pages: kiv-server --root (compression on, its default, gzip level 6)
beside nginx with gzip on at the same level, both serving the same 100 KiB HTML
page to wrk -t2 -c32 with keep-alive and "Accept-Encoding: gzip". Every answer is
checked first (gzip, and it decodes to the page); ROUNDS rounds take the servers
in turn, and the median round of each is reported with the server's CPU time per
request. Then kiv-server's peak RSS while one client takes a 64 MiB text file
compressed, against its RSS before: the file is coded a block at a time.
Servers listen on ports the system chooses; every wait is bounded.

Usage: compress.py SECONDS OUTPUT_DIR KIV_SERVER
"""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import HOST, ServerFailed, run_wrk, start_printing_port  # noqa: E402
from files import cpu_seconds, start_configured  # noqa: E402

CONNECTIONS = 32
ROUNDS = 3
LEVEL = 6

NGINX_CONF = """\
worker_processes 2;
daemon off;
pid {dir}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    types {{ text/html html; text/plain txt; }}
    gzip on;
    gzip_comp_level %d;
    gzip_min_length 1024;
    gzip_vary on;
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
""" % LEVEL


def page():
    """About 100 KiB of HTML that compresses as real pages do (about 5:1)."""
    rows, i = [], 0
    while sum(len(r) for r in rows) < 100 * 1024:
        rows.append(f'<tr><td class="n">{i}</td><td><a href="/item/{i * 7919 % 100003}">'
                    f'Item {i * 7919 % 100003}</a></td><td>{(i * 37) % 1000} units at '
                    f'{(i * 13) % 97}.{i % 100:02d}</td></tr>\n')
        i += 1
    return ("<!DOCTYPE html><html><head><title>Items</title></head><body><table>\n"
            + "".join(rows) + "</table></body></html>\n").encode()


def check(port, body):
    request = urllib.request.Request(f"http://{HOST}:{port}/page.html",
                                     headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        coded = answer.read()
        if answer.headers.get("Content-Encoding") != "gzip":
            raise ServerFailed(f"port {port}: the page came back uncompressed")
    if gzip.decompress(coded) != body:
        raise ServerFailed(f"port {port}: the page decodes to other bytes")
    return len(coded)


def big_file_memory(kiv, root):
    """RSS (KiB) before and at most during one compressed download of a 64 MiB
    text file, and the bytes that came."""
    with open(f"{root}/big.txt", "wb") as out:
        for i in range(64 * 1024):
            out.write((f"line {i:08d} " * 64)[:1023].encode() + b"\n")
    server = kiv()
    try:
        time.sleep(0.3)
        before = server.rss_kib()
        peak = before
        done = threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, server.rss_kib())
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        got = subprocess.run(["curl", "-sS", "--max-time", "120", "-H", "Accept-Encoding: gzip",
                              "-o", "/dev/null", "-w", "%{size_download}",
                              f"http://{HOST}:{server.port}/big.txt"],
                             capture_output=True, text=True, timeout=150).stdout
        done.set()
        sampler.join()
        return before, peak, int(got or 0)
    finally:
        server.stop()
        os.remove(f"{root}/big.txt")


def main():
    seconds, out_dir, kiv_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kiv_compress_bench_")
    os.chmod(work, 0o755)
    root = f"{work}/root"
    os.makedirs(root)
    body = page()
    with open(f"{root}/page.html", "wb") as out:
        out.write(body)
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    def kiv(*extra):
        return start_printing_port([kiv_path, "--headless", "--port", "0", "--keep-alive",
                                    "--root", root, *extra])

    servers = [
        (f"nginx, 2 workers, gzip_comp_level {LEVEL}", lambda: start_configured(
            "nginx", ["nginx", "-p", "{dir}/", "-c", "{conf}", "-e", "stderr"], NGINX_CONF,
            f"{work}/nginx", root)),
        ("kiv-server --root --keep-alive", kiv),
    ]
    try:
        load = os.getloadavg()
        say(f"A {len(body) / 1024:.0f} KiB HTML page with gzip level {LEVEL} on {HOST}: "
            f"wrk -t2 -c{CONNECTIONS} -d{seconds}s, keep-alive, Accept-Encoding: gzip, "
            f"{os.cpu_count()} cores, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        running = [(label, start()) for label, start in servers]
        results, sizes = {}, {}
        try:
            for label, server in running:
                sizes[label] = check(server.port, body)
            for _ in range(ROUNDS):
                for label, server in running:
                    before = cpu_seconds(server)
                    result = run_wrk(server.port, ["-H", "Accept-Encoding: gzip"], seconds,
                                     CONNECTIONS, "/page.html")
                    result["cpu_us"] = ((cpu_seconds(server) - before) * 1e6
                                        / max(result["requests"], 1))
                    results.setdefault(label, []).append(result)
        finally:
            for _, server in running:
                server.stop()
        median = {label: sorted(rounds, key=lambda r: r["rps"])[len(rounds) // 2]
                  for label, rounds in results.items()}
        base = median[servers[0][0]]["rps"]
        say()
        say(f"median of {ROUNDS} rounds: requests/s (ratio to nginx), compressed size, p50, p99, "
            "server CPU per request, errors in all rounds")
        say("| server | requests/s | bytes sent | p50 ms | p99 ms | CPU us/request | errors |")
        say("|---|---|---|---|---|---|---|")
        for label, _ in servers:
            r = median[label]
            errors = sum(run["errors"] for run in results[label])
            say(f"| {label} | {r['rps']:.0f} ({r['rps'] / base:.2f}x) | {sizes[label]} | "
                f"{r['p50']:.2f} | {r['p99']:.2f} | {r['cpu_us']:.0f} | {errors} |")
        before, peak, got = big_file_memory(kiv, root)
        say()
        say(f"kiv-server sending a 64 MiB text file gzip-coded ({got / 1048576:.1f} MiB on the "
            f"wire): RSS {before / 1024:.1f} MiB before, at most {peak / 1024:.1f} MiB during")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(f"{out_dir}/compress.md", "w") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
