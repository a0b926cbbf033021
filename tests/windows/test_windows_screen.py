"""GDI grabs under Wine against the X screen Wine draws on: a picture of our
own is put on the X root window, and the grab must give it back pixel for
pixel, at the origin and away from it."""
import ctypes
import os
import re
import shutil
import subprocess
import tempfile

import pytest

PROBE = os.environ.get("VOREL_SCREEN_PROBE")
WINE = shutil.which("wine64") or shutil.which("wine") or "/usr/lib/wine/wine64"

pytestmark = pytest.mark.skipif(not PROBE or not os.environ.get("WINEPREFIX") or not os.environ.get("DISPLAY"),
                                reason="needs VOREL_SCREEN_PROBE, a WINEPREFIX and an X display")


def wine(*args, timeout=60):
    """Output through files, not pipes: the desktop process Wine starts for the
    first program that draws inherits them and would hold a pipe open for
    seconds after the program has ended."""
    env = dict(os.environ, WINEDEBUG="-all")

    def run():
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run([WINE, *args], stdout=out, stderr=err, timeout=timeout, env=env).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, code, out.read(), err.read())

    r = run()
    # Wine may fail to start a process at all under load, with nothing said: try once more.
    if r.returncode != 0 and not r.stdout and not r.stderr:
        r = run()
    return r


def root_size():
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    return (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))


def pattern(x, y):
    """Every channel different and changing along both axes, so a swapped
    channel, a flipped row order or an offset shows."""
    return ((x * 7 + y) % 256, (y * 5 + x // 3) % 256, (x * 3 + y * 11 + 40) % 256)


class XRoot:
    """The X root window's background set to a picture through Xlib, as a
    wallpaper setter does; it stays while this connection is open."""

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XCreatePixmap"):
            getattr(x, name).restype = ctypes.c_ulong
        for name in ("XDefaultVisual", "XDefaultGC", "XCreateImage"):
            getattr(x, name).restype = ctypes.c_void_p
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultVisual.argtypes = x.XDefaultGC.argtypes = x.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
        x.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        x.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        x.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(None)
        assert self.display, "no X display"
        self.root = x.XDefaultRootWindow(self.display)
        assert x.XDefaultDepth(self.display, 0) == 24, "the test paints 24-bit TrueColor pixels"

    def show(self, width, height, bgrx):
        x, d = self.x, self.display
        self.data = ctypes.create_string_buffer(bytes(bgrx), len(bgrx))  # XImage points into it
        pixmap = x.XCreatePixmap(d, self.root, width, height, 24)
        image = x.XCreateImage(d, x.XDefaultVisual(d, 0), 24, 2, 0, self.data, width, height, 32, width * 4)
        x.XPutImage(d, pixmap, x.XDefaultGC(d, 0), image, 0, 0, 0, 0, width, height)
        x.XSetWindowBackgroundPixmap(d, self.root, pixmap)
        x.XClearWindow(d, self.root)
        x.XSync(d, 0)

    def close(self):
        self.x.XCloseDisplay(self.display)


@pytest.fixture(scope="module")
def root_picture():
    width, height = root_size()
    rgba = bytearray()
    for y in range(height):
        for x in range(width):
            rgba += bytes(pattern(x, y)) + b"\xff"
    bgrx = bytearray(rgba)
    bgrx[0::4], bgrx[2::4], bgrx[3::4] = rgba[2::4], rgba[0::4], bytes(width * height)
    root = XRoot()
    root.show(width, height, bgrx)
    yield width, height, bytes(rgba)
    root.close()


def grab(tmp_path, display, x, y, width, height):
    out = tmp_path / "grab.rgba"
    r = wine(PROBE, "Z:" + str(out).replace("/", "\\"), str(display), str(x), str(y), str(width), str(height))
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    monitors = [tuple(int(v) for v in line.split()) for line in r.stdout.decode().splitlines() if line.strip()]
    return monitors, out.read_bytes()


def expected(picture, x0, y0, width, height):
    """The area of the picture as RGBA with alpha 255."""
    screen_width, _, rgba = picture
    return b"".join(rgba[(y * screen_width + x0) * 4:(y * screen_width + x0 + width) * 4]
                    for y in range(y0, y0 + height))


def first_difference(got, want, width):
    for i in range(0, min(len(got), len(want)), 4):
        if got[i:i + 4] != want[i:i + 4]:
            return f"pixel ({i // 4 % width}, {i // 4 // width}): got {tuple(got[i:i + 4])}, want {tuple(want[i:i + 4])}"
    return f"sizes {len(got)} and {len(want)}"


def test_monitors_are_the_x_screen_with_the_primary_flagged(root_picture, tmp_path):
    width, height, _ = root_picture
    monitors, _ = grab(tmp_path, 0, 0, 0, 1, 1)
    assert monitors == [(0, 0, width, height, 1)]


@pytest.mark.parametrize("area", [
    lambda width, height: (0, 0, width, height),
    lambda width, height: (37, 23, 101, 57),  # odd sizes, away from the origin
    lambda width, height: (width - 1, height - 1, 1, 1),
], ids=["whole display", "inner rectangle", "bottom-right pixel"])
def test_grab_equals_the_picture_on_the_x_root(root_picture, tmp_path, area):
    x, y, w, h = area(*root_picture[:2])
    _, got = grab(tmp_path, 0, x, y, w, h)
    want = expected(root_picture, x, y, w, h)
    assert got == want, first_difference(got, want, w)


def test_unknown_display_is_refused(root_picture, tmp_path):
    r = wine(PROBE, "Z:\\tmp\\unused.rgba", "99", "0", "0", "4", "4")
    assert r.returncode == 1
    assert "Unknown display." in r.stderr.decode()
