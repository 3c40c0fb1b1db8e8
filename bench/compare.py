#!/usr/bin/env python3
"""Side by side on 127.0.0.1: kiv-server beside nginx, the servers a user might
pick instead (h2o, POCO's HTTPServer, cpp-httplib) and a bare
thread-per-connection server, all answering "Hello Kiv!".

Per server: wrk with keep-alive at 32 connections, a new connection per request
at 32, and keep-alive at 256 (requests/s, p50, p99, each against nginx's in the
same run); kiv-server --keep-alive once more with its access log written to a
file, so the log's cost shows; then, on a fresh instance, the time from start to
its first accepted connection, the RSS each of 1,000 idle connections adds, and
the time from SIGTERM to exit with those 1,000 still open.

Then, for nginx and kiv-server's two ways of scheduling connections (its
default event workers, one per processor, and a thread per connection with
--workers 0): 10,000 kept-alive connections that asked once
and wait (the server's threads and RSS per connection, and whether every one is
answered when it asks again), and the context switches per request over a wrk
run (the whole process's, threads that ended included, read from its rusage at
exit).

Prints the tables, and writes them and a chart (gnuplot) to the output folder.
Servers listen on ports the system chooses; every wait is bounded.

Usage: compare.py SECONDS OUTPUT_DIR KIV_SERVER BARE_SERVER [PEER_DIR]
PEER_DIR holds kiv-httplib-hello-server and kiv-poco-hello-server where they
were built; a missing one, or h2o not installed, leaves its row out.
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
PARKED = 10000
# Opened, asked once and read before the next batch, so no listen queue overflows.
PARKED_BATCH = 250
START_TIMEOUT = 10.0
STOP_TIMEOUT = 30.0
# (key, heading, connections, wrk arguments)
WORKLOADS = (
    ("keep-alive", "keep-alive, 32", 32, []),
    ("close", "new connection per request, 32", 32, ["-H", "Connection: close"]),
    ("keep-alive-256", "keep-alive, 256", 256, []),
)

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile {files};
pid {dir}/nginx.pid;
error_log stderr warn;
events {{ worker_connections {connections}; }}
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


# h2o serving the page from a file, as it is meant to serve one; run as root it
# would switch to "nobody", who may not write its pid file.
H2O_CONF = """\
listen:
  host: {host}
  port: {port}
num-threads: 2
max-connections: {connections}
pid-file: {dir}/h2o.pid
error-log: {dir}/error.log
{user}hosts:
  default:
    paths:
      /:
        file.dir: {dir}/www
