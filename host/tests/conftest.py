"""Runs the real vorel-host binary on loopback with a fresh data folder."""
import http.client
import os
import pathlib
import re
import signal
import sqlite3
import struct
import sys
import subprocess
import time
import zlib

import pytest

import services

BIN = os.environ.get("VOREL_HOST_BIN", "")
STORAGES = ["embedded", "scale-out"]


def make_png(width: int, height: int, filler: bytes = b"\x10\x80\xf0", compress=True) -> bytes:
    """A real RGB PNG. Without compression the body grows to width*height*3."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + (filler * width)[: width * 3]
    raw = row * height
    data = zlib.compress(raw, 6 if compress else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


class ScaleOutPlace:
    """One schema and one bucket on the shared servers: what the hosts of one test share."""

    def __init__(self, running: services.Services):
        self.services = running
        self.values = running.new_place()
        self.schema = self.bucket = self.values["s3_bucket"]

    def settings(self) -> dict:
        return {f"VOREL_HOST_{k.upper()}": v for k, v in self.values.items()}

    def stored(self):
        records = {key: (int(size), sha) for key, size, sha in
                   self.services.postgres.sql(f"SELECT key, size, sha256 FROM {self.schema}.images")}
        objects = {name[len("images/"):].rsplit(".", 1)[0]: data
                   for name, data in self.services.s3.objects(self.bucket).items()}
        return records, objects


class Host:
    def __init__(self, data_dir: pathlib.Path, settings=None, place: ScaleOutPlace = None):
        self.data_dir = data_dir
        self.place = place
        self.env = dict(os.environ)
        self.env.update({"VOREL_HOST_DATA_DIR": str(data_dir), "VOREL_HOST_LISTEN": "127.0.0.1:0",
                         "VOREL_HOST_ACCESS_LOG": str(data_dir.parent / f"{data_dir.name}-access.log")})
        if place:
            self.env.update(place.settings())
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

    def stored(self):
        """(records: key -> (size, sha256), stored images: key -> bytes), read from the storage itself."""
        if self.place:
            return self.place.stored()
        db = sqlite3.connect(f"file:{self.data_dir / 'vorel-host.sqlite3'}?mode=ro", uri=True)
        try:
            records = {key: (size, sha) for key, size, sha in db.execute("SELECT key, size, sha256 FROM images")}
        finally:
            db.close()
        files = {p.stem: p.read_bytes() for p in (self.data_dir / "images").rglob("*") if p.is_file()}
        return records, files

    def leftovers(self) -> list:
        """Anything an upload left in the local folder."""
        folder = self.data_dir / "incoming" if not self.place else self.data_dir
        return sorted(folder.iterdir()) if folder.exists() else []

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


@pytest.fixture(scope="session")
def scale_out_services():
    with services.running() as running:
        yield running
    sys.stderr.write(f"\nservice timings: {running.timings}\n")


@pytest.fixture
def storage():
    """Test modules that run under both storages parametrize this."""
    return "embedded"


@pytest.fixture
def make_host(tmp_path, storage, request):
    assert BIN and os.access(BIN, os.X_OK), "set VOREL_HOST_BIN to the vorel-host binary"
    made = []
    place = ScaleOutPlace(request.getfixturevalue("scale_out_services")) if storage == "scale-out" else None

    def _make(settings=None, name="data"):
        host = Host(tmp_path / name, settings, place)
        made.append(host)
        return host

    yield _make
    for host in made:
        host.stop()


@pytest.fixture
def host(make_host):
    return make_host()
