"""The overlay on a Wayland desktop of two monitors side by side at the same
scale: one layer surface per monitor, each showing its part of the frozen
picture, and selections made with a real pointer (a virtual pointer device,
since a headless compositor has none) on one monitor and across both. Run by
scripts/wayland-session with --output 1280x720 --output 1280x720+1280+0 (see
tests/CMakeLists.txt)."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

import pytest

from conftest import backdrop_png, run, wait_until
from on_wayland import crop, listen_for_start, main_window, output_picture, overlay_pages
from test_hosting import configured, invoke
from test_marks import host, rgba, token  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(not os.environ.get("WAYLAND_DISPLAY"), reason="runs in scripts/wayland-session")

HERE = Path(__file__).parent
OUTPUTS = {"HEADLESS-1": (0, 0, 1280, 720), "HEADLESS-2": (1280, 0, 1280, 720)}
LAYOUT = (2560, 720)


def png(width, height, pixel):
    """An RGB PNG whose pixel (x, y) is pixel(x, y)."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


@pytest.fixture(scope="module")
def patterned_desktop():
    """A background on each output where no two pixels of a row or column look alike, different
    on each output, so that a picture shifted by any amount shows it."""
    folder = Path(tempfile.mkdtemp(prefix="vorel-bg-"))
    folder.chmod(0o755)  # the compositor's wallpaper program runs as another user
    try:
        for n, (name, (_, _, w, h)) in enumerate(OUTPUTS.items()):
            path = folder / f"{name}.png"
            path.write_bytes(png(w, h, lambda x, y: (x % 256, y % 256, (x // 256) * 16 + (y // 256) * 64 + n * 8)))
            path.chmod(0o644)
            run("swaymsg", f"output {name} bg {path} stretch")

        def drawn():
            shot = Path(folder) / "check.png"
            run("grim", str(shot))
            image = rgba(shot.read_bytes())
            return crop(image, 1280 + 300, 300, 1, 1)[2][:3] == bytes((300 % 256, 300 % 256, 16 + 64 + 8))
        assert wait_until(drawn, timeout=20, interval=0.3)
        yield
    finally:
        for name in OUTPUTS:
            run("swaymsg", f"output {name} bg #2e3440 solid_color", check=False)
        shutil.rmtree(folder, ignore_errors=True)


class Pointer:
    """A virtual pointer device held for the test, moved in layout pixels."""

    def __init__(self, folder: Path):
        xml = HERE / "wayland_pointer" / "virtual-pointer.xml"
        run("wayland-scanner", "client-header", str(xml), str(folder / "virtual-pointer-client.h"))
        run("wayland-scanner", "private-code", str(xml), str(folder / "virtual-pointer.c"))
        binary = folder / "pointer"
        run("cc", "-O1", f"-I{folder}", "-o", str(binary), str(HERE / "wayland_pointer" / "pointer.c"),
            str(folder / "virtual-pointer.c"), "-lwayland-client")
        self.proc = subprocess.Popen([str(binary), f"{LAYOUT[0]}x{LAYOUT[1]}"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ok"

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def move(self, x, y):
        self._send(f"move {x} {y}")

    def press(self):
        self._send("press")

    def release(self):
        self._send("release")

    def drag(self, start, end, steps=12, during=None):
        self.move(*start)
        time.sleep(0.2)
        self.press()
        for i in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)
            time.sleep(0.03)
        time.sleep(0.3)
        if during:
            during()
        self.release()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def pointer(tmp_path):
    p = Pointer(tmp_path)
    yield p
    p.close()


def by_output(pages):
    """The pages keyed by the output their surface covers, after the overlay opened."""
    found = {}
    for page in pages:
        page.wait_for("window.__bg !== null")
        v = page.evaluate("window.__bg.viewport")
        name = next(n for n, (x, y, w, h) in OUTPUTS.items() if (v["x"], v["y"], v["width"], v["height"]) == (x, y, w, h))
        found[name] = page
    assert sorted(found) == sorted(OUTPUTS)
    return found


def main_window_away():
    """Out of the picture: the desktop then shows only its backgrounds."""
    assert wait_until(main_window)
    run("swaymsg", "[app_id=vorel-uploader] move scratchpad")
    assert wait_until(lambda: not main_window() or main_window()[0]["output"] == "__i3")


def desktop(tmp_path):
    path = tmp_path / "desktop.png"
    run("grim", str(path))
    return rgba(path.read_bytes())


def hidden(page):
    return page.evaluate("document.visibilityState") == "hidden"


def test_every_monitor_shows_its_part_of_the_frozen_picture_one_to_one(start, tmp_path, patterned_desktop):
    program = start()
    main = program.page("main")
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    before = desktop(tmp_path)
    started = time.monotonic()
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_output(pages)
    for name, page in surfaces.items():
        x, y, w, h = OUTPUTS[name]
        frozen = rgba(backdrop_png(page))
        assert frozen == crop(before, x, y, w, h), name
        # On screen, one picture pixel per screen pixel; the help line stands on the first monitor.
        first_row = 100 if name == "HEADLESS-1" else 0

        def shown_as_frozen():
            shown = output_picture(name, tmp_path / f"{name}.png")
            return crop(shown, 0, first_row, w, h - first_row) == crop(frozen, 0, first_row, w, h - first_row)
        assert wait_until(shown_as_frozen, timeout=10, interval=0.3), name
    print(f"\noverlay on 2 monitors drawn after {time.monotonic() - started:.3f} s")
    assert surfaces["HEADLESS-1"].evaluate("document.querySelector('.capture-help') !== null")


@pytest.mark.parametrize("start_at, end_at", [
    pytest.param((1280 + 200, 150), (1280 + 640, 420), id="on the second monitor"),
    pytest.param((1000, 200), (1500, 460), id="across both monitors"),
])
def test_a_real_drag_grabs_and_uploads_exactly_the_frozen_pixels(start, host, token, tmp_path, patterned_desktop,
                                                                  pointer, start_at, end_at):
    program, main = configured(start, host, token)
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    before = desktop(tmp_path)
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_output(pages)
    for page in surfaces.values():
        page.wait_for("document.querySelector('canvas.capture-backdrop:not([data-drawing])') !== null")
    x, y = start_at
    w, h = end_at[0] - x + 1, end_at[1] - y + 1
    crosses = x < 1280 <= end_at[0]

    def mid_drag():
        # The other monitor's window shows the selection the first one holds.
        if crosses:
            assert surfaces["HEADLESS-2"].wait_for("document.querySelector('.selection-box.mirrored') !== null")
    pointer.drag(start_at, end_at, during=mid_drag)
    first = surfaces["HEADLESS-1" if x < 1280 else "HEADLESS-2"]
    assert first.wait_for("document.querySelector('.preview-shell') !== null", timeout=30)
    assert first.evaluate("document.querySelector('.selection-size:not(.mirrored)').textContent") == f"{w} × {h}"
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    uploaded = rgba(host.blobs[reply["key"]])
    assert uploaded == crop(before, x, y, w, h)


def test_escape_on_either_monitor_closes_every_surface(start, pointer):
    program = start()
    main = program.page("main")
    assert wait_until(main_window)
    pages = overlay_pages(program)
    for output, (x, y, w, h) in OUTPUTS.items():
        listen_for_start(pages)
        assert invoke(main, "open_capture_overlay") is None
        surfaces = by_output(pages)
        # The keyboard follows the pointer onto a monitor's surface.
        pointer.move(x + w // 2, y + h // 2)
        assert surfaces[output].wait_for("document.hasFocus()")
        run("wtype", "-k", "Escape")
        for page in pages:
            assert wait_until(lambda: hidden(page)), output
        assert wait_until(main_window)  # the main window hidden for the capture is back