"""


class ServerFailed(Exception):
    pass


class Running:
    """A started server: its port, how long it took to accept a first connection,
    and the processes it is made of (a master and its workers, or one)."""

    def __init__(self, proc, port, started_at):
        self.proc = proc
        self.port = port
        self.rusage = None  # the whole process's, its reaped children's too, once it exited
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

    def rss_kib(self, field="VmRSS"):
        """The processes' resident memory (or another field of their status in
        KiB, such as RssAnon: resident memory that is not pages of files)."""
        total = 0
        for pid in self.pids():
            try:
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            match = re.search(rf"^{field}:\s+(\d+) kB", status, re.MULTILINE)
            total += int(match.group(1)) if match else 0
        return total

    def threads(self):
        total = 0
        for pid in self.pids():
            try:
                match = re.search(r"^Threads:\s+(\d+)", open(f"/proc/{pid}/status").read(),
                                  re.MULTILINE)
            except OSError:
                continue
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
        took = None
        while time.monotonic() < start + STOP_TIMEOUT:
            if self.reap(os.WNOHANG):
                took = time.monotonic() - start
                break
            time.sleep(0.002)
        else:
            self.proc.kill()
            self.reap(0)
        if self.proc.stdout:
            self.proc.stdout.close()
        return took

    def reap(self, options):
        """Waits for the process with wait4, which also answers its resource use
        (all its threads, ended ones included); True once it has exited."""
        if self.proc.returncode is not None:
            return True
        pid, status, usage = os.wait4(self.proc.pid, options)
        if pid == 0:
            return False
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.rusage = usage
        return True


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


def start_on_free_port(write_config, argv):
    """Starts a server whose config names its port: another process may take the
    port between the probe and the server's bind, so a failed start is retried
    on a new port."""
    failure = None
    for _ in range(3):
        port = free_port()
        write_config(port)
        started_at = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        try:
            return Running(proc, port, started_at)
        except ServerFailed as error:
            failure = error
    raise failure


def start_nginx(folder, connections=4096):
    """nginx with two workers on a free port; its config, pid and temporary files
    stay in the folder. Each worker may hold the given number of connections (one
    worker can take nearly all of them)."""
    os.makedirs(f"{folder}/tmp", exist_ok=True)

    def write_config(port):
        with open(f"{folder}/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(dir=folder, host=HOST, port=port, connections=connections,
                                         files=max(8192, connections + 100)))

    return start_on_free_port(write_config, ["nginx", "-p", f"{folder}/", "-c",
                                             f"{folder}/nginx.conf", "-e", "stderr"])


def start_h2o(folder):
    """h2o with two threads on a free port, serving the 10-byte page from a file
    in the folder, which also holds its config, pid and error log."""
    os.makedirs(f"{folder}/www", exist_ok=True)
    with open(f"{folder}/www/index.html", "w") as page:
        page.write("Hello Kiv!")
    user = "user: root\n" if os.geteuid() == 0 else ""

    def write_config(port):
        with open(f"{folder}/h2o.conf", "w") as conf:
            conf.write(H2O_CONF.format(dir=folder, host=HOST, port=port, user=user,
                                       connections=PARKED + 1000))

    return start_on_free_port(write_config, ["h2o", "-m", "worker", "-c", f"{folder}/h2o.conf"])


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


def run_wrk(port, extra, seconds, connections=CONNECTIONS, path="/"):
    """wrk's figures for the URL: requests/s, requests, MiB/s, p50 and p99 in ms,
    and its socket errors with the non-2xx answers."""
    args = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", *extra,
            f"http://{HOST}:{port}{path}"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30)
    out = done.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in ", out)
    rate = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.MULTILINE)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.MULTILINE)
    if done.returncode != 0 or not (rps and total and rate and p50 and p99):
        raise ServerFailed(f"wrk: {(out + done.stderr).strip()[-300:]}")
    mib = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1.0, "GB": 1024.0}
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                              out)
    errors = sum(int(n) for n in socket_errors.groups()) if socket_errors else 0
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(rps.group(1)),
        "requests": int(total.group(1)),
        "mibps": float(rate.group(1)) * mib[rate.group(2)],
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


KEEP_ALIVE_REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def read_answer(sock):
    """Reads one answer on a kept-alive connection: True for a whole 200."""
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
        if not head.startswith(b"HTTP/1.1 200") or not length:
            return False
        while len(body) < int(length.group(1)):
            chunk = sock.recv(4096)
            if not chunk:
                return False
            body += chunk
        return len(body) == int(length.group(1))
    except OSError:
        return False


def parked(start):
    """PARKED kept-alive connections, each asked once and then left waiting:
    the server's threads and RSS with all of them open, and how many are
    answered when each asks again."""
    server = start()
    held = []
    try:
        rss_before, _ = settled(server, time.monotonic() + 5)
        first = 0
        deadline = time.monotonic() + 60
        while len(held) < PARKED and time.monotonic() < deadline:
            batch = []
            for _ in range(min(PARKED_BATCH, PARKED - len(held))):
                batch.append(socket.create_connection((HOST, server.port), timeout=10))
                held.append(batch[-1])
            for sock in batch:
                sock.sendall(KEEP_ALIVE_REQUEST)
            first += sum(read_answer(sock) for sock in batch)
        rss, _ = settled(server, time.monotonic() + 10)
        threads = server.threads()
        for sock in held:
            sock.sendall(KEEP_ALIVE_REQUEST)
        second = 0
        deadline = time.monotonic() + 60
        for sock in held:
            sock.settimeout(max(0.01, min(10.0, deadline - time.monotonic())))
            second += read_answer(sock)
    finally:
        server.stop()
        for sock in held:
            sock.close()
    return {
        "opened": len(held),
        "first": first,
        "second": second,
        "threads": threads,
        "rss_per_connection": (rss - rss_before) / max(1, len(held)),
    }


def switch_count(usage):
    return usage.ru_nvcsw, usage.ru_nivcsw


def switches(start, seconds):
    """Context switches per request under each wrk workload of SWITCH_WORKLOADS,
    each on a fresh instance: its voluntary and involuntary switches from start
    to exit, less those of an instance that only started, answered once and
    stopped, over the requests wrk counted."""
    idle = start()
    check_hello(idle.port)
    idle.stop()
    base = switch_count(idle.rusage)
    found = {}
    for key, _, connections, extra in WORKLOADS:
        if key not in SWITCH_WORKLOADS:
            continue
        server = start()
        try:
            check_hello(server.port)
            result = run_wrk(server.port, extra, seconds, connections)
        finally:
            server.stop()
        voluntary, involuntary = (a - b for a, b in zip(switch_count(server.rusage), base))
        found[key] = (voluntary / result["requests"], involuntary / result["requests"])
    return found


FAILURES = (ServerFailed, OSError, subprocess.TimeoutExpired)


def measure(label, start, seconds):
    """The server's row: what each workload and the idle connections showed. A
    failing part is printed and left out of the row; the others still run."""
    row = {"label": label}
    try:
        server = start()
        try:
            check_hello(server.port)
            for key, heading, connections, extra in WORKLOADS:
                row[key] = result = run_wrk(server.port, extra, seconds, connections)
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


# The workloads whose context switches per request are counted.
SWITCH_WORKLOADS = ("keep-alive", "close")


def ms_text(ms):
    if ms < 10:
        return f"{ms:.2f} ms"
    return f"{ms:.1f} ms" if ms < 100 else f"{ms:.0f} ms"


def ratio_text(value, base):
    return f" ({value / base:.2f}×)" if base else ""


def tables(rows, seconds):
    nginx = rows[0]
    lines = [f"wrk -t2 -d{seconds}s --latency on {HOST}, connections as headed; "
             "ratios to nginx in parentheses; errors are wrk's socket errors and non-2xx "
             "answers, per workload.", ""]
    head = ["server"]
    for _, heading, _, _ in WORKLOADS:
        head += [heading, "p50", "p99"]
    head.append("errors")
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        cells = [row["label"]]
        errors = []
        for key, _, _, _ in WORKLOADS:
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


def parked_table(found):
    lines = ["", f"{PARKED:,} kept-alive connections, each asked once and then waiting, on a fresh "
             "instance (kiv-server with --idle-timeout 120 so that none ends while the rest open).",
             "", "| server | threads | RSS per waiting connection | answered first | "
             "answered on asking again |", "|---|---|---|---|---|"]
    for label, result in found:
        if result is None:
            lines.append(f"| {label} | failed | – | – | – |")
            continue
        lines.append(f"| {label} | {result['threads']:,} | {result['rss_per_connection']:.2f} KiB | "
                     f"{result['first']:,} of {result['opened']:,} | "
                     f"{result['second']:,} of {result['opened']:,} |")
    return "\n".join(lines) + "\n"


def switches_table(found, seconds):
    headings = [heading for key, heading, _, _ in WORKLOADS if key in SWITCH_WORKLOADS]
    lines = ["", f"Context switches per request over a {seconds} s wrk run, the whole process's "
             "(ended threads included), voluntary + involuntary.", "",
             "| server | " + " | ".join(headings) + " |", "|---" * (len(headings) + 1) + "|"]
    for label, result in found:
        cells = [label]
        for key in SWITCH_WORKLOADS:
            if result is None or key not in result:
                cells.append("failed")
                continue
            voluntary, involuntary = result[key]
            cells.append(f"{voluntary + involuntary:.3f} ({voluntary:.3f} + {involuntary:.3f})")
        lines.append("| " + " | ".join(cells) + " |")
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
    requests = sum(logging[key]["requests"] for key, _, _, _ in WORKLOADS if key in logging)
    lines = count_lines(path)
    change = logging["keep-alive"]["rps"] / plain["keep-alive"]["rps"] - 1
    return (f"\nWith the access log, keep-alive requests/s (32) change by {change:+.1%} "
            f"({logging['keep-alive']['rps']:,.0f} beside {plain['keep-alive']['rps']:,.0f}); "
            f"it holds {lines:,} lines for the {requests:,} answers wrk counted and the "
            f"first check's one (wrk leaves the answers in flight at its end uncounted).\n")


def chart(rows, folder):
    """Requests/s per server and workload, the ratio to nginx above each bar."""
    nginx = rows[0]
    count = len(WORKLOADS)
    with open(f"{folder}/requests.dat", "w") as data:
        data.write("# server " + " ".join(key for key, _, _, _ in WORKLOADS) +
                   " (req/s, then ratios)\n")
        for row in rows:
            values = [row[key]["rps"] if key in row else 0.0 for key, _, _, _ in WORKLOADS]
            bases = [nginx[key]["rps"] if key in nginx else 0.0 for key, _, _, _ in WORKLOADS]
            ratios = [value / base if base else 0.0 for value, base in zip(values, bases)]
            data.write(f'"{row["label"]}" ' + " ".join(f"{v:.0f}" for v in values) + " " +
                       " ".join(f"{r:.2f}" for r in ratios) + "\n")
    # A clustered histogram with a gap of one bar: bar i of a cluster stands at
    # (i - (count - 1) / 2) / (count + 1) from the cluster's middle.
    bars = [f'"{folder}/requests.dat" using ($2/1000):xtic(1) title "{WORKLOADS[0][1]}"']
    bars += [f'"" using (${i + 2}/1000) title "{WORKLOADS[i][1]}"' for i in range(1, count)]
    labels = [f'"" using ($0{(i - (count - 1) / 2) / (count + 1):+.4f}):(${i + 2}/1000):'
              f'(sprintf("%.2f×", ${i + 2 + count})) with labels offset 0,0.7 font ",8" notitle'
              for i in range(count)]
    script = f"""\
