#!/usr/bin/env python3
"""What each HTTP/2 attack costs a running kiv-server, measured from outside on
127.0.0.1 over prior knowledge (h2c), one row per attack:

- none: the normal client alone, the reference for the rows below;
- Rapid Reset: 10,000 HEADERS + RST_STREAM pairs on one connection, as fast as
  it takes them;
- CONTINUATION flood: HEADERS without END_HEADERS, then CONTINUATION frames
  without end;
- SETTINGS flood and PING flood: 100,000 frames, none of the answers read while
  they go;
- HPACK table size: a header block that sets the dynamic table to 1 MiB, past
  the 4 KiB the server allows;
- HPACK bomb: a 4,000-byte field put in the table once, then header blocks of
  one-byte references to it (each block about 500 MB once decoded), 1,000
  streams or until the row's time is up;
- 1,000 streams opened at once (POST heads whose bodies never come);
- stalled reader: 100 streams ask for a 64 MiB file and the window is never
  opened (the server runs with --send-timeout 5, so that its resets fall within
  the row).

Every attacker is a client as any other at first (preface, settings, the
server's settings acknowledged), then speaks raw frames: h2 refuses to send
most of these. Meanwhile a normal client (Python's h2, a process of its own)
asks for "/" every 100 ms on a connection of its own. Per row: what the server
answered and how long after the attack began it first did (for the floods,
which read nothing while they send, the end of the connection counts), the
bytes each side sent, the server's CPU time (its threads' run time, until it
is done with what the attack left it), its RSS before and at most (sampled
every 20 ms), the normal client's answer times (its connection made before),
and whether a fresh connection asking for "/" right after is answered "Hello
Kiv!", and how fast. Every attack ends within ATTACK_SECONDS.

Prints a Markdown table and writes it to OUTPUT_FILE.

Usage: h2_attacks.py PID PORT OUTPUT_FILE
(PID: the kiv-server serving, with --root, a folder whose index.html is
"Hello Kiv!" and which holds big.bin.)
"""

import collections
import itertools
import multiprocessing
import os
import re
import select
import socket
import statistics
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack

HOST = "127.0.0.1"
GREETING = b"Hello Kiv!"
ATTACK_SECONDS = 10.0
# How long most attackers go on reading once they have sent all they had.
GRACE = 1.0
NORMAL_INTERVAL = 0.1
SAMPLE_INTERVAL = 0.02

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 1, 3, 4, 6, 7, 9
END_STREAM = ACK = 0x1
END_HEADERS, PADDED, PRIORITY = 0x4, 0x8, 0x20
ERRORS = ("NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR",
          "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL",
          "COMPRESSION_ERROR", "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY",
          "HTTP_1_1_REQUIRED")
CANCEL = 8
MAX_FRAME = 16384  # the frame size every peer takes before its settings say more


def frame(kind, flags, stream, payload=b""):
    head = len(payload).to_bytes(3, "big") + bytes((kind, flags)) + stream.to_bytes(4, "big")
    return head + payload


def request(path="/", method="GET"):
    return [(":method", method), (":scheme", "http"), (":path", path), (":authority", HOST)]


def request_block(path="/", method="GET"):
    # Neither refers to the server's dynamic table nor adds to it: sent again
    # and again, each copy means the same whatever the table holds.
    fields = request(path, method)
    return hpack.Encoder().encode(fields[:-1] + [hpack.NeverIndexedHeaderTuple(*fields[-1])])


def pieces(frames, size=1 << 16):
    """Frames joined into pieces of about SIZE bytes, made as they are sent."""
    piece, length = [], 0
    for one in frames:
        piece.append(one)
        length += len(one)
        if length >= size:
            yield b"".join(piece)
            piece, length = [], 0
    if piece:
        yield b"".join(piece)


def error_name(payload):
    code = int.from_bytes(payload[:4], "big")
    return ERRORS[code] if code < len(ERRORS) else hex(code)


