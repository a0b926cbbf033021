"""The tray icon of the real program, as two kinds of panel meet it: an
XEmbed notification area (trayer, clicked with the X pointer) and a
StatusNotifierWatcher on the session bus (driven over D-Bus as a panel does)."""
import re
import subprocess
import threading

import pytest
from gi.repository import Gio, GLib  # Debian: python3-gi, gir1.2-glib-2.0

from conftest import TITLE, run, store_token, visible_windows, wait_until, window_centre, window_geometry
from test_hosting import capture, clipboard_held_elsewhere, configured, invoke, read_clipboard  # noqa: F401

OVERLAY = "Capture Overlay"
ICON_NAME = "Vorel Screenshot Uploader"  # the name GTK gives the icon's and the menu's windows
LABELS = ["打开设置", "立即截图", "退出"]


def window_type(wid) -> str:
    return run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False).stdout


def wm_state(wid) -> str:
    return run("xprop", "-id", wid, "_NET_WM_STATE", check=False).stdout


def parent(wid):
    m = re.search(r"Parent window id: (0x[0-9a-f]+)", run("xwininfo", "-children", "-id", wid, check=False).stdout)
    return str(int(m.group(1), 16)) if m and int(m.group(1), 16) != 0 else None


def click(x, y, button):
    run("xdotool", "mousemove", str(x), str(y), "click", str(button))


def program_ended(program, timeout=10):
    return program.wait_exit(timeout=timeout)


def overlay_opened(program):
    return wait_until(lambda: visible_windows(OVERLAY), timeout=15)


def main_window_shown(program):
    return wait_until(lambda: visible_windows(TITLE))


# What each menu item does, seen from outside; the main window starts hidden.
ITEM_EFFECTS = [
    ("打开设置", main_window_shown),
    ("立即截图", overlay_opened),
    ("退出", lambda program: program_ended(program) == 0),
]


def started_hidden(start):
    """The program with a token stored, so that its main window starts hidden."""
    store_token("t")
    program = start()
    program.page("main")
    assert visible_windows(TITLE) == []
    return program


# --- XEmbed: trayer as the notification area ---------------------------------------


def docked_icon(panel):
    """Our icon's window once it sits inside the panel, else None."""
    for wid in visible_windows(ICON_NAME):
        if "POPUP_MENU" in window_type(wid):
            continue
        up = parent(wid)
        while up is not None:
            if up == panel:
                return wid
            up = parent(up)
    return None


def open_menu():
    return [w for w in visible_windows(ICON_NAME) if "POPUP_MENU" in window_type(w)]


def right_click_menu(icon):
    click(*window_centre(icon), 3)
    menus = wait_until(open_menu, timeout=10)
    assert len(menus) == 1, "the right button opened no menu"
    return menus[0]


def click_menu_item(menu, position, count=len(LABELS)):
    # Plain items of one height, no separators: the n-th third of the menu.
    x, y, w, h = window_geometry(menu)
    click(x + w // 2, y + h * (2 * position + 1) // (2 * count), 1)


def test_xembed_icon_docks_and_its_clicks_keep_their_meaning(start, trayer):
    program = started_hidden(start)
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon, "the icon never docked into the notification area"

    click(*window_centre(icon), 1)
    assert wait_until(lambda: visible_windows(TITLE)), "a left click did not show the main window"
    assert open_menu() == [], "a left click opened the menu"
    click(*window_centre(icon), 1)
    assert wait_until(lambda: not visible_windows(TITLE)), "a second left click did not hide it"

    right_click_menu(icon)
    assert visible_windows(TITLE) == [], "the right button toggled the main window"
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not open_menu())
    assert program.proc.poll() is None


@pytest.mark.parametrize("position, label, effect", [(i, *e) for i, e in enumerate(ITEM_EFFECTS)],
                         ids=["show_settings", "start_capture", "quit"])
def test_xembed_menu_items_do_what_they_say(start, trayer, position, label, effect):
    program = started_hidden(start)
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon
    menu = right_click_menu(icon)
    click_menu_item(menu, position)
    assert effect(program), f"{label} had no effect"


# --- StatusNotifierItem: a watcher on the session bus ------------------------------

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


class Watcher:
    """A StatusNotifierWatcher as a panel runs it, on a connection and a main
    loop of its own (a thread), so that the test can block while it answers."""

    def __init__(self):
        self.registrations = []  # (service, sender)
        self._lock = threading.Lock()
        self._owned = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._owned.wait(10), f"could not own {WATCHER_NAME}"

    def _run(self):
        self._context.push_thread_default()
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self._connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self._connection.register_object("/StatusNotifierWatcher", node.interfaces[0], self._method,
                                         self._property, None)
        self._owner = Gio.bus_own_name_on_connection(self._connection, WATCHER_NAME,
                                                     Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                                     lambda *a: self._owned.set(), None)
        self._loop.run()
        Gio.bus_unown_name(self._owner)
        self._connection.close_sync(None)
        self._context.pop_thread_default()

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            with self._lock:
                self.registrations.append((service, sender))
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        with self._lock:
            return GLib.Variant("as", [service for service, _ in self.registrations])

    def stop(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self._loop.quit())
        self._thread.join(10)


@pytest.fixture
def watchers():
    made = []

    def _make():
        made.append(Watcher())
        return made[-1]

    yield _make
    for w in made:
        w.stop()


