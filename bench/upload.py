#!/usr/bin/env python3
"""Uploads into a folder kiv-server shares (--root DIR --allow-upload), on
127.0.0.1, against the disk's own speed.

1. One 1 GiB upload (random bytes, made here), as a browser's form sends it
   (curl -F, multipart/form-data) and as a PUT (curl -T), ROUNDS rounds each,
   taking turns with dd writing the same bytes to the same folder (bs=1M,
   before and after the uploads of each round), each after a sync so that
   none waits on another's writeback:
   the median time of each, its speed against dd's, and the server's RSS
   growth (highest sample during the upload less before it).
2. 8 such uploads at once (256 MiB each) while a probe asks for a 10 KiB file
   every 20 ms on a new connection: the probe's answer times (p50, p99, most)
   and how many of them took 100 ms or more.

Every stored file is checked for its size and removed before the next round;
everything made here is removed at the end. Prints the tables and writes them
to OUTPUT_DIR/upload.md. Ports are chosen by the system; every wait is bounded.

Usage: upload.py OUTPUT_DIR KIV_SERVER [SCRATCH_DIR] [-- extra kiv-server options]
SCRATCH_DIR (default: OUTPUT_DIR/upload-scratch) is where the source file
and the shared folder go; it must have 2.5 GiB free.
"""

import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import HOST, ServerFailed, start_printing_port  # noqa: E402

BIG = 1 << 30
CONCURRENT = 8
CONCURRENT_SIZE = 256 << 20
PROBE_INTERVAL = 0.02
ROUNDS = 5
TIMEOUT = 600


def make_source(path, size):
    chunk = 8 << 20
    with open(path, "wb") as out:
        for _ in range(size // chunk):
            out.write(os.urandom(chunk))


def timed(argv):
    # Each writer starts with nothing of the last one's left to write back.
    os.sync()
    started = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, check=False)
    return time.monotonic() - started, done


def dd_seconds(source, target):
    took, done = timed(["dd", f"if={source}", f"of={target}", "bs=1M", "status=none"])
    if done.returncode != 0:
        raise ServerFailed(f"dd failed: {done.stderr}")
    os.remove(target)
    return took


def upload_argv(kind, source, port, name):
    url = f"http://{HOST}:{port}/"
    common = ["curl", "-sS", "--max-time", str(TIMEOUT), "-o", "/dev/null", "-w", "%{http_code}"]
    if kind == "form":
        # No 100-continue round trip: the body follows the head at once, as a browser's.
        return common + ["-H", "Expect:", "-F", f"file=@{source};filename={name}", url]
    return common + ["-H", "Expect:", "-T", source, url + name]


class Sampler:
    """The server's highest RSS (KiB) while it runs."""

    def __init__(self, server):
        self.server = server
        self.peak = server.rss_kib()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.server.rss_kib())
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def stored_size(folder, name):
    path = os.path.join(folder, name)
    size = os.path.getsize(path)
    os.remove(path)
    leftovers = [entry for entry in os.listdir(folder) if entry.startswith(".kiv-upload-")]
    if leftovers:
        raise ServerFailed(f"temporary files left: {leftovers}")
    return size


def one_upload(server, kind, source, folder):
    before = server.rss_kib()
    sampler = Sampler(server)
    took, done = timed(upload_argv(kind, source, server.port, "big.bin"))
    peak = sampler.stop()
    if done.stdout.strip() != "201":
        raise ServerFailed(f"{kind} upload answered {done.stdout!r} {done.stderr}")
    size = stored_size(folder, "big.bin")
    if size != BIG:
        raise ServerFailed(f"{kind} upload stored {size} bytes")
    return took, peak - before


def probe_latencies(port, stop):
    """Answer times (ms) of a 10 KiB file asked for every PROBE_INTERVAL."""
    times = []
    url = f"http://{HOST}:{port}/probe.bin"
    while not stop.is_set():
        started = time.monotonic()
        with urllib.request.urlopen(url, timeout=10) as answer:
            if len(answer.read()) != 10 * 1024:
                raise ServerFailed("the probe's file came short")
        times.append((time.monotonic() - started) * 1000)
        time.sleep(PROBE_INTERVAL)
    return times


