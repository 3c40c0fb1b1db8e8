"""Headless Chromium on answers that flow. "events": examples/sse_clock's page,
whose EventSource must show two ticks one after the other. "fetch": a page on
kiv-server --root whose fetch of page.html must come back decoded (3000 lines),
with the coding Chromium was sent. Prints one line, PASS or FAIL.
Usage: flow_chromium.py events|fetch PORT"""
import sys

from devtools import open_tab, run_with_browser

MODE, PORT = sys.argv[1], sys.argv[2]
BASE = "http://127.0.0.1:%s/" % PORT
SHOWN = "document.getElementById('id').textContent"


async def events(debug_port):
    tab = await open_tab(debug_port, BASE)
    if not await tab.wait_for("/^[0-9]+$/.test(%s)" % SHOWN):
        return False, "no tick shown"
    first = int(await tab.evaluate(SHOWN))
    if not await tab.wait_for("Number(%s) > %d" % (SHOWN, first), 5):
        return False, "tick %d shown, no later one" % first
    return True, "ticks %d and %s shown, time %s" % (
        first, await tab.evaluate(SHOWN),
        await tab.evaluate("document.getElementById('time').textContent"))


async def fetch(debug_port):
    tab = await open_tab(debug_port, BASE)
    # Not about:blank, which is complete before the page's navigation commits.
    if not await tab.wait_for("location.protocol == 'http:' && document.readyState == 'complete'"):
        return False, "the page did not load"
    answer = await tab.evaluate(
        "fetch('page.html').then(async (r) => r.headers.get('content-encoding') + ' ' +"
        " (await r.text()).split('\\n').filter((l) => l.startsWith('<p>')).length)")
    coding, lines = (answer if isinstance(answer, str) else "? 0").split()
    return lines == "3000", "Content-Encoding %s, %s lines decoded" % (coding, lines)


ok, detail = run_with_browser(events if MODE == "events" else fetch)
print("%s %s" % ("PASS" if ok else "FAIL", detail))
sys.exit(0 if ok else 1)
