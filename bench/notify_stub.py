#!/usr/bin/python3
"""A notification service for bench sessions: owns org.freedesktop.Notifications
on the session bus and answers every call at once, as a desktop's notification
daemon would, so that tools which notify (flameshot) do not sit out a D-Bus
timeout. Each notification's app name and summary go to the log file given as
the first argument."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


def main():
    log = open(sys.argv[1], "a", buffering=1) if len(sys.argv) > 1 else sys.stderr
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    next_id = [0]
    loop = GLib.MainLoop()

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, replaces, _icon, summary = params.unpack()[:4]
            if replaces == 0:
                next_id[0] += 1
            log.write(f"{app}\t{summary}\n")
            invocation.return_value(GLib.Variant("(u)", (replaces or next_id[0],)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("bench-notifications", "vorel", "1", "1.2")))

    def on_bus(connection, _name):
        connection.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, None, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
