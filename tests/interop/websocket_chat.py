"""Two tabs of headless Chromium in examples/chat's room: each types a line
into the page, and each page must show both lines (what the browser's own
WebSocket received). Chromium is driven over its DevTools protocol, itself a
WebSocket, with Python's websockets. Prints one line, PASS or FAIL, and leaves
a screenshot of each tab in OUTDIR.
Usage: websocket_chat.py PORT OUTDIR"""
import base64
import json
import os
import sys

from devtools import open_tab, run_with_browser

PORT, OUT = sys.argv[1], sys.argv[2]
PAGE = "http://127.0.0.1:%s/" % PORT


async def main(debug_port):
    tabs = [await open_tab(debug_port, PAGE) for _ in range(2)]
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


ok, detail = run_with_browser(main)
print("%s Chromium chat, two tabs: %s" % ("PASS" if ok else "FAIL", detail))
sys.exit(0 if ok else 1)
