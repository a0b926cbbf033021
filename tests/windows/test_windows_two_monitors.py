"""GDI under Wine on an X screen with two monitors of different sizes, the
primary one away from the X origin and lower than the other, so that the
virtual screen has corners no monitor shows.

Wine 8 takes its monitors from RandR 1.4 (one per connected output with a
CRTC) and ignores RandR 1.5 monitors (xrandr --setmonitor), so Xvfb, which has
a single output, can only ever give it one. Xvnc gives a RandR output and CRTC
to every screen a VNC client asks for, so the test asks for two the way a VNC
viewer does (ExtendedDesktopSize) and makes the one away from the X origin
primary.

The test has its own X server, so it has its own Wine prefix: a prefix's
desktop process stays on the display it started on."""
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import time

import pytest

from x_screen import WINE, XRoot, area, first_difference, pattern_rgba, windows_path, wine

PROBE = os.environ.get("VOREL_SCREEN_PROBE")
OVERLAY_PROBE = os.environ.get("VOREL_OVERLAY_PROBE")
HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(not PROBE or not OVERLAY_PROBE or not shutil.which("Xvnc"),
                                reason="needs VOREL_SCREEN_PROBE, VOREL_OVERLAY_PROBE and Xvnc (tigervnc-standalone-server)")

SCREEN = (2304, 1224)
# In X root coordinates: x, y, width, height, primary.
LAYOUT = [(0, 0, 1024, 768, False), (1024, 200, 1280, 1024, True)]
PRIMARY = next(m for m in LAYOUT if m[4])


def windows_rect(x, y, width, height):
    """Windows puts the primary monitor's corner at (0, 0)."""
    return x - PRIMARY[0], y - PRIMARY[1], width, height


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "Xvnc closed the VNC connection"
        data += chunk
    return data