class Item:
    """The registered item, called as a panel calls it."""

    def __init__(self, service, sender):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        # An item registers with its bus name, or with an object path on its connection.
        self.name = sender if service.startswith("/") else service
        self.path = service if service.startswith("/") else "/StatusNotifierItem"

    def call(self, path, interface, method, args):
        reply = self.bus.call_sync(self.name, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                                   5000, None)
        return reply.unpack() if reply is not None else None

    def prop(self, name):
        return self.call(self.path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def activate(self):
        self.call(self.path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))

    def menu_items(self):
        """(id, properties) of the menu's top level, from the layout a panel reads."""
        _, (_, _, children) = self.call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, -1, [])))
        return [(child[0], child[1]) for child in children]

    def click(self, item_id):
        self.call(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


def registered_item(program, watcher):
    assert wait_until(lambda: watcher.registrations), "the item never registered"
    [(service, sender)] = watcher.registrations
    item = Item(service, sender)
    # The item really is this program's.
    pid = item.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), None,
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    assert pid == program.proc.pid
    return item


@pytest.mark.parametrize("watcher_first", [True, False], ids=["watcher-before", "watcher-after"])
def test_item_registers_with_the_watcher(start, watchers, watcher_first):
    watcher = watchers() if watcher_first else None
    program = started_hidden(start)
    if watcher is None:
        watcher = watchers()  # a panel that starts after the program still gets the icon
    item = registered_item(program, watcher)
    assert item.prop("ItemIsMenu") is False
    items = item.menu_items()
    assert [props.get("label") for _, props in items] == LABELS
    for _, props in items:
        assert props.get("type", "standard") == "standard"  # no separators
        assert props.get("enabled", True) and props.get("visible", True)
        assert "shortcut" not in props


def active_window_name():
    return run("xdotool", "getactivewindow", "getwindowname", check=False).stdout.strip()


def test_activate_toggles_the_main_window(start, watchers, window_manager):
    watcher = watchers()
    program = started_hidden(start)
    item = registered_item(program, watcher)

    item.activate()
    assert wait_until(lambda: visible_windows(TITLE)), "hidden: Activate did not show it"
    assert wait_until(lambda: active_window_name() == TITLE), "shown without the focus"
    item.activate()
    assert wait_until(lambda: not visible_windows(TITLE)), "shown: Activate did not hide it"

    item.activate()
    [main] = wait_until(lambda: visible_windows(TITLE))
    run("xdotool", "windowminimize", main)
    assert wait_until(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(main)), "could not minimise"
    # A user's click comes long after the program has seen the minimise; the
    # page going hidden shows that it has.
    program.page("main").wait_for("document.visibilityState === 'hidden'")
    item.activate()
    assert wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in wm_state(main) and visible_windows(TITLE)), \
        "minimised: Activate did not restore it"
    assert wait_until(lambda: active_window_name() == TITLE)
    assert program.proc.poll() is None


@pytest.mark.parametrize("label, effect", ITEM_EFFECTS, ids=["show_settings", "start_capture", "quit"])
def test_menu_clicks_over_dbusmenu_do_what_they_say(start, watchers, label, effect):
    watcher = watchers()
    program = started_hidden(start)
    item = registered_item(program, watcher)
    [item_id] = [i for i, props in item.menu_items() if props.get("label") == label]
    item.click(item_id)
    assert effect(program), f"{label} had no effect"


# --- Quit and the clipboard ------------------------------------------------------

def test_the_link_on_the_clipboard_outlives_quit_without_a_clipboard_manager(start, watchers, host, token,
                                                                             clipboard_held_elsewhere):
    # No clipboard manager runs in this session: an X selection ends with its owner unless the
    # program leaves it with a keeper of its own, as its command-line upload does.
    watcher = watchers()
    program, main = configured(start, host, token)
    item = registered_item(program, watcher)
    capture(main)
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    assert read_clipboard() == reply["url"]
    [quit_id] = [i for i, props in item.menu_items() if props.get("label") == LABELS[2]]
    item.click(quit_id)
    assert program.wait_exit() == 0
    assert read_clipboard() == reply["url"]
    # The keeper lets go as soon as another program takes the clipboard.
    other = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"newer")
    other.stdin.close()
    try:
        assert wait_until(lambda: read_clipboard() == "newer", timeout=10)
    finally:
        other.kill()
        other.wait()


def test_a_copied_picture_outlives_quit_without_a_clipboard_manager(start, watchers, host, token,
                                                                    clipboard_held_elsewhere):
    def pasted(target):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], capture_output=True,
                           timeout=10)
        return r.stdout if r.returncode == 0 else None

    watcher = watchers()
    program, main = configured(start, host, token)
    item = registered_item(program, watcher)
    capture(main)
    invoke(main, "copy_capture_image")
    assert wait_until(lambda: (pasted("image/png") or b"").startswith(b"\x89PNG"), timeout=10)
    copied = pasted("image/png")
    [quit_id] = [i for i, props in item.menu_items() if props.get("label") == LABELS[2]]
    item.click(quit_id)
    assert program.wait_exit() == 0
    # The very bytes, as a picture: a paste into an image editor still works.
    assert pasted("image/png") == copied
    assert "image/png" in (pasted("TARGETS") or b"").decode().split()
