"""The real program on KDE Plasma's compositor: headless KWin with
xdg-desktop-portal-kde, whose GlobalShortcuts portal binds the shortcut in
KWin's kglobalaccel. Run by scripts/wayland-session --compositor kwin (see
tests/CMakeLists.txt); keys go in through KWin's fake input (kwin-keys), what
KWin bound is read from kglobalaccel over D-Bus."""
import os
import subprocess
from pathlib import Path

import pytest
from gi.repository import Gio, GLib  # Debian: python3-gi

from conftest import PROGRAM, backdrop_png, store_token, wait_until
from test_hosting import invoke
from test_marks import rgba

pytestmark = pytest.mark.skipif(os.environ.get("VOREL_COMPOSITOR") != "kwin",
                                reason="runs in scripts/wayland-session --compositor kwin")

PRODUCT = "Vorel Screenshot Uploader"
# Qt's key codes, as kglobalaccel keeps them.
CTRL, ALT, SHIFT = 0x04000000, 0x08000000, 0x02000000


def press(keys):
    subprocess.run([os.environ["VOREL_KWIN_KEYS"], keys], check=True, timeout=10)


def kglobalaccel(path, interface, method):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    return bus.call_sync("org.kde.kglobalaccel", path, interface, method, None, None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def bound_keys():
    """The keys KWin has on the program's shortcut, in the components in use."""
    keys = []
    for path in kglobalaccel("/kglobalaccel", "org.kde.KGlobalAccel", "allComponents"):
        if not kglobalaccel(path, "org.kde.kglobalaccel.Component", "isActive"):
            continue
        for info in kglobalaccel(path, "org.kde.kglobalaccel.Component", "allShortcutInfos"):
            if info[1] == PRODUCT:
                keys += info[6]
    return keys


def counting_starts(overlay):
    overlay.run("window.__starts = 0; await window.__VOREL__.listen('capture://started',"
                " () => { window.__starts += 1; }); return true;")


def closed(main, overlay):
    assert invoke(main, "close_capture_overlay") is None
    assert overlay.wait_for("document.visibilityState === 'hidden'")


def test_the_shortcut_is_bound_through_the_portal_and_opens_the_overlay(start):
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    assert invoke(main, "get_shortcut_error") is None
    assert bound_keys() == [CTRL | ord("$")]  # Ctrl+Shift+4 on a US layout

    counting_starts(overlay)
    press("ctrl+shift+4")
    overlay.wait_for("window.__starts === 1", timeout=30)
    assert overlay.wait_for("document.visibilityState === 'visible'")
    closed(main, overlay)


def test_a_saved_shortcut_moves_the_binding(start):
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    settings = invoke(main, "get_settings")
    invoke(main, "save_settings", {"settings": {**settings, "shortcut": "Alt+Shift+K"}})
    assert invoke(main, "get_shortcut_error") is None
    assert bound_keys() == [ALT | SHIFT | ord("K")]

    counting_starts(overlay)
    press("ctrl+shift+4")
    press("alt+shift+k")
    overlay.wait_for("window.__starts === 1", timeout=30)
    closed(main, overlay)
    assert overlay.evaluate("window.__starts") == 1


@pytest.fixture
def screen_access_entry():
    """The hidden desktop entry the package installs, naming this build's program, where KWin
    looks for it (the session's own data folder)."""
    template = Path(os.environ["VOREL_SOURCE_DIR"]) / "packaging" / "app.vorel.ScreenshotUploader.ScreenAccess.desktop.in"
    program = (Path(PROGRAM).parent / "program" / "vorel-uploader").resolve()
    folder = Path(os.environ["XDG_DATA_HOME"]) / "applications"
    folder.mkdir(parents=True, exist_ok=True)
    entry = folder / "app.vorel.ScreenshotUploader.ScreenAccess.desktop"
    entry.write_text(template.read_text().replace("@VOREL_PROGRAM_PATH@", str(program)))
    yield
    entry.unlink()


def test_the_frozen_picture_holds_no_pointer(start, tmp_path, screen_access_entry):
    # The desktop is bare (KWin paints black where no window is); the pointer stands in the middle
    # of the first monitor, well away from any window, when the overlay freezes the screen.
    store_token("t")  # the main window stays hidden
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    press("move:640,360")
    overlay.run("window.__bg = null; await window.__VOREL__.listen('capture://started',"
                " p => { window.__bg = p; }); return true;")
    assert invoke(main, "open_capture_overlay") is None
    overlay.wait_for("window.__bg !== null")
    width, height, data = rgba(backdrop_png(overlay))
    corner = data[:4]
    around = [data[(y * width + x) * 4:(y * width + x) * 4 + 4]
              for y in range(330, 400) for x in range(610, 680)]
    assert [p for p in around if p != corner] == []
    closed(main, overlay)
