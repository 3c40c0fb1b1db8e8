#!/usr/bin/env python3
"""Side by side on 127.0.0.1: kiv-server beside nginx and a bare
thread-per-connection server, all answering "Hello Kiv!".

Per server: wrk with a new connection per request and with keep-alive
(requests/s, p50, p99, each against nginx's), kiv-server --keep-alive once more
with its access log written to a file, so the log's cost shows; then, on a fresh instance, the time
from start to its first accepted connection, the RSS each of 1,000 idle
connections adds, and the time from SIGTERM to exit with those 1,000 still open.
Prints the tables, and writes them and a chart (gnuplot) to the output folder.
Servers listen on ports the system chooses; every wait is bounded.

Usage: compare.py SECONDS OUTPUT_DIR KIV_SERVER BARE_SERVER
"""

import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
CONNECTIONS = 32
IDLE = 1000
START_TIMEOUT = 10.0
STOP_TIMEOUT = 30.0
# (key, heading, wrk arguments)
WORKLOADS = (
    ("close", "new connection per request", ["-H", "Connection: close"]),
    ("keep-alive", "keep-alive", []),
)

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
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    keepalive_timeout 65s;
    server {{
        listen {host}:{port};
        location / {{
            default_type text/html;
            return 200 "Hello Kiv!";
        }}
    }}
}}
"""


class ServerFailed(Exception):
    pass


class Running:
    """A started server: its port, how long it took to accept a first connection,
    and the processes it is made of (a master and its workers, or one)."""

    def __init__(self, proc, port, started_at):
        self.proc = proc
        self.port = port
        wait_connectable(proc, port, started_at + START_TIMEOUT)
        self.start_seconds = time.monotonic() - started_at

    def pids(self):
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = open(f"/proc/{entry}/stat").read()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                    children.append(int(entry))
        return [self.proc.pid] + children

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            match = re.search(r"^VmRSS:\s+(\d+) kB", status, re.MULTILINE)
            total += int(match.group(1)) if match else 0
        return total

    def descriptors(self):
        total = 0
        for pid in self.pids():
            try:
                total += len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                pass
        return total

    def stop(self):
        """Sends SIGTERM; answers the seconds to exit, or None when it had to be killed."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(STOP_TIMEOUT)
            took = time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            took = None
        if self.proc.stdout:
            self.proc.stdout.close()
        return took


def wait_connectable(proc, port, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise ServerFailed(f"exited with code {proc.returncode} before listening")
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.002)
    proc.kill()
    proc.wait()
    raise ServerFailed(f"not listening after {START_TIMEOUT:.0f} s")


def start_printing_port(argv):
    """Starts a program that prints "Listening on ADDRESS:PORT" once it listens."""
    started_at = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
    text = b""
    deadline = started_at + START_TIMEOUT
    while time.monotonic() < deadline:
        match = re.search(rb"Listening on (?:0\.0\.0\.0|127\.0\.0\.1):(\d+)", text)
        if match:
            return Running(proc, int(match.group(1)), started_at)
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
        if not chunk and proc.poll() is not None:
            break
        text += chunk
    proc.kill()
    proc.wait()
    raise ServerFailed(f"{argv[0]} did not say where it listens: {text!r}")


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def start_nginx(folder):
    """nginx with two workers on a free port; its config, pid and temporary files
    stay in the folder. Another process may take the port between the probe and
    nginx's bind, so a failed start is retried on a new port."""
    os.makedirs(f"{folder}/tmp", exist_ok=True)
    failure = None
    for _ in range(3):
        port = free_port()
        with open(f"{folder}/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(dir=folder, host=HOST, port=port))
        started_at = time.monotonic()
        proc = subprocess.Popen(["nginx", "-p", f"{folder}/", "-c", f"{folder}/nginx.conf",
                                 "-e", "stderr"], stdout=subprocess.DEVNULL)
        try:
            return Running(proc, port, started_at)
        except ServerFailed as error:
            failure = error
    raise failure


def check_hello(port):
    with socket.create_connection((HOST, port), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    if not (data.startswith(b"HTTP/1.1 200") and data.endswith(b"\r\n\r\nHello Kiv!")):
        raise ServerFailed(f"unexpected answer {data[:200]!r}")


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, extra, seconds):
    args = ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency", *extra,
            f"http://{HOST}:{port}/"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30)
    out = done.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in ", out)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.MULTILINE)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.MULTILINE)
    if done.returncode != 0 or not (rps and total and p50 and p99):
        raise ServerFailed(f"wrk: {(out + done.stderr).strip()[-300:]}")
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                              out)
    errors = sum(int(n) for n in socket_errors.groups()) if socket_errors else 0
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(rps.group(1)),
        "requests": int(total.group(1)),
        "p50": to_ms(*p50.groups()),
        "p99": to_ms(*p99.groups()),
        "errors": errors + (int(non_2xx.group(1)) if non_2xx else 0),
    }


