"""GDI grabs under Wine against the X screen Wine draws on: a picture of our
own is put on the X root window, and the grab must give it back pixel for
pixel, at the origin and away from it."""
import os
import re
import subprocess

import pytest

from x_screen import XRoot, area, first_difference, pattern_rgba, windows_path, wine

PROBE = os.environ.get("VOREL_SCREEN_PROBE")

pytestmark = pytest.mark.skipif(not PROBE or not os.environ.get("WINEPREFIX") or not os.environ.get("DISPLAY"),
                                reason="needs VOREL_SCREEN_PROBE, a WINEPREFIX and an X display")


def root_size():
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    return (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))


@pytest.fixture(scope="module")
def root_picture():
    width, height = root_size()
    rgba = pattern_rgba(width, height)
    root = XRoot()
    root.show(width, height, rgba)
    yield width, height, rgba
    root.close()


def grab(tmp_path, display, x, y, width, height):
    out = tmp_path / "grab.rgba"
    r = wine(PROBE, windows_path(out), str(display), str(x), str(y), str(width), str(height))
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    monitors = [tuple(int(v) for v in line.split()) for line in r.stdout.decode().splitlines() if line.strip()]
    return monitors, out.read_bytes()


def test_monitors_are_the_x_screen_with_the_primary_flagged(root_picture, tmp_path):
    width, height, _ = root_picture
    monitors, _ = grab(tmp_path, 0, 0, 0, 1, 1)
    assert monitors == [(0, 0, width, height, 1)]


@pytest.mark.parametrize("rect", [
    lambda width, height: (0, 0, width, height),
    lambda width, height: (37, 23, 101, 57),  # odd sizes, away from the origin
    lambda width, height: (width - 1, height - 1, 1, 1),
], ids=["whole display", "inner rectangle", "bottom-right pixel"])
def test_grab_equals_the_picture_on_the_x_root(root_picture, tmp_path, rect):
    x, y, w, h = rect(*root_picture[:2])
    _, got = grab(tmp_path, 0, x, y, w, h)
    want = area(root_picture[2], root_picture[0], x, y, w, h)
    assert got == want, first_difference(got, want, w)


def test_unknown_display_is_refused(root_picture, tmp_path):
    r = wine(PROBE, "Z:\\tmp\\unused.rgba", "99", "0", "0", "4", "4")
    assert r.returncode == 1
    assert "Unknown display." in r.stderr.decode()
