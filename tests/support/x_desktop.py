"""What the tests that drive a real X desktop share, whichever build of the
program they drive (the Linux one, or the Windows one under Wine): where a
window is, and a tray panel to dock an icon in."""
import subprocess
import time

import pytest


def _x(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=30).stdout


def window_geometry(window):
    """A window's absolute x, y, width and height, as the X server has them."""
    out = _x("xwininfo", "-id", str(window))
    get = lambda key: int(next(l for l in out.splitlines() if l.strip().startswith(key)).split(":")[1])  # noqa
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def window_centre(window):
    x, y, w, h = window_geometry(window)
    return x + w // 2, y + h // 2


@pytest.fixture
def trayer():
    """A panel that is nothing but an XEmbed notification area, in the bottom
    right corner, away from where the main window opens: its window's id."""
    proc = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                             "--height", "32", "--SetDockType", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        found = []
        deadline = time.monotonic() + 30
        while not found and time.monotonic() < deadline:
            time.sleep(0.05)
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^panel$"],
                                   capture_output=True, text=True, timeout=30).stdout.split()
        assert found, "trayer never showed its panel"
        yield found[0]
    finally:
        proc.terminate()
        proc.wait()
