"""What the tests under Wine share: running a Windows program and naming our
files to it, a picture of our own on an X root window, and the comparison of
RGBA grabs."""
import ctypes
import os
import shutil
import subprocess
import tempfile

WINE = shutil.which("wine64") or shutil.which("wine") or "/usr/lib/wine/wine64"


def wine(*args, env=None, timeout=60):
    """Output through files, not pipes: the desktop process Wine starts for the
    first program that draws inherits them and would hold a pipe open for
    seconds after the program has ended."""
    env = dict(env or os.environ, WINEDEBUG="-all")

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


def windows_path(path) -> str:
    """The path as a Windows program under Wine names it (Wine's Z: drive is /)."""
    return "Z:" + str(path).replace("/", "\\")


def pattern_rgba(width, height):
    """RGBA rows where every channel differs and changes along both axes, so a
    swapped channel, a flipped row order or an offset shows:
    R = 7x + y, G = 5y + x/3, B = 3x + 11y + 40 (mod 256), alpha 255."""
    shift = [bytes((v + s) % 256 for v in range(256)) for s in range(256)]
    red = bytes(x * 7 % 256 for x in range(width))
    green = bytes(x // 3 % 256 for x in range(width))
    blue = bytes(x * 3 % 256 for x in range(width))
    rows = bytearray(width * height * 4)
    row = bytearray(b"\xff" * (width * 4))
    for y in range(height):
        row[0::4] = red.translate(shift[y % 256])
        row[1::4] = green.translate(shift[y * 5 % 256])
        row[2::4] = blue.translate(shift[(y * 11 + 40) % 256])
        rows[y * width * 4:(y + 1) * width * 4] = row
    return bytes(rows)


class XRoot:
    """An X root window's background set to a picture through Xlib, as a
    wallpaper setter does; it stays while this connection is open."""

    def __init__(self, display=None):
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
        self.display = x.XOpenDisplay(display.encode() if display else None)
        assert self.display, "no X display"
        self.root = x.XDefaultRootWindow(self.display)
        assert x.XDefaultDepth(self.display, 0) == 24, "the test paints 24-bit TrueColor pixels"

    def show(self, width, height, rgba):
        bgrx = bytearray(rgba)
        bgrx[0::4], bgrx[2::4], bgrx[3::4] = rgba[2::4], rgba[0::4], bytes(width * height)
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


def area(rgba, screen_width, x0, y0, width, height):
    """An area of RGBA rows `screen_width` pixels wide."""
    return b"".join(rgba[(y * screen_width + x0) * 4:(y * screen_width + x0 + width) * 4]
                    for y in range(y0, y0 + height))


def first_difference(got, want, width):
    for i in range(0, min(len(got), len(want)), 4):
        if got[i:i + 4] != want[i:i + 4]:
            return f"pixel ({i // 4 % width}, {i // 4 // width}): got {tuple(got[i:i + 4])}, want {tuple(want[i:i + 4])}"
    return f"sizes {len(got)} and {len(want)}"
