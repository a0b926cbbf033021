"""The real program on a Wayland desktop: headless sway with two outputs, at
scales 1 and 2, the desktop portal and no X server at all. Run by
scripts/wayland-session (see tests/CMakeLists.txt); the pages are driven
through WebKit's remote inspector, keys go in through wtype, the screen is
read back with grim."""
import json
import os
import subprocess
import time

import pytest

from conftest import backdrop_png, run, wait_until
from remote_page import Page, PageError, list_pages
from test_hosting import configured, invoke
from test_marks import host, png_of, rgba, token  # noqa: F401 (fixtures)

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


def output_picture(name, path):
    run("grim", "-o", name, str(path))
    return rgba(path.read_bytes())


def rows(image, first, last):
    width, _, data = image
    return data[first * width * 4:last * width * 4]


def crop(image, x, y, w, h):
    width, _, data = image
    return w, h, b"".join(data[((y + j) * width + x) * 4:((y + j) * width + x + w) * 4] for j in range(h))


def test_runs_natively_and_says_where_to_bind_the_shortcut(start):
    program = start()
    main = program.page("main")
    windows = wait_until(main_window)
    assert windows and windows[0]["shell"] == "xdg_shell"  # not through XWayland
    reason = invoke(main, "get_shortcut_error")
    assert "vorel-uploader --capture" in reason
    main.wait_for("document.body.innerText.includes('vorel-uploader --capture')")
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
    bg = pages[0].evaluate("window.__bg.background")
    assert (bg["width"], bg["height"]) == (4160, 1500)
    assert pages[0].evaluate("window.__bg.monitors") == [
        {"x": 0, "y": 0, "width": 2560, "height": 1440, "primary": False},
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


def test_the_link_goes_on_the_clipboard_and_stays_after_the_overlay_closes(start, host, token):
    other = subprocess.Popen(["wl-copy", "--foreground", "held by another program"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: paste() == "held by another program", timeout=10)
        program, main = configured(start, host, token)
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
    finally:
        other.kill()
        other.wait()
