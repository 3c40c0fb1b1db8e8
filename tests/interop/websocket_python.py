"""Python's websockets client against examples/websocket_echo: one line per
check, "PASS name: detail" or "FAIL name: detail"; exits 1 when any fails.
Usage: websocket_python.py PORT"""
import asyncio
import sys

import websockets

URL = "ws://127.0.0.1:%s/echo" % sys.argv[1]
results = []


def record(name, ok, detail):
    results.append(ok)
    print("%s %s: %s" % ("PASS" if ok else "FAIL", name, detail))


async def check(name, body):
    try:
        ok, detail = await asyncio.wait_for(body(), 20)
    except Exception as error:  # a failed check, whatever the library raised
        ok, detail = False, "%s: %s" % (type(error).__name__, error)
    record(name, ok, detail)


async def text():
    async with websockets.connect(URL, compression=None) as ws:
        await ws.send("Hello, κόσμε")
        answer = await ws.recv()
        return answer == "Hello, κόσμε", repr(answer)


async def binary():
    async with websockets.connect(URL, compression=None) as ws:
        data = bytes(range(256))
        await ws.send(data)
        answer = await ws.recv()
        return answer == data, "%d bytes, type %s" % (len(answer), type(answer).__name__)


async def one_mib():
    async with websockets.connect(URL, compression=None, max_size=None) as ws:
        data = bytes(i % 251 for i in range(1 << 20))
        await ws.send(data)
        answer = await ws.recv()
        return answer == data, "%d bytes back" % len(answer)


async def fragmented():
    async with websockets.connect(URL, compression=None) as ws:
        await ws.send(iter(["frag", "men", "ted"]))
        answer = await ws.recv()
        return answer == "fragmented", repr(answer)


async def compressed():
    async with websockets.connect(URL) as ws:  # offers permessage-deflate
        text = "compress me " * 1000
        await ws.send(text)
        answer = await ws.recv()
        agreed = [extension.name for extension in ws.extensions]
        return answer == text and agreed == ["permessage-deflate"], "extensions %s, %d chars" % (
            agreed, len(answer))


async def ping():
    async with websockets.connect(URL) as ws:
        waiter = await ws.ping(b"are you there")
        latency = await waiter
        return True, "pong after %.1f ms" % (1000 * latency if latency else 0)


async def close_code():
    ws = await websockets.connect(URL)
    await ws.close(code=4000, reason="done here")
    return ws.close_code == 4000, "server answered %s" % ws.close_code


async def too_big():
    async with websockets.connect(URL, compression=None, max_size=None) as ws:
        await ws.send(b"x" * (16 * 1024 * 1024 + 1))
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass
        return ws.close_code == 1009, "16 MiB + 1 byte: close %s" % ws.close_code


async def main():
    for name, body in [("text", text), ("binary", binary), ("1 MiB binary", one_mib),
                       ("fragmented text", fragmented), ("compressed text", compressed),
                       ("ping", ping), ("close code 4000", close_code),
                       ("message over the limit", too_big)]:
        await check(name, body)


asyncio.run(main())
sys.exit(0 if all(results) else 1)
