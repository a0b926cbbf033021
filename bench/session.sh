#!/usr/bin/env bash
# Runs a command inside scripts/desktop-session with what a user's desktop has
# and the bare session lacks: a window manager (openbox) and a notification
# service (bench/notify_stub.py). Without the latter, `flameshot full` waits
# out a 25 s D-Bus timeout; a bench would then time the wait.
#
#   scripts/desktop-session --screen WxHx24 -- bench/session.sh COMMAND...
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
logs="${XDG_RUNTIME_DIR:-/tmp}"

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# The system interpreter: it has the GObject bindings (python3-gi).
/usr/bin/python3 "$here/notify_stub.py" "$logs/notifications.log" 2>"$logs/notify_stub.err" &
stub=$!
openbox --sm-disable >"$logs/openbox.log" 2>&1 &
wm=$!
trap 'kill $stub $wm 2>/dev/null; wait $stub $wm 2>/dev/null' EXIT

ready=""
for _ in $(seq 1 100); do
  if has_owner org.freedesktop.Notifications && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "bench/session.sh: the window manager or the notification service did not start" >&2
  cat "$logs/notify_stub.err" "$logs/openbox.log" >&2
  exit 1
fi
"$@"
