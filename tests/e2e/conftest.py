import base64
"""Starts the real program inside the private desktop session and drives it
as a user would: X tools for windows and keys, the clipboard through xclip,
the pages through WebKit's remote inspector."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

import remote_page
from image_host import ImageHost

# What these tests share with the Windows build's tests under Wine.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from x_desktop import trayer, window_centre, window_geometry  # noqa: E402,F401 (trayer: a fixture for every test here)

PROGRAM = os.environ.get("VOREL_BIN", "")
# The version is set once, in the project's CMakeLists.txt.
VERSION = re.search(r"project\(vorel-uploader VERSION ([^\s)]+)",
                    (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()).group(1)
TITLE = f"Vorel Screenshot Uploader {VERSION}"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30, **kw)


def visible_windows(name: str):
    r = run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False)
    return [w for w in r.stdout.split() if w]


def clear_token():
    run("secret-tool", "clear", "service", "Vorel-screenshot", "username", "api-token", check=False)


def store_token(token: str):
    subprocess.run(["secret-tool", "store", "--label=Vorel token", "service", "Vorel-screenshot",
                    "username", "api-token"], input=token, text=True, check=True, timeout=30)


class Program:
    def __init__(self, tmp_path, extra_env=None, settings_text=None):
        self.port = free_port()
        self.config_home = tmp_path / "config"
        self.config_home.mkdir(exist_ok=True)
        if settings_text is not None:
            folder = self.config_home / "app.vorel.ScreenshotUploader"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "settings.json").write_text(settings_text)
        env = dict(os.environ)
        # Classic scrollbars: overlay ones fade in and out on their own and
        # would make screen comparisons depend on timing.
        env.update({"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.port}", "GTK_OVERLAY_SCROLLING": "0",
                    "XDG_CONFIG_HOME": str(self.config_home)})
        # The texts as first written are Chinese; tests of other languages say so.
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        env["LANG"] = "zh_CN.UTF-8"
        env.update(extra_env or {})
        self.stderr_path = tmp_path / "stderr.txt"
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=self._stderr)
        self._pages = {}
        self._connections = {}

    def stderr(self) -> str:
        self._stderr.flush()
        return self.stderr_path.read_text()

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._stderr.flush()

    def page(self, label: str, timeout=60) -> remote_page.Page:
        """The page running in the window with this label, once its bridge is up."""
        if label in self._pages:
            return self._pages[label]
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"program exited with {self.proc.returncode}: {self.stderr()}")
            try:
                listed = remote_page.list_pages(self.port)
            except OSError:
                listed = []
            for url, path in listed:
                if any(getattr(p, "socket_path", None) == path for p in self._pages.values()):
                    continue
                # Keep one connection per page for the whole run: the inspector
                # may not announce a page again to a quick reconnection.
                page = self._connections.get(path)
                try:
                    if page is None:
                        page = remote_page.Page(self.port, path, url)
                        page.socket_path = path
                        self._connections[path] = page
                    found = page.evaluate("window.__VOREL__ ? window.__VOREL__.windowLabel() : ''")
                except Exception:
                    continue
                if found:
                    self._pages[found] = page
            if label in self._pages:
                return self._pages[label]
            time.sleep(0.2)
        raise TimeoutError(f"no page for window {label}")

    def stop(self):
        for page in self._connections.values():
            try:
                page.close()
            except Exception:
                pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()


@pytest.fixture
def start(tmp_path):
    started = []

    def _start(**kw):
        program = Program(tmp_path, **kw)
        started.append(program)
        return program

    yield _start
    for program in started:
        program.stop()


@pytest.fixture
def token():
    """A bearer token of this test's own."""
    return f"tok-{uuid.uuid4().hex}"


@pytest.fixture
def hosts(token):
    """Makes loopback image hosts that take the test's token (ImageHost's options)."""
    made = []

    def _make(**kw):
        host = ImageHost(token=token, **kw)
        made.append(host)
        return host

    yield _make
    for host in made:
        host.close()


@pytest.fixture
def host(hosts):
    return hosts()


@pytest.fixture
def window_manager():
    """openbox, for the tests where minimising, focus or frames matter: they are a window manager's business."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: run("wmctrl", "-m", check=False).returncode == 0), "openbox did not start"
    yield
    wm.terminate()
    wm.wait()


@pytest.fixture(autouse=True)
def fresh_token():
    clear_token()
    yield
    clear_token()


def wait_until(predicate, timeout=20, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# True once the overlay's page has its own copy of the desktop picture on its backdrop canvas.
BACKDROP_DRAWN = ("(() => { const c = document.querySelector('canvas.capture-backdrop');"
                  " return !!c && c.width > 0 && !c.hasAttribute('data-drawing'); })()")


def backdrop_png(overlay, timeout=20) -> bytes:
    """The overlay page's own copy of the desktop picture (its backdrop canvas), as PNG bytes."""
    overlay.wait_for(BACKDROP_DRAWN, timeout=timeout)
    url = overlay.evaluate("document.querySelector('canvas.capture-backdrop').toDataURL('image/png')")
    assert url.startswith("data:image/png;base64,")
    return base64.b64decode(url.split(",", 1)[1])


def preview_against_backdrop(overlay, box):
    """The overlay's preview picture against the part box = (x, y, w, h) of its
    backdrop: [preview width, preview height, how many channel values differ]."""
    return overlay.run("""
        const load = async (src) => { const i = new Image(); i.src = src; await i.decode(); return i; };
        const bg = document.querySelector('canvas.capture-backdrop');
        const sel = await load(document.querySelector('img.preview-image').src);
        const pixels = (img, sx, sy, w, h) => {
          const c = document.createElement('canvas'); c.width = w; c.height = h;
          const g = c.getContext('2d'); g.drawImage(img, sx, sy, w, h, 0, 0, w, h);
          return g.getImageData(0, 0, w, h).data;
        };
        const [x, y, w, h] = %s;
        const a = pixels(bg, x, y, w, h), b = pixels(sel, 0, 0, w, h);
        let diff = 0; for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) diff++;
        return [sel.naturalWidth, sel.naturalHeight, diff];""" % json.dumps(list(box)))


def differing_pixels(a, b):
    """How many pixels differ between the pictures in files a and b (ImageMagick's compare)."""
    r = run("compare", "-metric", "AE", str(a), str(b), "null:", check=False)
    return int(float(r.stderr.split()[0]))


def crop(image, x, y, w, h):
    """The w x h rectangle at x, y of an RGBA image (width, height, bytes), as one."""
    width, _, data = image
    return w, h, b"".join(data[((y + j) * width + x) * 4:((y + j) * width + x + w) * 4] for j in range(h))