class Wire:
    """One attacker's connection: bytes go out as the socket takes them, and the
    server's frames are read and noted with the time they were read."""

    def __init__(self, port, until):
        self.sock = socket.create_connection((HOST, port), timeout=5)
        # Each frame goes when sent, not held back for the last one's ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.sent = self.received = 0
        self.inbox = bytearray()
        self.block = b""  # the pieces of a header block until END_HEADERS
        self.decoder = hpack.Decoder()
        self.goaway = None
        self.resets = collections.Counter()
        self.statuses = collections.Counter()
        self.acks = collections.Counter()
        self.settings_seen = False
        self.first_reaction = None
        self.ended = None  # when the server ended the connection (a send failed, or its close read)
        self.eof = False  # all it sent has been read
        self.started = time.monotonic()
        self.pump([PREFACE + frame(SETTINGS, 0, 0)], until)
        # Each side has the other's settings before the attack: what the
        # server counts from then on is in force.
        self.listen(min(until, time.monotonic() + 2),
                    lambda: self.settings_seen and self.acks[SETTINGS])
        self.pump([frame(SETTINGS, ACK, 0)], until)
        self.acks.clear()
        self.started = time.monotonic()

    def now(self):
        return time.monotonic() - self.started

    def pump(self, chunks, until, reading=True):
        """Sends the chunks (reading what comes meanwhile, unless told not to)
        until all went, the server ended the connection or UNTIL passed."""
        for chunk in chunks:
            view = memoryview(chunk)
            while view:
                if self.ended is not None or self.eof or time.monotonic() >= until:
                    return
                readable, writable, _ = select.select([self.sock] if reading else [], [self.sock],
                                                      [], 0.05)
                if readable:
                    self.read()
                if writable and not self.eof:
                    try:
                        sent = self.sock.send(view)
                    except BlockingIOError:
                        continue
                    except OSError:
                        # What the server sent before its end is read all the same.
                        self.ended = self.now()
                        return
                    self.sent += sent
                    view = view[sent:]

    def listen(self, until, done=lambda: False):
        while not self.eof and not done() and time.monotonic() < until:
            if select.select([self.sock], [], [], 0.05)[0]:
                self.read()

    def read(self):
        while not self.eof:
            try:
                data = self.sock.recv(1 << 16)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self.eof = True
                if self.ended is None:
                    self.ended = self.now()
                return
            self.received += len(data)
            self.inbox += data
            self.take_frames()

    def take_frames(self):
        at = 0
        while len(self.inbox) - at >= 9:
            length = int.from_bytes(self.inbox[at:at + 3], "big")
            if len(self.inbox) - at < 9 + length:
                break
            kind, flags = self.inbox[at + 3], self.inbox[at + 4]
            self.note(kind, flags, bytes(self.inbox[at + 9:at + 9 + length]))
            at += 9 + length
        del self.inbox[:at]

    def note(self, kind, flags, payload):
        if kind == GOAWAY:
            self.goaway = error_name(payload[4:8])
            self.react()
        elif kind == RST_STREAM:
            self.resets[error_name(payload)] += 1
            self.react()
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                if flags & PADDED:
                    payload = payload[1:len(payload) - payload[0]]
                if flags & PRIORITY:
                    payload = payload[5:]
            self.block += payload
            if flags & END_HEADERS:
                status = dict(self.decoder.decode(self.block)).get(":status", "?")
                self.block = b""
                self.statuses[status] += 1
                if not status.startswith(("1", "2", "3")):
                    self.react()
        elif kind in (SETTINGS, PING) and flags & ACK:
            self.acks[kind] += 1
        elif kind == SETTINGS:
            self.settings_seen = True

    def react(self):
        if self.first_reaction is None:
            self.first_reaction = self.now()

    def answer(self):
        parts = [f"GOAWAY {self.goaway}"] if self.goaway else []
        parts += [f"RST_STREAM {code} ×{count:,}" for code, count in self.resets.items()]
        parts += [f"{status} ×{count:,}" for status, count in sorted(self.statuses.items())]
        names = {SETTINGS: "SETTINGS", PING: "PING"}
        parts += [f"{count:,} {names[kind]} ACKs" for kind, count in self.acks.items()]
        parts.append("closed" if self.ended is not None else "left open")
        return ", ".join(parts)

    def reaction_ms(self):
        seen = [at for at in (self.first_reaction, self.ended) if at is not None]
        return min(seen) * 1000 if seen else None

    def close(self):
        self.sock.close()


# The attacks: each makes the bytes its connection sends once it is set up.

def rapid_reset():
    block = request_block()
    pairs = (frame(HEADERS, END_STREAM | END_HEADERS, stream, block) +
             frame(RST_STREAM, 0, stream, CANCEL.to_bytes(4, "big"))
             for stream in range(1, 20000, 2))
    return pieces(pairs)


