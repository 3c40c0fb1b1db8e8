"""Headless Chromium driven over its DevTools protocol (itself a WebSocket, with
Python's websockets): the browser with a fresh profile, and tabs on pages in it,
in which expressions are evaluated. Used by the interop scripts that need a
browser's own WebSocket, EventSource or fetch."""
import asyncio
import json
import os
import subprocess
import tempfile
import time
import urllib.request

import websockets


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
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=True)
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if await self.evaluate(expression):
                return True
            await asyncio.sleep(0.1)
        return False


async def open_tab(debug_port, url):
    request = urllib.request.Request("http://127.0.0.1:%s/json/new?%s" % (debug_port, url),
                                     method="PUT")
    target = json.load(urllib.request.urlopen(request, timeout=10))
    connection = await websockets.connect(target["webSocketDebuggerUrl"], max_size=None)
    return Tab(connection)


def run_with_browser(main, seconds=60):
    """Starts the browser, runs main(debug_port) (a coroutine answering
    (ok, detail)) within SECONDS, and stops the browser; a failure on the way is
    a failed check with its text."""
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
        return asyncio.run(asyncio.wait_for(main(debug_port), seconds))
    except Exception as error:  # a failed check, whatever went wrong on the way
        return False, "%s: %s" % (type(error).__name__, error)
    finally:
        browser.terminate()
        browser.wait(10)
