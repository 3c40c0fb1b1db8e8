"""Python's http.client against a running kiv-server: 100 GETs over one
HTTPConnection. Prints how many were answered right and how many TCP
connections they took; exits 1 when any answer was wrong.

Usage: python_client.py PORT EXPECT_PERSISTENT(0|1)
"""
import http.client
import sys


def main() -> int:
    port = int(sys.argv[1])
    persistent = sys.argv[2] == "1"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    sockets = set()
    good = 0
    for i in range(100):
        conn.request("GET", "/" if i % 10 else "/time")
        response = conn.getresponse()
        body = response.read()
        # http.client reconnects by itself after a "Connection: close".
        sockets.add(id(conn.sock) if conn.sock else ("closed", i))
        expected = b"Time Is: " if i % 10 == 0 else b"Hello Kiv!"
        if response.status == 200 and body.startswith(expected):
            good += 1
    conn.close()
    connections = len(sockets)
    print(f"{good}/100 answered, {connections} connection(s)")
    if good != 100:
        return 1
    if persistent and connections != 1:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
