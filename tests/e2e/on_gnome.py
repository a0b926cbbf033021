"""The real program on GNOME: headless gnome-shell with two monitors of different sizes,
xdg-desktop-portal-gnome, the screenshot permission granted in the permission store, no tray host
and no GlobalShortcuts portal. Run by scripts/wayland-session --compositor gnome (see
tests/CMakeLists.txt). GNOME has no layer shell: the overlay is a fullscreen window on each monitor.
Keys go in through Mutter's RemoteDesktop interface, the screen is read back with gnome-shell's own
screenshot (gnome_desktop.py)."""
import os
import subprocess
import time

import pytest
from gi.repository import Gio, GLib  # Debian: python3-gi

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

    # Ctrl+C in a new overlay before anything is selected copies nothing: the link stays (the web
    # view's own copy once put its private data there in place of the user's clipboard).
    listen_for_start(pages)
    assert invoke(main, "open_capture_overlay") is None
    first = next(page for _, page in sorted(by_monitor(pages).items()))
    assert first.wait_for("document.hasFocus()")
    gnome_desktop.press("ctrl+c", "Escape")
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")
    assert paste() == reply["url"]


def permission_store(method, args, reply=None):
    store = "org.freedesktop.impl.portal.PermissionStore"
    return Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
        store, "/org/freedesktop/impl/portal/PermissionStore", store, method, args,
        GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None)


def stored_screenshot_answer():
    try:
        apps, _ = permission_store("Lookup", GLib.Variant("(ss)", ("screenshot", "screenshot")), "(a{sas}v)").unpack()
    except GLib.Error:
        return None
    return apps.get("")


@pytest.fixture
def nothing_stored():
    """The first start of a program outside a sandbox: no answer kept to the screenshot question."""
    try:
        permission_store("Delete", GLib.Variant("(ss)", ("screenshot", "screenshot")))
    except GLib.Error:
        pass
    assert stored_screenshot_answer() is None
    yield
    # As the session had it for the other tests.
    permission_store("SetPermission", GLib.Variant("(sbssas)", ("screenshot", True, "screenshot", "", ["yes"])))


def capture_command(program):
    env = dict(os.environ, XDG_CONFIG_HOME=str(program.config_home))
    return subprocess.Popen([PROGRAM, "--capture"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def notice(main):
    return main.evaluate("document.querySelector('.desktop-notice')?.textContent ?? ''")


def test_the_first_capture_waits_for_the_desktops_question_and_keeps_a_late_allow(start, nothing_stored):
    program = start()  # no token: the main window shows
    main = program.page("main")
    pages = overlay_pages(program)
    listen_for_start(pages)
    asked = capture_command(program)
    # The main window says what the capture waits for.
    assert main.wait_for("(document.querySelector('.desktop-notice')?.textContent ?? '')"
                         ".includes('Allow Applications to Take Screenshots?')", timeout=30)
    # Answered late: past the 25 seconds after which xdg-desktop-portal gives up on its own dialog.
    time.sleep(28)
    assert asked.poll() is None, asked.stderr.read()
    # The dialog's focus starts on Deny; the next button is Allow.
    gnome_desktop.press("Tab", "Return")
    assert asked.wait(timeout=30) == 0, asked.stderr.read()
    assert stored_screenshot_answer() == ["yes"]
    assert main.wait_for("(document.querySelector('.desktop-notice.success')?.textContent ?? '')"
                         ".includes('do not ask again')")
    # The capture asked for goes on: the overlay covers the monitors.
    by_monitor(pages)
    gnome_desktop.press("Escape")
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")

    # The answer is kept: the next capture asks nothing, and no dialog waits for anyone.
    listen_for_start(pages)
    again = capture_command(program)
    assert again.wait(timeout=20) == 0, again.stderr.read()
    by_monitor(pages)
    gnome_desktop.press("Escape")
    for page in pages:
        assert page.wait_for("document.visibilityState === 'hidden'")


def test_a_question_whose_dialog_goes_away_fails_clearly(start, nothing_stored):
    program = start()
    main = program.page("main")
    asked = capture_command(program)
    assert main.wait_for("(document.querySelector('.desktop-notice')?.textContent ?? '')"
                         ".includes('Allow Applications to Take Screenshots?')", timeout=30)
    # The desktop's dialog service ends while its question is up (a crash, a log-out).
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    [pid] = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", ("org.freedesktop.impl.portal.desktop.gtk",)),
                          None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
    os.kill(pid, 9)
    assert asked.wait(timeout=20) == 1
    assert "could not ask whether programs may take screenshots" in asked.stderr.read().decode()
    assert main.wait_for("(document.querySelector('.desktop-notice.error')?.textContent ?? '')"
                         ".includes('could not ask')")
    assert stored_screenshot_answer() is None
    assert program.proc.poll() is None


def test_the_keyboard_starts_on_the_first_monitors_surface_in_ten_captures(start):
    # With a token stored the main window stays hidden: the capture comes from the command a
    # desktop shortcut runs, and the keys start on the primary monitor's surface every time
    # (GNOME gives them to whichever window it maps last, which is whichever paints last).
    store_token("t")
    program = start()
    program.page("main")
    pages = overlay_pages(program)
    missed = []
    for run_number in range(10):
        listen_for_start(pages)
        shown = capture_command(program)
        assert shown.wait(timeout=60) == 0, shown.stderr.read()
        first, second = (page for _, page in sorted(by_monitor(pages).items()))
        wait_until(lambda: first.evaluate("document.hasFocus()"), timeout=10)
        # Both surfaces are up by now; the keys stay where they started.
        time.sleep(1)
        if not first.evaluate("document.hasFocus()") or second.evaluate("document.hasFocus()"):
            missed.append(run_number)
        gnome_desktop.press("Escape")
        for page in pages:
            assert page.wait_for("document.visibilityState === 'hidden'")
    assert missed == []
