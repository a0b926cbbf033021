"""An image host on 127.0.0.1 that speaks the program's HTTP API, as a user's
own host would: POST /v1/upload stores a PNG, GET /v1/images lists what is
stored, DELETE /v1/images/<key> removes one image.

It records every request as it arrived on the wire (method, target, HTTP
version, header names as sent and in order, body bytes), and can hold
chosen requests unanswered to show what the program does meanwhile."""
import datetime
import http.server
import json
import struct
import threading
import urllib.parse
import uuid
from dataclasses import dataclass

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # (name, value) pairs exactly as sent
    body: bytes

    def header(self, name: str):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        assert len(values) <= 1, f"header {name} sent {len(values)} times"
        return values[0] if values else None


def png_size(data: bytes):
    """Width and height from the IHDR chunk, or None for anything not a PNG."""
    if len(data) < 24 or not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class ImageHost:
    """Serves until close(). `token`, when set, is the only bearer accepted.
    `key_pattern` names stored images ({n} counts uploads from 1)."""

    def __init__(self, token=None, key_pattern="shot-{n}.png", cursor=None):
        self.token = token
        self.key_pattern = key_pattern
        self.cursor = cursor
        # Unique per host, so that a link left over from another test never matches.
        self.public_base = f"https://img.test/{uuid.uuid4().hex[:12]}"
        self.requests = []
        self.items = {}  # key -> ImageItem as the host lists it, in upload order
        self.blobs = {}  # key -> stored PNG bytes
        self._uploads = 0
        self._changed = threading.Condition()
        self._holds = []  # [method, path, remaining count]
        self._held = []  # one Event per held request; set to answer it
        self._closing = threading.Event()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                host._serve(self)

            do_GET = do_POST = do_DELETE = do_PUT = _serve

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def close(self):
        self._closing.set()
        with self._changed:
            for event in self._held:
                event.set()
            self._changed.notify_all()
        self._server.shutdown()
        self._server.server_close()

    # --- holding requests -----------------------------------------------------

    def hold(self, method: str, path: str, count: int = 1 << 30):
        """The next `count` requests of this method and path (after the body has
        arrived) get no answer until release_held() or close()."""
        with self._changed:
            self._holds.append([method, path, count])

    def held(self) -> int:
        with self._changed:
            return sum(1 for event in self._held if not event.is_set())

    def wait_held(self, count: int, timeout: float = 20) -> bool:
        with self._changed:
            return self._changed.wait_for(
                lambda: sum(1 for e in self._held if not e.is_set()) >= count, timeout)

    def release_held(self):
        """Answers every held request normally."""
        with self._changed:
            self._holds.clear()
            for event in self._held:
                event.set()

    def uploads(self):
        """The upload requests among all those received (the main window also lists images on its own)."""
        with self._changed:
            return [r for r in self.requests if r.method == "POST" and r.target == "/v1/upload"]

    def wait_requests(self, count: int, timeout: float = 20) -> bool:
        with self._changed:
            return self._changed.wait_for(lambda: len(self.requests) >= count, timeout)

    # --- the API ------------------------------------------------------------------

    def _serve(self, h):
        length = h.headers.get("Content-Length")
        body = h.rfile.read(int(length)) if length is not None else b""
        request = Request(h.command, h.path, h.request_version, list(h.headers.items()), body)
        path = urllib.parse.urlsplit(h.path).path
        with self._changed:
            self.requests.append(request)
            release = None
            for rule in self._holds:
                if rule[0] == h.command and rule[1] == path and rule[2] > 0:
                    rule[2] -= 1
                    release = threading.Event()
                    self._held.append(release)
                    break
            self._changed.notify_all()
        if release is not None:
            release.wait()
            if self._closing.is_set():
                # Never answered: the connection just ends with the test.
                h.close_connection = True
                return
        status, payload, content_type = self._answer(request, path)
        h.send_response(status)
        if content_type:
            h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(payload)))
        h.end_headers()
        h.wfile.write(payload)

    def _answer(self, request, path):
        text = "text/plain; charset=utf-8"
        if self.token is not None and request.header("authorization") != f"Bearer {self.token}":
            return 401, b"missing or wrong bearer token", text
        if request.method == "POST" and path == "/v1/upload":
            if request.header("content-length") is None:
                return 411, b"content-length required", text
            size = png_size(request.body)
            if size is None:
                return 415, b"body is not a PNG image", text
            with self._changed:
                self._uploads += 1
                key = self.key_pattern.format(n=self._uploads)
                url = f"{self.public_base}/{urllib.parse.quote(key)}"
                self.blobs[key] = request.body
                self.items[key] = {
                    "key": key, "url": url, "width": size[0], "height": size[1],
                    "contentType": request.header("content-type"), "size": len(request.body),
                    "uploadedAt": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                }
            reply = {"key": key, "url": url, "markdown": f"![截图 {key}]({url})",
                     "width": size[0], "height": size[1], "contentType": request.header("content-type")}
            return 200, json.dumps(reply, ensure_ascii=False).encode(), "application/json"
        if request.method == "GET" and path == "/v1/images":
            with self._changed:
                listed = {"items": list(self.items.values()), "cursor": self.cursor}
            return 200, json.dumps(listed, ensure_ascii=False).encode(), "application/json"
        prefix = "/v1/images/"
        if request.method == "DELETE" and path.startswith(prefix) and "/" not in path[len(prefix):]:
            key = urllib.parse.unquote(path[len(prefix):], errors="strict")
            with self._changed:
                if key in self.items:
                    del self.items[key]
                    del self.blobs[key]
                    return 204, b"", None
            return 404, f"image {key} not found".encode(), text
        return 404, b"no such endpoint", text
