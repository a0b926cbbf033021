"""The real program on a Wayland desktop: headless sway with two outputs, at
scales 1 and 2, the desktop portal and no X server at all. Run by
scripts/wayland-session (see tests/CMakeLists.txt); the pages are driven
through WebKit's remote inspector, keys go in through wtype, the screen is
read back with grim."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

import pytest

from conftest import backdrop_png, crop, run, wait_until
from remote_page import Page, PageError, list_pages
from test_hosting import configured, invoke
from test_marks import png_of, rgba
from test_tray import LABELS, registered_item, watchers  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(not os.environ.get("WAYLAND_DISPLAY"), reason="runs in scripts/wayland-session")

APP_ID = "vorel-uploader"


def sway_windows():
    tree = json.loads(run("swaymsg", "-t", "get_tree", "-r").stdout)
    found = []

    def walk(node, output):
        if node.get("type") == "output":
            output = node["name"]
        if node.get("app_id") or node.get("window_properties"):
            found.append({"app_id": node.get("app_id"), "shell": node.get("shell"), "output": output,
                          "name": node.get("name")})
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child, output)

    walk(tree, None)
    return found


def main_window():
    return [w for w in sway_windows() if w["app_id"] == APP_ID and w["name"] != "Capture Overlay"]


def overlay_pages(program, count=2, timeout=60):
    """Every overlay surface's page (they all answer to the label "capture"), once each."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for url, path in list_pages(program.port):
            if path not in program._connections:
                try:
                    page = Page(program.port, path, url)
                except Exception:
                    continue
                page.socket_path = path
                program._connections[path] = page
        pages = []
        for page in program._connections.values():
            try:
                if page.evaluate("window.__VOREL__ ? window.__VOREL__.windowLabel() : ''") == "capture":
                    pages.append(page)
            except Exception:
                pass
        if len(pages) >= count:
            return pages
        time.sleep(0.2)
    raise TimeoutError(f"fewer than {count} overlay pages")


def listen_for_start(pages):
    for page in pages:
        page.run("window.__bg = null; await window.__VOREL__.listen('capture://started',"
                 " p => { window.__bg = p; }); return true;")


def main_window_away():
    """Out of the picture: the desktop then shows only its backgrounds."""
    assert wait_until(main_window)
    run("swaymsg", f"[app_id={APP_ID}] move scratchpad")
    assert wait_until(lambda: not main_window() or main_window()[0]["output"] == "__i3")


def output_picture(name, path):
    run("grim", "-o", name, str(path))
    return rgba(path.read_bytes())


def rows(image, first, last):
    width, _, data = image
    return data[first * width * 4:last * width * 4]


def sway_outputs():
    """Each active output's logical rectangle and scale: name -> (x, y, width, height, scale)."""
    found = json.loads(run("swaymsg", "-t", "get_outputs", "-r").stdout)
    return {o["name"]: (o["rect"]["x"], o["rect"]["y"], o["rect"]["width"], o["rect"]["height"], o["scale"])
            for o in found if o["active"]}


