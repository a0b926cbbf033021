"""Runs the real vorel-host binary on loopback with a fresh data folder."""
import http.client
import os
import pathlib
import re
import signal
import struct
import subprocess
import time
import zlib

import pytest

BIN = os.environ.get("VOREL_HOST_BIN", "")


def make_png(width: int, height: int, filler: bytes = b"\x10\x80\xf0", compress=True) -> bytes:
    """A real RGB PNG. Without compression the body grows to width*height*3."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + (filler * width)[: width * 3]
    raw = row * height
    data = zlib.compress(raw, 6 if compress else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


class Host:
    def __init__(self, data_dir: pathlib.Path, settings=None, config_text=None):
        self.data_dir = data_dir
        self.env = dict(os.environ)
        self.env.update({"VOREL_HOST_DATA_DIR": str(data_dir), "VOREL_HOST_LISTEN": "127.0.0.1:0",
                         "VOREL_HOST_ACCESS_LOG": str(data_dir.parent / f"{data_dir.name}-access.log")})
        self.env.update(settings or {})
        self.access_log = pathlib.Path(self.env["VOREL_HOST_ACCESS_LOG"])
        self.stderr_path = data_dir.parent / f"{data_dir.name}-stderr.txt"
        self.proc = None
        self.port = None

    def cli(self, *args, check=True):
        r = subprocess.run([BIN, *args], env=self.env, capture_output=True, text=True, timeout=30)
        if check:
            assert r.returncode == 0, r.stderr
        return r

    def token(self, name: str) -> str:
        return self.cli("token", "create", name).stdout.strip()

    def start(self):
        self._stderr = open(self.stderr_path, "a")
        start_at = len(self.stderr_path.read_text())
        self.proc = subprocess.Popen([BIN, "serve"], env=self.env, stdout=subprocess.DEVNULL, stderr=self._stderr)
        deadline = time.time() + 20
        while time.time() < deadline:
            text = self.stderr_path.read_text()[start_at:]
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", text)
            if m:
                self.port = int(m.group(1))
                return self
            if self.proc.poll() is not None:
                raise RuntimeError(f"vorel-host exited with {self.proc.returncode}: {text}")
            time.sleep(0.02)
        raise TimeoutError("vorel-host did not start")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def stderr(self) -> str:
        return self.stderr_path.read_text()

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            conn.close()

    def upload(self, token, png, width=None, height=None, content_type="image/png"):
        headers = {"authorization": f"Bearer {token}", "content-type": content_type}
        if width is not None:
            headers["x-image-width"] = str(width)
        if height is not None:
            headers["x-image-height"] = str(height)
        return self.request("POST", "/v1/upload", png, headers)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._stderr.close()
        return self.proc.returncode if self.proc else None


@pytest.fixture
def make_host(tmp_path):
    assert BIN and os.access(BIN, os.X_OK), "set VOREL_HOST_BIN to the vorel-host binary"
    made = []

    def _make(settings=None, name="data"):
        host = Host(tmp_path / name, settings)
        made.append(host)
        return host

    yield _make
    for host in made:
        host.stop()


@pytest.fixture
def host(make_host):
    return make_host()
