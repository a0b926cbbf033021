"""The project's own image host, vorel-host, run for real on 127.0.0.1 with a
fresh data folder: the same binary a user would start."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import urllib.request


def store_services():
    """The module that runs real PostgreSQL and Ceph radosgw for the host's own tests."""
    folder = str(pathlib.Path(__file__).resolve().parents[2] / "host" / "tests")
    if folder not in sys.path:
        sys.path.append(folder)
    import services
    return services


def binary() -> str:
    """VOREL_HOST_BIN, else the vorel-host built beside VOREL_BIN."""
    named = os.environ.get("VOREL_HOST_BIN")
    if named:
        return named
    return str(pathlib.Path(os.environ.get("VOREL_BIN", "")).parent / "vorel-host")


class VorelHost:
    def __init__(self, folder: pathlib.Path, **settings):
        folder.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({"VOREL_HOST_DATA_DIR": str(folder / "data"), "VOREL_HOST_LISTEN": "127.0.0.1:0",
                         "VOREL_HOST_ACCESS_LOG": str(folder / "access.log")})
        self.env.update({f"VOREL_HOST_{k.upper()}": str(v) for k, v in settings.items()})
        self.access_log = folder / "access.log"
        self._stderr_path = folder / "stderr.txt"
        self._stderr = open(self._stderr_path, "w")
        self.proc = subprocess.Popen([binary(), "serve"], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        deadline = time.time() + 20
        while True:
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", self._stderr_path.read_text())
            if m:
                self.url = m.group(1)
                break
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"vorel-host did not start: {self._stderr_path.read_text()}")
            time.sleep(0.02)
        # Without a public_base_url setting, links point at the host itself.
        self.public_base = settings.get("public_base_url", self.url)

    def cli(self, *args) -> str:
        r = subprocess.run([binary(), *args], env=self.env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def create_token(self, name: str) -> str:
        return self.cli("token", "create", name).strip()

    def fetch(self, url: str):
        """Status and body of a public GET, as a browser following the link gets them."""
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stderr(self) -> str:
        return self._stderr_path.read_text()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
