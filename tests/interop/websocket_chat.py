"""Two tabs of headless Chromium in examples/chat's room: each types a line
into the page, and each page must show both lines (what the browser's own
WebSocket received). Chromium is driven over its DevTools protocol, itself a
WebSocket, with Python's websockets. Prints one line, PASS or FAIL, and leaves
a screenshot of each tab in OUTDIR.
Usage: websocket_chat.py PORT OUTDIR"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

PORT, OUT = sys.argv[1], sys.argv[2]
PAGE = "http://127.0.0.1:%s/" % PORT


class Tab:
    def __init__(self, connection):
        self.connection = connection
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.connection.send(json.dumps({"id": self.next_id, "method": method,
                                               "params": params}))
        while True:
            answer = json.loads(await self.connection.recv())
            if answer.get("id") == self.next_id:
                return answer.get("result", {})

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if await self.evaluate(expression):
                return True
            await asyncio.sleep(0.1)
        return False


async def open_tab(debug_port):
    request = urllib.request.Request("http://127.0.0.1:%s/json/new?%s" % (debug_port, PAGE),
                                     method="PUT")
    target = json.load(urllib.request.urlopen(request, timeout=10))
    connection = await websockets.connect(target["webSocketDebuggerUrl"], max_size=None)
    return Tab(connection)


async def main(debug_port):
    tabs = [await open_tab(debug_port) for _ in range(2)]
    for tab in tabs:
        if not await tab.wait_for("document.getElementById('state').textContent == 'connected'"):
            return False, "a tab did not connect"
    lines = ["hello from tab %d" % i for i in range(2)]
    for tab, line in zip(tabs, lines):
        await tab.evaluate("document.getElementById('text').value = %s;"
                           "document.getElementById('form').requestSubmit()" % json.dumps(line))
    seen = []
    for i, tab in enumerate(tabs):
        both = " && ".join("document.getElementById('log').innerText.includes(%s)" % json.dumps(l)
                           for l in lines)
        seen.append(await tab.wait_for(both))
        shot = await tab.call("Page.captureScreenshot")
        with open(os.path.join(OUT, "chromium-chat-tab%d.png" % i), "wb") as file:
            file.write(base64.b64decode(shot["data"]))
    logs = [await tab.evaluate("document.getElementById('log').innerText") for tab in tabs]
    return all(seen), "logs: %s" % " / ".join(log.replace("\n", "; ") for log in logs)


profile = tempfile.mkdtemp()
browser = subprocess.Popen(
    ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
     "--disable-background-networking", "--disable-component-update", "--disable-sync",
     "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=640,360",
     "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    active = os.path.join(profile, "DevToolsActivePort")
    for _ in range(300):
        if os.path.exists(active) and open(active).read().strip():
            break
        time.sleep(0.1)
    debug_port = open(active).read().split()[0]
    ok, detail = asyncio.run(asyncio.wait_for(main(debug_port), 60))
except Exception as error:  # a failed check, whatever went wrong on the way
    ok, detail = False, "%s: %s" % (type(error).__name__, error)
finally:
    browser.terminate()
    browser.wait(10)
print("%s Chromium chat, two tabs: %s" % ("PASS" if ok else "FAIL", detail))
sys.exit(0 if ok else 1)