def settled(server, deadline):
    """RSS and descriptors once they stop changing: workers have finished starting,
    connection threads have started and touched their stacks."""
    last = (server.rss_kib(), server.descriptors())
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = (server.rss_kib(), server.descriptors())
        if now == last:
            break
        last = now
    return last


def lifecycle(start):
    server = start()
    rss_before, fds_before = settled(server, time.monotonic() + 5)
    held = []
    try:
        for _ in range(IDLE):
            held.append(socket.create_connection((HOST, server.port), timeout=5))
        deadline = time.monotonic() + 10
        while server.descriptors() < fds_before + IDLE and time.monotonic() < deadline:
            time.sleep(0.02)
        rss, fds = settled(server, time.monotonic() + 5)
        accepted = fds - fds_before
        stop_seconds = server.stop()
    finally:
        if server.proc.poll() is None:
            server.stop()
        for sock in held:
            sock.close()
    return {
        "start": server.start_seconds,
        "rss_per_connection": (rss - rss_before) / IDLE,
        "accepted": accepted,
        "stop": stop_seconds,
    }


FAILURES = (ServerFailed, OSError, subprocess.TimeoutExpired)


def measure(label, start, seconds):
    """The server's row: what each workload and the idle connections showed. A
    failing part is printed and left out of the row; the others still run."""
    row = {"label": label}
    try:
        server = start()
        try:
            check_hello(server.port)
            for key, heading, extra in WORKLOADS:
                row[key] = result = run_wrk(server.port, extra, seconds)
                print(f"    {heading}: {result['rps']:,.0f} req/s, p50 {ms_text(result['p50'])}, "
                      f"p99 {ms_text(result['p99'])}, {result['errors']} errors", flush=True)
        finally:
            server.stop()
    except FAILURES as failure:
        print(f"    FAILED under load: {failure}", flush=True)
        row["failed"] = True
    try:
        row["life"] = life = lifecycle(start)
        print(f"    start {ms_text(life['start'] * 1000)}, "
              f"{life['rss_per_connection']:.1f} KiB per idle connection, SIGTERM to exit "
              f"{'killed' if life['stop'] is None else ms_text(life['stop'] * 1000)}", flush=True)
    except FAILURES as failure:
        print(f"    FAILED with idle connections: {failure}", flush=True)
        row["failed"] = True
    return row


def ms_text(ms):
    if ms < 10:
        return f"{ms:.2f} ms"
    return f"{ms:.1f} ms" if ms < 100 else f"{ms:.0f} ms"


def ratio_text(value, base):
    return f" ({value / base:.2f}×)" if base else ""


def tables(rows, seconds):
    nginx = rows[0]
    lines = [f"wrk -t2 -c{CONNECTIONS} -d{seconds}s --latency on {HOST}; "
             "ratios to nginx in parentheses.", ""]
    head = ["server"]
    for _, heading, _ in WORKLOADS:
        head += [heading, "p50", "p99"]
    head.append("errors")
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        cells = [row["label"]]
        errors = []
        for key, _, _ in WORKLOADS:
            result, base = row.get(key), nginx.get(key)
            if result is None:
                cells += ["failed", "–", "–"]
                errors.append("–")
                continue
            cells += [f"{result['rps']:,.0f} req/s" + ratio_text(result["rps"], base and base["rps"]),
                      ms_text(result["p50"]),
                      ms_text(result["p99"]) + ratio_text(result["p99"], base and base["p99"])]
            errors.append(str(result["errors"]))
        cells.append(" / ".join(errors))
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", f"{IDLE:,} idle connections held open (nothing sent), on a fresh instance.", "",
              "| server | start to listening | RSS per idle connection | SIGTERM to exit, "
              f"{IDLE:,} open |", "|---|---|---|---|"]
    for row in rows:
        life = row.get("life")
        if life is None:
            lines.append(f"| {row['label']} | failed | – | – |")
            continue
        rss = f"{life['rss_per_connection']:.1f} KiB"
        if life["accepted"] < IDLE:
            rss += f" ({life['accepted']} accepted)"
        stop = "killed" if life["stop"] is None else ms_text(life["stop"] * 1000)
        lines.append(f"| {row['label']} | {ms_text(life['start'] * 1000)} | {rss} | {stop} |")
    return "\n".join(lines) + "\n"


def count_lines(path):
    with open(path, "rb") as text:
        return sum(block.count(b"\n") for block in iter(lambda: text.read(1 << 20), b""))


