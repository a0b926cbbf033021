"""The Windows tray icon under Wine in a real XEmbed notification area
(trayer): Wine docks the icon there, and clicks on it with the X pointer reach
the program's handlers as on Windows."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

# Where a window is and the panel, as the tests of the Linux build find them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from x_desktop import trayer, window_centre, window_geometry  # noqa: E402,F401 (trayer: a fixture)
from x_screen import WINE  # noqa: E402

PROBE = os.environ.get("VOREL_TRAY_PROBE")
LABELS = ["Settings", "Capture", "Quit"]
IDS = ["show_settings", "start_capture", "quit"]

pytestmark = pytest.mark.skipif(not PROBE or not os.environ.get("WINEPREFIX") or not os.environ.get("DISPLAY")
                                or not shutil.which("trayer"), reason="needs VOREL_TRAY_PROBE, Wine, X and trayer")


def run(*args, check=True, text=True):
    return subprocess.run(args, capture_output=True, text=text, check=check, timeout=30)


def wait_until(condition, timeout=30.0):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def click(x, y, button):
    run("xdotool", "mousemove", "--sync", str(x), str(y))
    time.sleep(0.2)
    run("xdotool", "click", str(button))


def children(wid):
    lines = run("xwininfo", "-children", "-id", wid, check=False).stdout.splitlines()
    return [line.split()[0] for line in lines if line.strip().startswith("0x")]


class Probe:
    def __init__(self, tmp_path):
        self.log = tmp_path / "tray.log"
        # A file, not a pipe: Wine's desktop process inherits it and outlives the probe.
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([WINE, PROBE], stdout=out, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, WINEDEBUG="-all"))

    def lines(self):
        return self.log.read_text(errors="replace").split("\n")[:-1]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def probe(tmp_path):
    p = Probe(tmp_path)
    assert wait_until(lambda: "ready" in p.lines() or p.proc.poll() is not None, 60), "the probe never started"
    assert "ready" in p.lines(), p.lines()
    yield p
    p.close()


def docked_icon(panel):
    """Wine's window for the icon, inside the panel (the panel's socket holds it)."""
    for socket in children(panel):
        for wid in children(socket):
            if "explorer.exe" in run("xprop", "-id", wid, "WM_CLASS", check=False).stdout:
                return wid
    return None


def open_menu():
    """The probe's popup menu: a visible window of its own bigger than a pixel."""
    found = run("xdotool", "search", "--onlyvisible", "--classname", "^tray_probe.exe$", check=False).stdout.split()
    return [w for w in found if window_geometry(w)[2] > 1 and window_geometry(w)[3] > 1]


def test_icon_shows_the_programs_picture(trayer, probe):
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon, "the icon never docked into the notification area"
    time.sleep(0.5)
    rgb = run("import", "-window", icon, "-depth", "8", "RGB:-", text=False).stdout
    # The program's icon is a frame of one red (src/core/app_icon.cpp) around white; Wine draws it at
    # 16 x 16 here, where 135 pixels keep that red exactly. Windows' default icon has none of it.
    red = sum(1 for i in range(0, len(rgb), 3) if rgb[i:i + 3] == bytes((0xc5, 0x4c, 0x2f)))
    assert red >= 64, f"{red} pixels of the icon's red in the docked icon"


def test_left_click_reaches_its_handler_and_opens_no_menu(trayer, probe):
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon, "the icon never docked into the notification area"
    click(*window_centre(icon), 1)
    assert wait_until(lambda: "left" in probe.lines(), 10), probe.lines()
    time.sleep(0.5)
    assert open_menu() == [], "a left click opened the menu"
    assert probe.lines() == ["ready", "left"]


@pytest.mark.parametrize("position", range(len(LABELS)), ids=IDS)
def test_right_click_menu_item_reaches_its_handler(trayer, probe, position):
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon, "the icon never docked into the notification area"
    click(*window_centre(icon), 3)
    menus = wait_until(open_menu, 10)
    assert len(menus) == 1, "the right button opened no menu"
    # Plain items of one height and a thin border: the n-th third of the menu.
    x, y, w, h = window_geometry(menus[0])
    click(x + w // 2, y + h * (2 * position + 1) // (2 * len(LABELS)), 1)
    assert wait_until(lambda: f"item {IDS[position]}" in probe.lines(), 10), probe.lines()
    assert probe.lines() == ["ready", f"item {IDS[position]}"], "a right click was taken for a left one"
    assert wait_until(lambda: not open_menu(), 10), "the menu stayed open"
    if IDS[position] == "quit":
        assert probe.proc.wait(timeout=30) == 0