def concurrent_uploads(server, source, folder):
    stop = threading.Event()
    result = {}

    def probe():
        result["times"] = probe_latencies(server.port, stop)

    prober = threading.Thread(target=probe)
    os.sync()
    prober.start()
    time.sleep(0.5)
    started = time.monotonic()
    clients = [subprocess.Popen(upload_argv("form", source, server.port, f"c{i}.bin"),
                                stdout=subprocess.PIPE, text=True)
               for i in range(CONCURRENT)]
    codes = [client.communicate(timeout=TIMEOUT)[0].strip() for client in clients]
    took = time.monotonic() - started
    stop.set()
    prober.join()
    if any(code != "201" for code in codes):
        raise ServerFailed(f"concurrent uploads answered {codes}")
    for i in range(CONCURRENT):
        if stored_size(folder, f"c{i}.bin") != CONCURRENT_SIZE:
            raise ServerFailed("a concurrent upload came short")
    return took, result["times"]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    out_dir, kiv_path = args[0], args[1]
    scratch = args[2] if len(args) > 2 else os.path.join(out_dir, "upload-scratch")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(scratch, exist_ok=True)
    source = os.path.join(scratch, "source.bin")
    part = os.path.join(scratch, "part.bin")
    folder = os.path.join(scratch, "shared")
    os.makedirs(folder, exist_ok=True)
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    try:
        make_source(source, BIG)
        with open(source, "rb") as whole, open(part, "wb") as out:
            out.write(whole.read(CONCURRENT_SIZE))
        with open(os.path.join(folder, "probe.bin"), "wb") as out:
            out.write(os.urandom(10 * 1024))
        server = start_printing_port([kiv_path, "--headless", "--port", "0", "--root", folder,
                                      "--allow-upload", "--max-body-size", "0"] + extra)
        try:
            dd_times, results = [], {"form": [], "put": []}
            load = os.getloadavg()[0]
            for _ in range(ROUNDS):
                # dd before and after, so that neither side always follows the other.
                dd_times.append(dd_seconds(source, os.path.join(folder, "dd.bin")))
                for kind in ("form", "put"):
                    results[kind].append(one_upload(server, kind, source, folder))
                dd_times.append(dd_seconds(source, os.path.join(folder, "dd.bin")))
            dd = statistics.median(dd_times)
            options = " ".join(extra) or "its defaults: one event worker per processor"
            say(f"1 GiB upload into the shared folder, kiv-server ({options}), "
                f"median of {ROUNDS} rounds taking turns with dd (bs=1M) to the same folder "
                f"(load average {load:.1f} at the start).")
            say()
            say("| writer | time | MiB/s | against dd | RSS growth, most |")
            say("|---|---|---|---|---|")
            say(f"| dd | {dd:.2f} s (best {min(dd_times):.2f} s) | {1024 / dd:,.0f} | 1.00x | |")
            for kind, label in (("form", "multipart/form-data (curl -F)"), ("put", "PUT (curl -T)")):
                took = statistics.median(t for t, _ in results[kind])
                growth = max(g for _, g in results[kind])
                say(f"| {label} | {took:.2f} s | {1024 / took:,.0f} | {dd / took:.2f}x | "
                    f"{growth / 1024:.1f} MiB |")
            took, times = concurrent_uploads(server, part, folder)
            slow = sum(1 for t in times if t >= 100)
            say()
            say(f"{CONCURRENT} uploads of {CONCURRENT_SIZE >> 20} MiB at once ({took:.1f} s) beside "
                f"a 10 KiB download every {PROBE_INTERVAL * 1000:.0f} ms: {len(times)} downloads, "
                f"p50 {percentile(times, 0.5):.1f} ms, p99 {percentile(times, 0.99):.1f} ms, "
                f"most {max(times):.1f} ms, {slow} at 100 ms or more.")
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(os.path.join(out_dir, "upload.md"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