def log_note(rows, label, path):
    """The logging row beside the plain keep-alive one, and whether the log holds
    a line for every answer: a log that dropped lines would look cheap."""
    plain = next(row for row in rows if row["label"] == "kiv-server --keep-alive")
    logging = next(row for row in rows if row["label"] == label)
    if "keep-alive" not in plain or "keep-alive" not in logging:
        return ""
    requests = sum(logging[key]["requests"] for key, _, _ in WORKLOADS if key in logging)
    lines = count_lines(path)
    change = logging["keep-alive"]["rps"] / plain["keep-alive"]["rps"] - 1
    return (f"\nWith the access log, keep-alive requests/s change by {change:+.1%} "
            f"({logging['keep-alive']['rps']:,.0f} beside {plain['keep-alive']['rps']:,.0f}); "
            f"it holds {lines:,} lines for the {requests:,} answers wrk counted and the "
            f"first check's one (wrk leaves the answers in flight at its end uncounted).\n")


def chart(rows, folder):
    """Requests/s per server and workload, the ratio to nginx above each bar."""
    nginx = rows[0]
    with open(f"{folder}/requests.dat", "w") as data:
        data.write("# server " + " ".join(key for key, _, _ in WORKLOADS) + " (req/s, then ratios)\n")
        for row in rows:
            values = [row[key]["rps"] if key in row else 0.0 for key, _, _ in WORKLOADS]
            bases = [nginx[key]["rps"] if key in nginx else 0.0 for key, _, _ in WORKLOADS]
            ratios = [value / base if base else 0.0 for value, base in zip(values, bases)]
            data.write(f'"{row["label"]}" ' + " ".join(f"{v:.0f}" for v in values) + " " +
                       " ".join(f"{r:.2f}" for r in ratios) + "\n")
    script = f"""\
set encoding utf8
set terminal pngcairo size 1200,600 font "DejaVu Sans,10"
set output "{folder}/requests.png"
set title "Requests per second on 127.0.0.1, wrk -t2 -c{CONNECTIONS}, 2 cores (ratio to nginx above each bar)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set ylabel "thousand requests/s"
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set grid ytics
set key top left noenhanced
set xtics noenhanced rotate by -15 left
plot "{folder}/requests.dat" using ($2/1000):xtic(1) title "{WORKLOADS[0][1]}", \\
     "" using ($3/1000) title "{WORKLOADS[1][1]}", \\
     "" using ($0-1/6.):($2/1000):(sprintf("%.2f×", $4)) with labels offset 0,0.7 notitle, \\
     "" using ($0+1/6.):($3/1000):(sprintf("%.2f×", $5)) with labels offset 0,0.7 notitle
"""
    with open(f"{folder}/requests.gp", "w") as out:
        out.write(script)
    subprocess.run(["gnuplot", f"{folder}/requests.gp"], check=True, timeout=60)
    return f"{folder}/requests.png"


def main():
    seconds = int(sys.argv[1])
    folder, kiv, bare = (os.path.abspath(arg) for arg in sys.argv[2:5])
    os.makedirs(folder, exist_ok=True)
    # 1,000 held connections need as many descriptors here and in each server.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def kiv_with(*options):
        return lambda: start_printing_port([kiv, "--headless", "--port", "0", *options])

    # Appended to by every instance of its row; its lines are counted at the end.
    access_log = f"{folder}/access.log"
    if os.path.exists(access_log):
        os.remove(access_log)
    logging_label = "kiv-server --keep-alive --access-log FILE"
    servers = [("nginx, 2 workers", lambda: start_nginx(f"{folder}/nginx")),
               ("kiv-server", kiv_with()),
               ("kiv-server --keep-alive", kiv_with("--keep-alive")),
               (logging_label, kiv_with("--keep-alive", "--access-log", access_log)),
               ("kiv-server --thread-pool 32", kiv_with("--thread-pool", "32")),
               ("bare thread per connection", lambda: start_printing_port([bare, "0"]))]

    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    load = os.getloadavg()
    print(f"==> {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {os.uname().release}, "
          f"{nginx_version}, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}", flush=True)
    rows = []
    for label, start in servers:
        print(f"==> {label}", flush=True)
        rows.append(measure(label, start, seconds))
    load = os.getloadavg()
    print(f"==> load after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}\n")

    text = tables(rows, seconds) + log_note(rows, logging_label, access_log)
    print(text)
    with open(f"{folder}/results.md", "w") as out:
        out.write(text)
    print(f"==> tables in {folder}/results.md, chart in {chart(rows, folder)}")
    return 1 if any(row.get("failed") for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
