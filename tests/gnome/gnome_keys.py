"""Presses keys on a GNOME session as a real keyboard would, through Mutter's
RemoteDesktop D-Bus interface (Mutter has no virtual-keyboard protocol): a
session of keyboard only, held while the keys go in.

usage: gnome_keys.py KEY[+KEY...] ...   e.g. Escape, ctrl+shift+4
Each argument is a combination: its keys go down in order and up in reverse."""
import sys

from gi.repository import Gio, GLib  # Debian: python3-gi

# X keysyms of the names a test uses.
KEYSYMS = {"escape": 0xff1b, "return": 0xff0d, "ctrl": 0xffe3, "shift": 0xffe1, "alt": 0xffe9,
           "super": 0xffeb, "tab": 0xff09}


def keysym(name):
    if name.lower() in KEYSYMS:
        return KEYSYMS[name.lower()]
    if len(name) == 1:
        return ord(name.lower())
    if name[0] in "fF" and name[1:].isdigit():
        return 0xffbe + int(name[1:]) - 1
    raise SystemExit(f"gnome_keys: unknown key {name!r}")


def call(bus, path, interface, method, args=None, reply="()"):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                         GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 5000, None).unpack()


def main(combinations):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    session = call(bus, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                   reply="(o)")[0]
    iface = "org.gnome.Mutter.RemoteDesktop.Session"
    call(bus, session, iface, "Start")
    try:
        for combination in combinations:
            keys = [keysym(k) for k in combination.split("+")]
            for key in keys:
                call(bus, session, iface, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (key, True)))
            for key in reversed(keys):
                call(bus, session, iface, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (key, False)))
    finally:
        call(bus, session, iface, "Stop")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main(sys.argv[1:])