def png(width, height, pixel):
    """An RGB PNG whose pixel (x, y) is pixel(x, y)."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def pattern(n):
    """No two pixels of a 256 x 256 block alike, and the blocks told apart, on each output its own."""
    return lambda x, y: (x % 256, y % 256, (x // 256 + 8 * (y // 256) + 100 * n) % 256)


@pytest.fixture(scope="module")
def patterned_desktop():
    """A patterned background on each output, one background pixel per device pixel, so that a
    picture shifted by any amount shows it."""
    folder = Path(tempfile.mkdtemp(prefix="vorel-bg-"))
    folder.chmod(0o755)  # the compositor's wallpaper program runs as another user
    outputs = sway_outputs()
    try:
        for n, (name, (_, _, w, h, scale)) in enumerate(outputs.items()):
            path = folder / f"{name}.png"
            path.write_bytes(png(round(w * scale), round(h * scale), pattern(n)))
            path.chmod(0o644)
            run("swaymsg", f"output {name} bg {path} stretch")

        def drawn():
            for n, name in enumerate(outputs):
                shown = output_picture(name, folder / "check.png")
                if crop(shown, 300, 300, 1, 1)[2][:3] != bytes(pattern(n)(300, 300)):
                    return False
            return True
        assert wait_until(drawn, timeout=20, interval=0.3)
        yield
    finally:
        for name in outputs:
            run("swaymsg", f"output {name} bg #2e3440 solid_color", check=False)
        shutil.rmtree(folder, ignore_errors=True)


class Pointer:
    """A virtual pointer device held for the test (a headless compositor has no pointer), moved in
    the output layout's logical pixels."""

    def __init__(self, folder: Path):
        here = Path(__file__).parent / "wayland_pointer"
        run("wayland-scanner", "client-header", str(here / "virtual-pointer.xml"), str(folder / "virtual-pointer-client.h"))
        run("wayland-scanner", "private-code", str(here / "virtual-pointer.xml"), str(folder / "virtual-pointer.c"))
        binary = folder / "pointer"
        run("cc", "-O1", f"-I{folder}", "-o", str(binary), str(here / "pointer.c"), str(folder / "virtual-pointer.c"),
            "-lwayland-client")
        rects = sway_outputs().values()
        width = max(x + w for x, _, w, _, _ in rects) - min(x for x, _, _, _, _ in rects)
        height = max(y + h for _, y, _, h, _ in rects) - min(y for _, y, _, _, _ in rects)
        self.proc = subprocess.Popen([str(binary), f"{width}x{height}"], stdin=subprocess.PIPE,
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


def test_runs_natively_and_says_where_to_bind_the_shortcut(start):
    program = start()
    main = program.page("main")
    windows = wait_until(main_window)
    assert windows and windows[0]["shell"] == "xdg_shell"  # not through XWayland
    reason = invoke(main, "get_shortcut_error")
    assert "vorel-uploader --capture" in reason
    main.wait_for("document.body.innerText.includes('vorel-uploader --capture')")
    # How to bind it, under the shortcut field, and no failure in the status line.
    main.wait_for("document.querySelector('label[for=shortcut]').parentElement.querySelector('small')"
                  ".textContent.includes('vorel-uploader --capture')")
    assert main.run("return document.querySelector('.status.error') === null")
    assert "CRITICAL" not in program.stderr()  # nothing of X11's (an XEmbed tray icon) is tried


def test_overlay_shows_the_frozen_pixels_on_each_monitor_at_the_largest_scale(start, tmp_path):
    program = start()  # no token stored: the main window shows
    main = program.page("main")
    assert wait_until(main_window)
    run("swaymsg", f"[app_id={APP_ID}] move container to output HEADLESS-2")
    assert wait_until(lambda: main_window()[0]["output"] == "HEADLESS-2")
    run("swaymsg", f"[app_id={APP_ID}] focus")
    time.sleep(0.5)  # the compositor tells the program which output its window entered

    pages = overlay_pages(program)
    listen_for_start(pages)
    assert invoke(main, "open_capture_overlay") is None
    for page in pages:
        page.wait_for("window.__bg !== null")
    # The picture spans both monitors at the largest scale (2): HEADLESS-1 is 1280 x 720 logical
    # pixels at 0,0, HEADLESS-2 800 x 450 at 1280,300. Each surface shows its monitor's part.
    # HEADLESS-1 has 1280 x 720 pixels of its own, which the page counts in.
    bg = pages[0].evaluate("window.__bg.background")
    assert (bg["width"], bg["height"]) == (4160, 1500)
    assert pages[0].evaluate("window.__bg.monitors") == [
        {"x": 0, "y": 0, "width": 2560, "height": 1440, "primary": False, "ownWidth": 1280, "ownHeight": 720},
        {"x": 2560, "y": 600, "width": 1600, "height": 900, "primary": False}]
    parts = {(v["x"], v["y"], v["width"], v["height"]): page
             for page in pages for v in [page.evaluate("window.__bg.viewport")]}
    assert sorted(parts) == [(0, 0, 2560, 1440), (2560, 600, 1600, 900)]
    overlay = parts[(2560, 600, 1600, 900)]
    frozen = rgba(backdrop_png(overlay))
    assert frozen[:2] == (1600, 900)

    # On screen, one picture pixel per device pixel (the help line is on the other monitor).
    def shown_as_frozen():
        return output_picture("HEADLESS-2", tmp_path / "shown.png") == frozen
    assert wait_until(shown_as_frozen, timeout=10, interval=0.3)

    # The grab after a selection is those pixels of the frozen picture.
    rect = {"x": 2560 + 100, "y": 600 + 400, "width": 300, "height": 200}
    preview = invoke(main, "complete_capture_selection", {"rect": rect})
    assert (preview["width"], preview["height"]) == (300, 200)
    assert rgba(png_of(preview["dataUrl"])) == crop(frozen, 100, 400, 300, 200)

    # The keyboard is on the surface of the monitor the main window was on; Escape there closes
    # every surface and drops the capture.
    assert overlay.wait_for("document.hasFocus()")
    run("wtype", "-k", "Escape")
    def capture_dropped():
        try:
            invoke(main, "save_current_capture", {"filePath": str(tmp_path / "x.png")})
            return False
        except PageError as e:
            return str(e) == "No capture is currently available."
    assert wait_until(capture_dropped)
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")


def test_the_portal_leaves_no_file_behind(start):
    program = start()
    main = program.page("main")
    assert wait_until(main_window)
    assert invoke(main, "open_capture_overlay") is None
    assert not os.path.exists("/tmp/out.png")  # xdg-desktop-portal-wlr's fixed file
    assert invoke(main, "close_capture_overlay") is None


def paste():
    # Another process, as a user's paste would be.
    r = subprocess.run(["wl-paste", "--no-newline"], capture_output=True, timeout=10)
    return r.stdout.decode("utf-8") if r.returncode == 0 else None


# The link stays on the clipboard once the overlay closes, and once the program quits (no
# clipboard manager runs here: a keeper of the program's own serves it then).
@pytest.mark.parametrize("ending", ["overlay closes", "program quits"])
def test_the_link_goes_on_the_clipboard_and_stays_after(start, host, token, watchers, ending):
    other = subprocess.Popen(["wl-copy", "--foreground", "held by another program"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: paste() == "held by another program", timeout=10)
        watcher = watchers()
        program, main = configured(start, host, token)
        item = registered_item(program, watcher)
        pages = overlay_pages(program)
        assert invoke(main, "open_capture_overlay") is None
        # A Wayland client sets the clipboard only while a surface of its own has the keyboard.
        assert wait_until(lambda: any(page.evaluate("document.hasFocus()") for page in pages))
        invoke(main, "complete_capture_selection", {"rect": {"x": 0, "y": 0, "width": 40, "height": 30}})
        reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
        assert reply["url"] == f"{host.public_base}/shot-1.png"
        assert wait_until(lambda: paste() == reply["url"], timeout=10)

        run("wtype", "-k", "Escape")
        for page in pages:
            assert page.wait_for("document.visibilityState === 'hidden'")
        assert paste() == reply["url"]
        if ending == "program quits":
            [quit_id] = [i for i, props in item.menu_items() if props.get("label") == LABELS[2]]
            item.click(quit_id)
            assert program.wait_exit() == 0
            assert paste() == reply["url"]
            # Another program's copy replaces it, and the keeper lets go.
            subprocess.run(["wl-copy", "newer"], timeout=10, check=True)
            assert wait_until(lambda: paste() == "newer", timeout=10)
    finally:
        other.kill()
        other.wait()


def test_a_copied_picture_stays_on_the_clipboard_after_quit(start, host, token, watchers):
    def pasted_png():
        r = subprocess.run(["wl-paste", "--type", "image/png"], capture_output=True, timeout=10)
        return r.stdout if r.returncode == 0 else None

    watcher = watchers()
    program, main = configured(start, host, token)
    item = registered_item(program, watcher)
    pages = overlay_pages(program)
    assert invoke(main, "open_capture_overlay") is None
    # A Wayland client sets the clipboard only while a surface of its own has the keyboard.
    assert wait_until(lambda: any(page.evaluate("document.hasFocus()") for page in pages))
    invoke(main, "complete_capture_selection", {"rect": {"x": 0, "y": 0, "width": 40, "height": 30}})
    invoke(main, "copy_capture_image")
    assert wait_until(lambda: (pasted_png() or b"").startswith(b"\x89PNG"), timeout=10)
    copied = pasted_png()
    run("wtype", "-k", "Escape")
    [quit_id] = [i for i, props in item.menu_items() if props.get("label") == LABELS[2]]
    item.click(quit_id)
    assert program.wait_exit() == 0
    assert pasted_png() == copied


def test_a_real_drag_on_the_scale_2_monitor_grabs_the_frozen_pixels_under_it(start, tmp_path, patterned_desktop,
                                                                             pointer):
    program = start()
    main = program.page("main")
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    assert invoke(main, "open_capture_overlay") is None
    for page in pages:
        page.wait_for("window.__bg !== null")
    overlay = next(page for page in pages if page.evaluate("window.__bg.viewport.x") == 2560)
    frozen = rgba(backdrop_png(overlay))
    # That surface's page holds that monitor's part of the picture: its own background.
    second = list(sway_outputs()).index("HEADLESS-2")
    for x, y in [(0, 0), (300, 300), (1599, 899)]:
        assert crop(frozen, x, y, 1, 1)[2][:3] == bytes(pattern(second)(x, y))
    # Logical (100, 100) to (300, 250) on the monitor at 1280,300: its device pixels from (200, 200)
    # to (600, 500), both ends inclusive.
    pointer.drag((1280 + 100, 300 + 100), (1280 + 300, 300 + 250))
    assert overlay.wait_for("document.querySelector('.preview-shell') !== null", timeout=30)
    assert overlay.evaluate("document.querySelector('.selection-size').textContent") == "401 × 301"
    saved = tmp_path / "grab.png"
    invoke(main, "save_current_capture", {"filePath": str(saved)})
    assert rgba(saved.read_bytes()) == crop(frozen, 200, 200, 401, 301)


def focused_window():
    tree = json.loads(run("swaymsg", "-t", "get_tree", "-r").stdout)
    stack = [tree]
    while stack:
        node = stack.pop()
        if node.get("focused"):
            return node
        stack += node.get("nodes", []) + node.get("floating_nodes", [])
    return None


def test_save_as_shows_its_dialog_above_the_overlay_and_takes_the_keys(start, tmp_path, patterned_desktop, pointer):
    program = start()
    main = program.page("main")
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    assert invoke(main, "open_capture_overlay") is None
    for page in pages:
        page.wait_for("window.__bg !== null")
    overlay = next(page for page in pages if page.evaluate("window.__bg.viewport.x") == 0)
    pointer.drag((100, 100), (400, 300))
    assert overlay.wait_for("document.querySelector('.preview-shell img.preview-image') !== null", timeout=30)
    before = {n: output_picture(n, tmp_path / f"{n}.png") for n in sway_outputs()}
    overlay.evaluate("document.getElementById('save-local').click(), 0")
    # GTK's chooser: a window of ours other than the main window (away in the scratchpad), with
    # the keyboard, and on the screen, not under the overlay's picture.
    dialog = wait_until(lambda: (lambda w: w if w and w.get("app_id") == APP_ID else None)(focused_window()))
    assert dialog, "the save dialog never had the keyboard"
    r = dialog["rect"]
    cx, cy = r["x"] + r["width"] // 2, r["y"] + r["height"] // 2
    [(name, (ox, oy, _, _, scale))] = [(n, o) for n, o in sway_outputs().items()
                                       if o[0] <= cx < o[0] + o[2] and o[1] <= cy < o[1] + o[3]]
    part = [int(v * scale) for v in (r["x"] - ox, r["y"] - oy, r["width"], r["height"])]
    frozen = before[name]

    def dialog_shown():
        shown = output_picture(name, tmp_path / "shown.png")
        return shown if crop(shown, *part) != crop(frozen, *part) else None
    with_dialog = wait_until(dialog_shown, timeout=10)
    assert with_dialog, "the save dialog is hidden under the overlay"

    # A name typed over the chooser's proposal (its base name is selected), then its Save button.
    name_typed = f"shot-{os.getpid()}"
    run("wtype", name_typed)
    assert wait_until(lambda: crop(output_picture(name, tmp_path / "typed.png"), *part) != crop(with_dialog, *part))
    pointer.move(r["x"] + r["width"] - 47, r["y"] + 22)
    pointer.press()
    pointer.release()
    name_typed += ".png"
    home = Path(os.environ["HOME"])
    found = lambda: next((p for p in (home / name_typed, home / "Pictures" / name_typed) if p.exists()), None)  # noqa: E731
    target = wait_until(found)
    assert target and target.stat().st_size > 0, "the dialog did not take the keys"
    assert overlay.wait_for(f"document.body.textContent.includes({str(target)!r})")
    # The dialog has gone and the overlay has the keyboard again: Escape closes it.
    assert wait_until(lambda: crop(output_picture(name, tmp_path / "back.png"), *part) != crop(with_dialog, *part),
                      timeout=10)
    run("wtype", "-k", "Escape")
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")
