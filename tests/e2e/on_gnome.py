"""The real program on GNOME: headless gnome-shell with two monitors of different sizes,
xdg-desktop-portal-gnome, the screenshot permission granted in the permission store, no tray host
and no GlobalShortcuts portal. Run by scripts/wayland-session --compositor gnome (see
tests/CMakeLists.txt). GNOME has no layer shell: the overlay is a fullscreen window on each monitor.
Keys go in through Mutter's RemoteDesktop interface, the screen is read back with gnome-shell's own
screenshot (gnome_desktop.py)."""
import os
import subprocess

import pytest

import gnome_desktop
from conftest import PROGRAM, backdrop_png, store_token, wait_until
from on_wayland import crop, listen_for_start, overlay_pages, paste
from remote_page import PageError
from test_hosting import configured, invoke
from test_marks import png_of, rgba

pytestmark = pytest.mark.skipif(os.environ.get("VOREL_COMPOSITOR") != "gnome",
                                reason="runs in scripts/wayland-session --compositor gnome")


@pytest.fixture
def patterns():
    shown = gnome_desktop.PatternWindows()
    yield
    shown.close()


def desktop(tmp_path):
    return rgba(gnome_desktop.screenshot(tmp_path / "desktop.png"))


def by_monitor(pages):
    """The overlay's pages keyed by the monitor (x, y, width, height) each covers, once it opened."""
    found = {}
    for page in pages:
        page.wait_for("window.__bg !== null")
        v = page.evaluate("window.__bg.viewport")
        found[(v["x"], v["y"], v["width"], v["height"])] = page
    assert sorted(found) == gnome_desktop.monitors()
    return found


def dropped(main, tmp_path):
    try:
        invoke(main, "save_current_capture", {"filePath": str(tmp_path / "x.png")})
        return False
    except PageError as e:
        return str(e) == "No capture is currently available."


def test_starts_without_a_tray_and_says_where_to_bind_the_shortcut(start, tmp_path):
    program = start()
    main = program.page("main")
    # GNOME 43 has no GlobalShortcuts portal: how to bind the command, as a notice.
    assert "vorel-uploader --capture" in invoke(main, "get_shortcut_error")
    main.wait_for("document.querySelector('label[for=shortcut]').parentElement.querySelector('small')"
                  ".textContent.includes('vorel-uploader --capture')")
    assert main.run("return document.querySelector('.status.error') === null")
    # The status line holds that notice, and nothing about a tray.
    status = main.wait_for("document.querySelector('.status.shortcut-problem')"
                           " && document.querySelector('.status.shortcut-problem').textContent")
    assert "vorel-uploader --capture" in status
    assert "tray" not in status.lower() and "托盘" not in status
    assert "CRITICAL" not in program.stderr()


# Where no tray host runs, the desktop entry (the program started again) and its Settings action.
@pytest.mark.parametrize("args", [[], ["--settings"]], ids=["again", "settings"])
def test_the_desktop_entry_shows_the_main_window_where_no_tray_host_runs(start, tmp_path, args):
    store_token("t")  # with a token the program starts hidden, as it would from the desktop's autostart
    program = start()
    main = program.page("main")
    assert main.evaluate("document.visibilityState") == "hidden"
    env = dict(os.environ, XDG_CONFIG_HOME=str(program.config_home))
    again = subprocess.run([PROGRAM, *args], env=env, capture_output=True, timeout=60)
    assert again.returncode == 0, again.stderr
    assert main.wait_for("document.visibilityState === 'visible'")


def test_overlay_covers_each_monitor_with_its_frozen_pixels_and_escape_closes_it(start, tmp_path, patterns):
    program = start()
    main = program.page("main")
    pages = overlay_pages(program)
    listen_for_start(pages)
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_monitor(pages)
    for n, ((x, y, w, h), page) in enumerate(sorted(surfaces.items())):
        frozen = rgba(backdrop_png(page))
        # The frozen picture is the patterns under the main window, which hid for the grab through
        # GNOME's portal.
        assert frozen == gnome_desktop.pattern_rgba(n, w, h), (x, y)
        assert page.evaluate("[window.innerWidth, window.innerHeight, window.devicePixelRatio]") == [w, h, 1]

    # Each monitor wholly covered by its own surface, one picture pixel per screen pixel: no top
    # bar, no offset. The help line stands on the first monitor.
    def shown_as_frozen():
        shown = desktop(tmp_path)
        for n, (x, y, w, h) in enumerate(gnome_desktop.monitors()):
            first_row = 100 if n == 0 else 0
            if crop(shown, x, y + first_row, w, h - first_row) != crop(
                    gnome_desktop.pattern_rgba(n, w, h), 0, first_row, w, h - first_row):
                return False
        return True
    assert wait_until(shown_as_frozen, timeout=20, interval=0.5)

    # The keyboard is on the surface of the monitor the main window was on (the first); Escape,
    # pressed there as a real key, closes every surface and drops the capture.
    first, second = (page for _, page in sorted(surfaces.items()))
    assert first.wait_for("document.hasFocus()")
    assert not second.evaluate("document.hasFocus()")
    gnome_desktop.press("Escape")
    assert wait_until(lambda: dropped(main, tmp_path))
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")


def test_a_selection_goes_up_and_its_link_is_on_the_clipboard(start, host, token, tmp_path, patterns):
    program, main = configured(start, host, token)
    pages = overlay_pages(program)
    listen_for_start(pages)
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_monitor(pages)
    x, y, w, h = sorted(surfaces)[1]
    # A Wayland client sets the clipboard only while a surface of its own has the keyboard: the
    # link read by another client shows it has.
    rect = {"x": x + 100, "y": y + 200, "width": 300, "height": 150}
    preview = invoke(main, "complete_capture_selection", {"rect": rect})
    assert rgba(png_of(preview["dataUrl"])) == crop(gnome_desktop.pattern_rgba(1, w, h), 100, 200, 300, 150)
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    assert reply["url"] == f"{host.public_base}/shot-1.png"
    assert wait_until(lambda: paste() == reply["url"], timeout=10)
    gnome_desktop.press("Escape")
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")
    assert paste() == reply["url"]