def ask_for_screens(path, width, height, screens):
    """A VNC client's request (SetDesktopSize) for a desktop of several screens.
    The connection is returned open: Xvnc may act on it after we send it."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(20)
    sock.connect(path)
    assert read_exact(sock, 12).startswith(b"RFB 003.")
    sock.sendall(b"RFB 003.008\n")
    assert 1 in read_exact(sock, read_exact(sock, 1)[0]), "Xvnc offers no security type None"
    sock.sendall(b"\x01")
    assert read_exact(sock, 4) == b"\0\0\0\0", "security handshake refused"
    sock.sendall(b"\x01")  # shared
    read_exact(sock, 20)  # size and pixel format
    read_exact(sock, struct.unpack(">I", read_exact(sock, 4))[0])  # desktop name
    sock.sendall(struct.pack(">BBHi", 2, 0, 1, -308))  # encodings: ExtendedDesktopSize
    message = struct.pack(">BBHHBB", 251, 0, width, height, len(screens), 0)
    for number, (x, y, w, h) in enumerate(screens, 1):
        message += struct.pack(">IHHHHI", number, x, y, w, h, 0)
    sock.sendall(message)
    return sock


def x_outputs(env):
    """Connected RandR outputs with a mode: name -> (x, y, width, height, primary)."""
    listing = subprocess.run(["xrandr"], capture_output=True, text=True, env=env, timeout=20).stdout
    return {m[1]: (int(m[5]), int(m[6]), int(m[3]), int(m[4]), bool(m[2]))
            for m in re.finditer(r"^(\S+) connected (primary )?(\d+)x(\d+)\+(\d+)\+(\d+)", listing, re.M)}


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two-monitors")
    socket_path = str(folder / "vnc.sock")
    read_end, write_end = os.pipe()
    with open(folder / "xvnc.log", "wb") as log:
        xvnc = subprocess.Popen(["Xvnc", "-displayfd", str(write_end), "-geometry", "1024x768", "-depth", "24",
                                 "-nolisten", "tcp", "-rfbport", "-1", "-rfbunixpath", socket_path,
                                 "-SecurityTypes", "None"],
                                pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    prefix = folder / "prefix"
    env = None
    try:
        with os.fdopen(read_end, "rb") as displayfd:
            ready, _, _ = select.select([displayfd], [], [], 30)
            number = displayfd.readline().strip().decode() if ready else ""
        assert number, "Xvnc did not start: " + (folder / "xvnc.log").read_text(errors="replace")
        env = dict(os.environ, DISPLAY=":" + number, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")

        vnc = ask_for_screens(socket_path, *SCREEN, [m[:4] for m in LAYOUT])
        want = sorted(m[:4] for m in LAYOUT)
        end = time.monotonic() + 20
        while sorted(m[:4] for m in x_outputs(env).values()) != want and time.monotonic() < end:
            time.sleep(0.1)
        vnc.close()
        outputs = x_outputs(env)
        assert sorted(m[:4] for m in outputs.values()) == want, f"Xvnc's outputs: {outputs}"
        primary = next(name for name, m in outputs.items() if m[:4] == PRIMARY[:4])
        subprocess.run(["xrandr", "--output", primary, "--primary"], env=env, check=True, timeout=20)

        rgba = pattern_rgba(*SCREEN)
        root = XRoot(env["DISPLAY"])
        root.show(*SCREEN, rgba)
        seen = x_root(env)
        assert seen == rgba, "the X root does not show the test picture"

        subprocess.run(["bash", os.path.join(HERE, "wine_prefix.sh"), "start", str(prefix)], env=env,
                       check=True, timeout=180)
        yield env, seen
        root.close()
    finally:
        if env is not None:
            subprocess.run(["bash", os.path.join(HERE, "wine_prefix.sh"), "stop", str(prefix)], env=env,
                           timeout=60)
        xvnc.terminate()
        try:
            xvnc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            xvnc.kill()
            xvnc.wait()


def x_root(env):
    """The X root window as X shows it, read by another client."""
    return subprocess.run(["import", "-window", "root", "-depth", "8", "RGBA:-"], capture_output=True, env=env,
                          check=True, timeout=60).stdout


def probe(desk, folder, display, x, y, width, height):
    env, _ = desk
    out = folder / "grab.rgba"
    r = wine(PROBE, windows_path(out), str(display), str(x), str(y), str(width), str(height),
             env=env)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    monitors = [tuple(int(v) for v in line.split()) for line in r.stdout.decode().splitlines() if line.strip()]
    return monitors, out.read_bytes()


@pytest.fixture(scope="module")
def monitors(desk, tmp_path_factory):
    """x, y, width, height, primary per monitor in the order the program numbers its displays."""
    return probe(desk, tmp_path_factory.mktemp("monitors"), 0, 0, 0, 1, 1)[0]


def test_monitors_are_the_x_outputs_with_the_primary_flagged(monitors):
    assert sorted(monitors) == sorted((*windows_rect(*m[:4]), int(m[4])) for m in LAYOUT)


@pytest.mark.parametrize("corner, x, y, width, height", [
    # Its corner is the virtual screen's, so this covers both monitors and the corners between.
    ((0, 0), 0, 0, *SCREEN),
    # From the left monitor into the primary one, where both show rows.
    ((1024, 200), 960, 500, 129, 201),
    # Below the left monitor, left of the primary: no monitor shows it. Wine reads the X root there
    # as everywhere else (on Windows it comes out black).
    ((0, 0), 200, 900, 301, 211),
], ids=["virtual screen from the left monitor", "across the boundary from the primary",
        "where no monitor is, from the left monitor"])
def test_grab_equals_the_x_root(desk, monitors, tmp_path, corner, x, y, width, height):
    """x and y are X root coordinates; the grab is asked of the monitor whose corner is at `corner`,
    in that monitor's own coordinates, as the program asks."""
    found = [i for i, m in enumerate(monitors) if m[:2] == windows_rect(*corner, 0, 0)[:2]]
    assert found, f"no monitor has its corner at {corner} of the X root: {monitors}"
    display = found[0]
    _, got = probe(desk, tmp_path, display, x - corner[0], y - corner[1], width, height)
    want = area(desk[1], SCREEN[0], x, y, width, height)
    assert got == want, first_difference(got, want, width)


def test_overlay_covers_both_monitors(desk, tmp_path):
    env, desktop = desk
    # The desktop in negative, so that the overlay cannot pass for it.
    picture = bytearray(desktop.translate(bytes(range(255, -1, -1))))
    picture[3::4] = b"\xff" * (len(picture) // 4)
    (tmp_path / "picture.rgba").write_bytes(picture)
    done = tmp_path / "done"
    log = tmp_path / "overlay.log"
    with open(log, "wb") as out:  # a file: Wine's desktop process inherits it
        shown = subprocess.Popen([WINE, OVERLAY_PROBE, windows_path(tmp_path / "picture.rgba"), *map(str, SCREEN),
                                  windows_path(done)], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        end = time.monotonic() + 60
        while b"shown" not in log.read_bytes() and shown.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        virtual = windows_rect(0, 0, *SCREEN)
        assert log.read_text(errors="replace").strip() == "shown {} {} {} {}".format(*virtual)
        seen = x_root(env)
        assert seen == picture, first_difference(seen, picture, SCREEN[0])
    finally:
        done.touch()
        try:
            shown.wait(timeout=30)
        finally:
            if shown.poll() is None:
                shown.kill()
                shown.wait()
    assert shown.returncode == 0
    after = x_root(env)
    assert after == desktop, "the desktop is not back after the overlay hid: " + first_difference(
        after, desktop, SCREEN[0])
