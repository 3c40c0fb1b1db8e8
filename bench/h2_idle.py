#!/usr/bin/env python3
"""Opens COUNT HTTP/2 connections to 127.0.0.1:PORT (prior knowledge: the
preface and an empty SETTINGS frame, nothing asked) and holds them, then prints
"THREADS KIB_PER_CONNECTION STILL_OPEN" of the server process PID and its
children: their threads, and their resident memory once the connections are
open, less what it was before, divided by COUNT.
Usage: h2_idle.py PORT PID COUNT"""

import os
import socket
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def tree(pid):
    """The process and its descendants."""
    found = [pid]
    for each in found:
        try:
            for task in os.listdir(f"/proc/{each}/task"):
                with open(f"/proc/{each}/task/{task}/children") as children:
                    found.extend(int(child) for child in children.read().split())
        except OSError:
            pass
    return found


def status_sum(pid, field):
    """FIELD of /proc/PID/status summed over the tree (kB for memory)."""
    total = 0
    for each in tree(pid):
        try:
            with open(f"/proc/{each}/status") as status:
                for line in status:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def settled_rss(pid, seconds=5.0):
    """The tree's RSS once it stops growing (the server takes the
    connections in as it gets to them), within SECONDS."""
    last = status_sum(pid, "VmRSS")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = status_sum(pid, "VmRSS")
        if now == last:
            break
        last = now
    return last


def still_open(connections):
    """How many the server has not closed: a read that would block."""
    count = 0
    for connection in connections:
        connection.setblocking(False)
        try:
            # The server's SETTINGS and its acknowledgement may be there: a
            # closed connection ends with an empty read once they are taken.
            while True:
                if not connection.recv(65536):
                    break
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = settled_rss(pid)
    connections = []
    try:
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=10)
            connection.sendall(PREFACE + EMPTY_SETTINGS)
            connections.append(connection)
        after = settled_rss(pid)
        threads = status_sum(pid, "Threads")
        print(threads, (after - before) / count, still_open(connections))
    finally:
        for connection in connections:
            connection.close()


if __name__ == "__main__":
    main()
