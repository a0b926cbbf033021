"""What tests need of a headless GNOME session (scripts/wayland-session --compositor gnome):
keys pressed as a real keyboard would press them, through Mutter's RemoteDesktop D-Bus interface
(Mutter has no virtual-keyboard protocol); the compositor's own picture of the screen, through
gnome-shell's screenshot interface; its monitors; and a window per monitor showing a known
pattern.

Run as a program, it shows the pattern windows (`gnome_desktop.py patterns`, printing "ok" once
every window covers its monitor) or presses keys (`gnome_desktop.py press Return`)."""
import subprocess
import sys
import time
from pathlib import Path

import gi
from gi.repository import Gio, GLib  # Debian: python3-gi

# X keysyms of the keys tests press.
KEYSYMS = {"escape": 0xff1b, "return": 0xff0d, "ctrl": 0xffe3, "shift": 0xffe1, "alt": 0xffe9, "tab": 0xff09}


_connection = None


def _bus():
    # Held: the name taken for screenshots goes with the connection.
    global _connection
    if _connection is None:
        _connection = Gio.bus_get_sync(Gio.BusType.SESSION)
    return _connection


def _call(dest, path, interface, method, args=None, reply=None, timeout=5000):
    result = _bus().call_sync(dest, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, timeout, None)
    return result.unpack() if result is not None else None


def press(*combinations):
    """Each combination ("Escape", "ctrl+shift+4") goes down key by key and up in reverse, in a
    keyboard-only remote desktop session held meanwhile."""
    def keysym(name):
        return KEYSYMS[name.lower()] if name.lower() in KEYSYMS else ord(name.lower())
    rd = "org.gnome.Mutter.RemoteDesktop"
    session = _call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", reply="(o)")[0]
    _call(rd, session, rd + ".Session", "Start")
    try:
        # The session's keyboard appears with its first key, which the focused window may miss:
        # a lone Shift goes first.
        for down in (True, False):
            _call(rd, session, rd + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (KEYSYMS["shift"], down)))
        time.sleep(0.3)
        for combination in combinations:
            keys = [keysym(k) for k in combination.split("+")]
            for key, down in [(k, True) for k in keys] + [(k, False) for k in reversed(keys)]:
                _call(rd, session, rd + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (key, down)))
    finally:
        _call(rd, session, rd + ".Session", "Stop")


def screenshot(path: Path):
    """gnome-shell's own picture of the whole desktop, pointer left out. gnome-shell answers only a
    few well-known names; a test takes its screenshot tool's."""
    _call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          GLib.Variant("(su)", ("org.gnome.Screenshot", 4)))
    # gnome-shell learns who owns the name a moment later.
    deadline = time.monotonic() + 10
    while True:
        try:
            ok, _ = _call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                          "Screenshot", GLib.Variant("(bbs)", (False, False, str(path))), timeout=20000)
            break
        except GLib.Error as e:
            if "AccessDenied" not in e.message or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    assert ok, "gnome-shell made no screenshot"
    return path.read_bytes()


def monitors():
    """The logical monitors, left to right: (x, y, width, height) each."""
    state = _call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                  "org.gnome.Mutter.DisplayConfig", "GetCurrentState", reply="(ua((ssss)a(siiddada{sv})a{sv})"
                  "a(iiduba(ssss)a{sv})a{sv})")
    found = []
    for x, y, _, _, _, [(connector, *_)], _ in state[2]:
        mode = next(m for (c, *_), modes, _ in state[1] if c == connector for m in modes
                    if m[6].get("is-current"))
        found.append((x, y, mode[1], mode[2]))
    return sorted(found)


def pattern_row(n, width, y):
    """Row y of monitor n's pattern as RGB bytes: no two pixels of a 256 x 256 block alike, the
    blocks and the monitors told apart."""
    row = bytearray(width * 3)
    row[0::3] = bytes(x % 256 for x in range(width))
    row[1::3] = bytes([y % 256]) * width
    row[2::3] = bytes((x // 256 + 8 * (y // 256) + 100 * n) % 256 for x in range(width))
    return bytes(row)


def pattern_rgba(n, width, height):
    rows = []
    for y in range(height):
        rgb = pattern_row(n, width, y)
        rgba = bytearray(width * 4)
        for c in range(3):
            rgba[c::4] = rgb[c::3]
        rgba[3::4] = b"\xff" * width
        rows.append(bytes(rgba))
    return width, height, b"".join(rows)


class PatternWindows:
    """A fullscreen window on each monitor, each showing its monitor's pattern."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", __file__, "patterns"], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def _show_patterns():
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GdkPixbuf, Gtk
    display = Gdk.Display.get_default()
    shown = []

    for n in range(display.get_n_monitors()):
        area = display.get_monitor(n).get_geometry()
        rgb = b"".join(pattern_row(n, area.width, y) for y in range(area.height))
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(rgb), GdkPixbuf.Colorspace.RGB, False, 8,
                                                 area.width, area.height, area.width * 3)
        window = Gtk.Window(title=f"pattern {n}")
        window.add(Gtk.Image.new_from_pixbuf(pixbuf))
        window.fullscreen_on_monitor(window.get_screen(), n)
        window.show_all()
        shown.append((window, area))

    def sized():
        if all(w.get_allocated_width() == a.width and w.get_allocated_height() == a.height for w, a in shown):
            print("ok", flush=True)
            return GLib.SOURCE_REMOVE
        return GLib.SOURCE_CONTINUE
    GLib.timeout_add(50, sized)
    Gtk.main()


if __name__ == "__main__" and sys.argv[1:] == ["patterns"]:
    _show_patterns()
elif __name__ == "__main__" and sys.argv[1:2] == ["press"]:
    press(*sys.argv[2:])