def continuation_flood():
    # Each piece a whole field, so that the block stays one the decoder could read.
    fill = frame(CONTINUATION, 0, 1, hpack.Encoder().encode([("x-fill", "a" * 1000)]))
    head = frame(HEADERS, END_STREAM, 1, request_block())
    return pieces(itertools.chain([head], itertools.repeat(fill)))


def flood(one):
    return lambda: pieces(itertools.repeat(one, 100000))


def table_size():
    encoder = hpack.Encoder()
    encoder.header_table_size = 1 << 20
    return [frame(HEADERS, END_STREAM | END_HEADERS, 1, encoder.encode(request()))]


def hpack_bomb():
    # The field the first block adds to the dynamic table becomes its entry 62
    # (0xBE), which no later block moves: they add nothing.
    start = request_block()
    field = hpack.Encoder().encode([("x-bomb", "a" * 4000)], huffman=False)
    references = b"\xbe" * MAX_FRAME

    def block(stream, first):
        # Seven CONTINUATION frames: one short of the most the server takes.
        head = (start + field if first else start) + references
        frames = [frame(HEADERS, END_STREAM, stream, head[:MAX_FRAME])]
        frames += [frame(CONTINUATION, 0, stream, references) for _ in range(6)]
        frames.append(frame(CONTINUATION, END_HEADERS, stream, references))
        return b"".join(frames)

    return (block(stream, stream == 1) for stream in range(1, 2000, 2))


def many_streams():
    block = request_block(method="POST")
    return pieces(frame(HEADERS, END_HEADERS, stream, block) for stream in range(1, 2000, 2))


def stalled_reader():
    block = request_block("/big.bin")
    return [b"".join(frame(HEADERS, END_STREAM | END_HEADERS, stream, block)
                     for stream in range(1, 200, 2))]


# (name, its bytes, whether it reads while it sends, how long it goes on
# reading after); the first row attacks nothing for 3 s.
ATTACKS = (
    ("none (the normal client alone, 3 s)", None, True, 3),
    ("Rapid Reset: 10,000 HEADERS + RST_STREAM", rapid_reset, True, GRACE),
    ("CONTINUATION flood", continuation_flood, True, GRACE),
    ("SETTINGS flood: 100,000, unread", flood(frame(SETTINGS, 0, 0)), False, GRACE),
    ("PING flood: 100,000, unread", flood(frame(PING, 0, 0, bytes(8))), False, GRACE),
    ("HPACK table size 1 MiB (4 KiB allowed)", table_size, True, GRACE),
    ("HPACK bomb: 500 MB header lists", hpack_bomb, True, GRACE),
    ("1,000 streams at once (100 allowed)", many_streams, True, 2),
    ("stalled reader: 100 streams of 64 MiB, window shut", stalled_reader, True, 8),
)


def attack(port, chunks, reading, hold):
    """Runs one attack on a connection of its own; hands back the connection,
    or None for the row without one."""
    if chunks is None:
        time.sleep(hold)
        return None
    until = time.monotonic() + ATTACK_SECONDS
    wire = Wire(port, until)
    wire.pump(chunks(), until, reading)
    wire.listen(min(until, time.monotonic() + hold))
    wire.close()
    return wire


class Client:
    """A normal client (Python's h2): one connection, one GET at a time."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())

    def get(self, path="/"):
        stream = self.h2.get_next_available_stream_id()
        self.h2.send_headers(stream, request(path), end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        body = b""
        while True:
            data = self.sock.recv(1 << 16)
            if not data:
                raise ConnectionError("closed")
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    body += event.data
                    self.h2.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    self.sock.sendall(self.h2.data_to_send())
                    return body
                elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    raise ConnectionError(type(event).__name__)
            self.sock.sendall(self.h2.data_to_send())

    def close(self):
        self.sock.close()


CLIENT_FAILURES = (OSError, ConnectionError, h2.exceptions.H2Error)


def normal_client(port, stop, results):
    """Says "ready" once its connection has had a first answer, then asks for
    "/" every NORMAL_INTERVAL until STOP, and sends back the answer times (ms)
    and how many got no greeting within 2 s. A connection made again after a
    failure is not timed."""
    client = Client(port, timeout=2)
    client.get()
    results.send("ready")
    times, missed = [], 0
    while not stop.wait(NORMAL_INTERVAL):
        try:
            client = client or Client(port, timeout=2)
            started = time.monotonic()
            if client.get() != GREETING:
                raise ConnectionError("not the greeting")
            times.append((time.monotonic() - started) * 1000)
        except CLIENT_FAILURES:
            missed += 1
            if client:
                client.close()
            client = None
    results.send((times, missed))


def cpu_ms(pid):
    """The CPU time of the server's threads, from the scheduler's count in
    nanoseconds: utime and stime come in clock ticks (10 ms), more than most
    attacks cost. A thread that ends is not counted: the event workers live as
    long as the program."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass
    return total / 1e6