set encoding utf8
set terminal pngcairo size 1500,650 font "DejaVu Sans,10"
set output "{folder}/requests.png"
set title "Requests per second on 127.0.0.1, wrk -t2, 2 cores (ratio to nginx above each bar)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set ylabel "thousand requests/s"
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set grid ytics
set key top right noenhanced
set xtics noenhanced rotate by -20 left font ",9"
set bmargin 9
set rmargin 14
plot {", ".join(bars + labels)}
"""
    with open(f"{folder}/requests.gp", "w") as out:
        out.write(script)
    subprocess.run(["gnuplot", f"{folder}/requests.gp"], check=True, timeout=60)
    return f"{folder}/requests.png"


def raise_descriptor_limit(wanted):
    """As many descriptors as the hard limit allows, more when the process may
    raise it; the servers started from here inherit it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, wanted), max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def package_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True)
    return done.stdout.split("-")[0].split("+")[0] if done.returncode == 0 else None


def main():
    seconds = int(sys.argv[1])
    folder, kiv, bare = (os.path.abspath(arg) for arg in sys.argv[2:5])
    peers = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else os.path.dirname(bare)
    os.makedirs(folder, exist_ok=True)
    # The parked connections need as many descriptors here and in the server,
    # and a few hundred for everything else.
    descriptors = raise_descriptor_limit(PARKED + 1000)

    def kiv_with(*options):
        return lambda: start_printing_port([kiv, "--headless", "--port", "0", *options])

    def peer(program):
        path = f"{peers}/{program}"
        return (lambda: start_printing_port([path, "0"])) if os.access(path, os.X_OK) else None

    # Appended to by every instance of its row; its lines are counted at the end.
    access_log = f"{folder}/access.log"
    if os.path.exists(access_log):
        os.remove(access_log)
    logging_label = "kiv-server --keep-alive --access-log FILE"
    h2o = package_version("h2o")
    httplib = package_version("libcpp-httplib-dev")
    servers = [("nginx, 2 workers", lambda: start_nginx(f"{folder}/nginx")),
               (f"h2o {h2o or ''}, 2 threads, file.dir",
                (lambda: start_h2o(f"{folder}/h2o")) if h2o else None),
               ("POCO HTTPServer, pool of 64", peer("kiv-poco-hello-server")),
               (f"cpp-httplib {httplib}, pool of 64, TCP_NODELAY", peer("kiv-httplib-hello-server")),
               ("bare thread per connection", lambda: start_printing_port([bare, "0"])),
               ("kiv-server", kiv_with()),
               ("kiv-server --keep-alive", kiv_with("--keep-alive")),
               (logging_label, kiv_with("--keep-alive", "--access-log", access_log)),
               ("kiv-server --keep-alive --workers 0",
                kiv_with("--keep-alive", "--workers", "0")),
               ("kiv-server --thread-pool 32", kiv_with("--thread-pool", "32"))]
    missing = [label for label, start in servers if start is None]
    servers = [(label, start) for label, start in servers if start is not None]
    # Parked connections wait far longer than kiv-server's default idle time limit.
    engines = [("nginx, 2 workers",
                lambda: start_nginx(f"{folder}/nginx", connections=PARKED + 500)),
               ("kiv-server --keep-alive", kiv_with("--keep-alive", "--idle-timeout", "120")),
               ("kiv-server --keep-alive --workers 0",
                kiv_with("--keep-alive", "--workers", "0", "--idle-timeout", "120"))]

    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    load = os.getloadavg()
    print(f"==> {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {os.uname().release}, "
          f"{nginx_version}, {descriptors} descriptors, load {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}", flush=True)
    if missing:
        print(f"==> left out, not built or not installed: {', '.join(missing)}", flush=True)
    rows = []
    for label, start in servers:
        print(f"==> {label}", flush=True)
        rows.append(measure(label, start, seconds))

    failed = any(row.get("failed") for row in rows)
    parked_found, switches_found = [], []
    for label, start in engines:
        print(f"==> {label}: {PARKED:,} waiting connections", flush=True)
        try:
            result = parked(start)
            print(f"    {result['threads']} threads, {result['rss_per_connection']:.2f} KiB each, "
                  f"{result['second']:,} of {result['opened']:,} answered again", flush=True)
        except FAILURES as failure:
            print(f"    FAILED: {failure}", flush=True)
            result, failed = None, True
        parked_found.append((label, result))
        print(f"==> {label}: context switches", flush=True)
        try:
            result = switches(start, seconds)
        except FAILURES as failure:
            print(f"    FAILED: {failure}", flush=True)
            result, failed = None, True
        switches_found.append((label, result))
    load = os.getloadavg()
    print(f"==> load after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}\n")

    text = (tables(rows, seconds) + log_note(rows, logging_label, access_log) +
            parked_table(parked_found) + switches_table(switches_found, seconds))
    print(text)
    with open(f"{folder}/results.md", "w") as out:
        out.write(text)
    print(f"==> tables in {folder}/results.md, chart in {chart(rows, folder)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
