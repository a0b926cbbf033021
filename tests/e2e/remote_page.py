"""Drives the program's real pages from outside, through WebKit's remote inspector.

The program is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT (a
WebKit feature, not ours); GET / lists the pages, and each page's WebSocket
takes inspector-protocol messages wrapped in Target.sendMessageToTarget.
"""
import html
import itertools
import json
import re
import time
import urllib.request

import websocket  # Debian: python3-websocket


class Page:
    def __init__(self, port: int, socket_path: str, url: str):
        self.url = url
        self._ws = websocket.create_connection(f"ws://127.0.0.1:{port}{socket_path}", timeout=30)
        self._ids = itertools.count(1)
        self._target = None
        # A web process starting on a loaded machine can take a while to
        # announce its page; a connection given up on is closed, or the
        # inspector keeps the page as taken and never offers it again.
        deadline = time.time() + 30
        try:
            while self._target is None and time.time() < deadline:
                message = json.loads(self._ws.recv())
                if message.get("method") == "Target.targetCreated":
                    self._target = message["params"]["targetInfo"]["targetId"]
        finally:
            if self._target is None:
                self._ws.close()
        if self._target is None:
            raise RuntimeError("inspector target did not appear")

    def close(self):
        self._ws.close()

    def _call(self, method: str, params: dict) -> dict:
        inner_id = next(self._ids)
        outer_id = next(self._ids)
        inner = json.dumps({"id": inner_id, "method": method, "params": params})
        self._ws.send(json.dumps({"id": outer_id, "method": "Target.sendMessageToTarget",
                                  "params": {"targetId": self._target, "message": inner}}))
        while True:
            message = json.loads(self._ws.recv())
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") == inner_id:
                return reply

    def evaluate(self, expression: str):
        """Evaluates a JS expression and returns its JSON-able value."""
        reply = self._call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "error" in reply:
            raise RuntimeError(reply["error"])
        result = reply["result"]
        if result.get("wasThrown"):
            raise RuntimeError(result["result"].get("description", "exception"))
        return result["result"].get("value")

    def run(self, body: str, timeout: float = 30):
        """Runs body as an async function; returns its value or raises with the rejection."""
        key = f"r{next(self._ids)}"
        self.evaluate(
            "(window.__e2e = window.__e2e || {}, (async () => {" + body + "})().then("
            f"v => window.__e2e['{key}'] = {{ok: true, v: v === undefined ? null : v}},"
            f"e => window.__e2e['{key}'] = {{ok: false, v: String(e)}}), 0)")
        deadline = time.time() + timeout
        while time.time() < deadline:
            done = self.evaluate(f"window.__e2e['{key}'] || null")
            if done is not None:
                if not done["ok"]:
                    raise PageError(done["v"])
                return done["v"]
            time.sleep(0.02)
        raise TimeoutError(body)

    def wait_for(self, expression: str, timeout: float = 20):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.evaluate(expression)
            except RuntimeError:
                last = None
            if last:
                return last
            time.sleep(0.05)
        raise TimeoutError(f"{expression} stayed {last!r}")


class PageError(Exception):
    pass


def list_pages(port: int):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
        text = r.read().decode()
    urls = [html.unescape(u) for u in re.findall(r'<div class="targeturl">(.*?)</div>', text)]
    sockets = re.findall(r"(/socket/\d+/\d+/WebPage)", text)
    return list(zip(urls, sockets))