def settled_cpu_ms(pid):
    """The server's CPU time once it is done with what the attack left it (the
    bytes it had read, the streams to let go): when 100 ms add less than 2 ms,
    what the normal client's requests cost; 5 s at most."""
    last = cpu_ms(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = cpu_ms(pid)
        if now - last < 2:
            return now
        last = now
    return last


def rss_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.MULTILINE).group(1))


class Sampler:
    """The server's highest RSS (KiB) while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(SAMPLE_INTERVAL):
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def after(port):
    """A fresh connection's "/": whether it is the greeting, and how fast."""
    started = time.monotonic()
    try:
        client = Client(port)
        try:
            body = client.get()
        finally:
            client.close()
    except CLIENT_FAILURES as error:
        return f"no: {str(error) or type(error).__name__}"
    took = (time.monotonic() - started) * 1000
    return f"{'Hello Kiv!' if body == GREETING else repr(body[:20])} in {took:.1f} ms"


def size_text(count):
    if count < 1024:
        return f"{count} B"
    if count < 1 << 20:
        return f"{count / 1024:.1f} KiB"
    return f"{count / (1 << 20):.1f} MiB"


def latency_text(times, missed):
    if not times:
        return f"none answered, {missed} missed"
    text = f"{statistics.median(times):.1f} / {max(times):.1f} ms ({len(times)})"
    return text + (f", {missed} missed" if missed else "")


def measure(pid, port, row):
    # The normal client in an interpreter of its own: a forked one would leave
    # this process its pages to copy, milliseconds on each of its timings.
    spawned = multiprocessing.get_context("spawn")
    stop = spawned.Event()
    results, sender = spawned.Pipe(duplex=False)
    normal = spawned.Process(target=normal_client, args=(port, stop, sender))
    normal.start()
    sampler = wire = None
    try:
        if results.poll(10):
            results.recv()
        cpu_before, rss_before = cpu_ms(pid), rss_kib(pid)
        sampler = Sampler(pid)
        wire = attack(port, *row)
        cpu = settled_cpu_ms(pid) - cpu_before
        peak = sampler.stop()
        then = after(port)
    finally:
        if sampler:
            sampler.stop()
        stop.set()
        times, missed = results.recv() if results.poll(5) else ([], 0)
        normal.join(5)
        if normal.is_alive():
            normal.kill()
    reaction = wire.reaction_ms() if wire else None
    return [wire.answer() if wire else "-",
            f"{reaction:.1f} ms" if reaction is not None else "-",
            size_text(wire.sent) if wire else "-",
            size_text(wire.received) if wire else "-",
            f"{cpu:.1f} ms",
            f"{rss_before / 1024:.1f} → {peak / 1024:.1f} MiB",
            latency_text(times, missed),
            then]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    pid, port, output = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    lines = [f"kiv-server on {HOST}, HTTP/2 prior knowledge; each attack on a connection of its "
             f"own, {ATTACK_SECONDS:.0f} s at most; {os.cpu_count()} cores shared by the server "
             "and the clients",
             "",
             "| attack | server's answer | first after | attacker sent | server sent | server CPU "
             "| server RSS before → peak | normal client p50 / max (answers) | then \"/\" |",
             "|---|---|---|---|---|---|---|---|---|"]
    print("\n".join(lines), flush=True)
    failed = False
    for name, *row in ATTACKS:
        try:
            cells = measure(pid, port, row)
        except OSError as error:
            # The server gone (its /proc entry with it), or no connection at all.
            cells = [f"failed: {error}"] + ["-"] * 7
            failed = True
        lines.append("| " + " | ".join([name] + cells) + " |")
        print(lines[-1], flush=True)
        if failed:
            break
    with open(output, "w") as out:
        out.write("\n".join(lines) + "\n")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
