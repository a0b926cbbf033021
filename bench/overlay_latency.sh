#!/usr/bin/env bash
# From the capture shortcut to the overlay showing the desktop picture, painted
# on the X server, against `flameshot gui` from its command to its own overlay,
# on the same private Xvfb desktop in the same run. Runs alternate between the
# two tools; prints each median and the ratio ours / flameshot per desktop size.
#
#   bench/overlay_latency.sh [build-dir] [runs] [WxH...]
#       (defaults: build/release, 10 runs, 1920x1080 3840x2160)
#   TRACE=1 bench/overlay_latency.sh ...   also shows how the screen changes during each run
#   WARMUP=n (default 0): extra calibrations (two opens of each overlay) before the last one
#
# The clock starts when the chord Ctrl+Shift+4 is sent through XTest (ours) or
# when `flameshot gui` is started (its daemon is already running, as ours is),
# and stops when the overlay shows the desktop picture: for flameshot when every
# probe shows its dimmed picture; ours shows the desktop pixel for pixel, so a
# clock window repainted at every look tells its frozen picture from the live
# screen (the clock goes back to the reading of the grab). The time until our
# page has drawn its help line over the picture is shown as well. A marker
# square whose colour alternates from run to run proves that the picture on
# screen is the one grabbed in this run.
#
# Installs flameshot, imagemagick and xdotool when missing; only this script needs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" = "--inside" ]; then
  bin="$2" watch="$3" runs="$4" work="$5" size="$6"
  w="${size%x*}" h="${size#*x}"
  cd "$work"
  log() { printf '[%s] %s\n' "$size" "$*" >&2; }

  # --- the desktop: a wallpaper gradient, a document with text, a terminal and a photo
  sc() { echo $(($1 * w / 3840)); }  # the layout is drawn for 3840 wide and scaled
  convert -size "$(sc 1400)x$(sc 900)" plasma:fractal -blur 0x1 -attenuate 0.15 +noise Gaussian \
    -quality 85 photo.jpg
  convert -size "$(sc 1700)x$(sc 1300)" xc:white -fill '#202020' -font DejaVu-Sans -pointsize 17 \
    -annotate +16+24 "$(head -n 60 /usr/share/common-licenses/GPL-3)" doc.png
  convert -size "$(sc 1500)x$(sc 1000)" xc:'#1e1e1e' -fill '#d0d0d0' -font DejaVu-Sans-Mono -pointsize 15 \
    -annotate +10+20 "$(head -n 55 /usr/share/common-licenses/Apache-2.0)" term.png
  convert -size "${w}x${h}" gradient:'#3a6186-#89253e' \
    doc.png -geometry "+$(sc 120)+$(sc 140)" -composite \
    term.png -geometry "+$(sc 2100)+$(sc 160)" -composite \
    photo.jpg -geometry "+$(sc 1300)+$(sc 1100)" -composite \
    -fill '#202020' -draw "rectangle 0,$((h - 50)) $w,$h" -depth 8 -type TrueColor desktop.png
  display -window root desktop.png || true  # it sets the root picture, then exits with 1
  xdotool mousemove $((w / 2)) $((h * 3 / 4))

  marker="$("$watch" marker $((w * 3 / 5)) $((h * 2 / 5)))"
  # Between the probes below: it tells a frozen picture from a screen that merely stopped changing.
  clock="$("$watch" clock $((w / 12 + 100)) $((h / 12 + 100)))"
  # Probes: six rows across the whole width and six columns below the help line.
  probes=()
  for k in 0 1 2 3 4 5; do
    probes+=("0,$((h * (2 * k + 1) / 12)),$w,1" "$((w * (2 * k + 1) / 12)),100,1,$((h - 100))")
  done
  # The help line: a pill 28 px from the top, centred; this is inside its top padding.
  help_line="$((w / 2 - 20)),30,40,4,m"

  # --- our program, resident with a stored token so that no window shows at start
  printf tok | secret-tool store --label=x service Vorel-screenshot username api-token
  "$bin" >ours.log 2>&1 &
  ours_pid=$!
  # --- flameshot's daemon, without its welcome, help and notifications
  mkdir -p "$XDG_CONFIG_HOME/flameshot"
  cat >"$XDG_CONFIG_HOME/flameshot/flameshot.ini" <<'INI'
[General]
showHelp=false
showSidePanelButton=false
showDesktopNotification=false
showStartupLaunchMessage=false
disabledTrayIcon=true
checkForUpdates=false
startupLaunch=false
showMagnifier=false
INI
  flameshot >flameshot.log 2>&1 &
  flameshot_pid=$!
  trap 'kill $ours_pid $flameshot_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT

  for _ in $(seq 1 300); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.flameshot.Flameshot 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  # Ours makes its overlay window at start-up but X sees it only when first shown;
  # give both programs time to finish starting (our pages boot in the background).
  sleep "${SETTLE_SECONDS:-8}"
  kill -0 "$ours_pid" 2>/dev/null || { log "our program exited:"; cat ours.log >&2; exit 1; }
  kill -0 "$flameshot_pid" 2>/dev/null || { log "flameshot exited:"; cat flameshot.log >&2; exit 1; }

  ours_trigger="key:ctrl+shift+4"
  flameshot_trigger="cmd:exec flameshot gui"
  # Warm-up: each calibration opens both overlays twice; the last one counts, so that
  # the runs see both tools in their steady state.
  log "calibrating"
  for _ in $(seq 0 "${WARMUP:-0}"); do
    "$watch" calibrate ours.state "$marker" "$ours_trigger" "${probes[@]}" "$help_line" --same-picture >&2
    "$watch" calibrate flameshot.state "$marker" "$flameshot_trigger" "${probes[@]}" --all-changed >&2
  done

  load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  : >ours.times
  : >flameshot.times
  for i in $(seq 1 "$runs"); do
    # Alternate who goes first, so neither always follows the other's clean-up.
    if [ $((i % 2)) -eq 1 ]; then order=(ours flameshot); else order=(flameshot ours); fi
    for who in "${order[@]}"; do
      trigger="$ours_trigger" extra=(--clock "$clock")
      [ "$who" = flameshot ] && trigger="$flameshot_trigger" extra=()
      [ -n "${TRACE:-}" ] && extra+=(--trace)
      t="$("$watch" measure "$who.state" "$marker" "$trigger" "$i" "${extra[@]}")"
      echo "$t" >>"$who.times"
      log "run $i $who: picture shown, first change of the screen, settled (ms): $t"
      sleep 1
    done
  done
  load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

  python3 - "$size" "$load_before" "$load_after" <<'PY' >>"$work/../results.txt"
import statistics, sys
size, before, after = sys.argv[1:]
def column(path, k):
    return [float(line.split()[k]) for line in open(path)]
ours, peer = column("ours.times", 0), column("flameshot.times", 0)
drawn_ours, up_peer = column("ours.times", 2), column("flameshot.times", 1)
mo, mp = statistics.median(ours), statistics.median(peer)
print(f"{size:>10} {mo:8.1f} {min(ours):7.1f} {max(ours):7.1f} {statistics.median(drawn_ours):7.1f}"
      f" {mp:10.1f} {min(peer):7.1f} {max(peer):7.1f} {statistics.median(up_peer):7.1f}"
      f" {mo / mp:7.3f}   {before} / {after}")
PY
  exit 0
fi

build="${1:-$root/build/release}"
runs="${2:-10}"
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1920x1080 3840x2160)

need=()
command -v flameshot >/dev/null || need+=(flameshot)
command -v display >/dev/null || need+=(imagemagick)
command -v xdotool >/dev/null || need+=(xdotool)
[ -e /usr/include/X11/extensions/XTest.h ] || need+=(libxtst-dev)
if [ "${#need[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target vorel-uploader
bin="$(cd "$build" && pwd)/vorel-uploader"

work="$(mktemp -d /tmp/vorel-overlay-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/overlay_watch" "$root/bench/overlay_watch.c" -lX11 -lXtst

for size in "${sizes[@]}"; do
  mkdir -p "$work/$size"
  "$root/scripts/desktop-session" --screen "${size}x24" -- \
    bash "$root/bench/overlay_latency.sh" --inside "$bin" "$work/overlay_watch" "$runs" "$work/$size" "$size"
done

echo "Trigger to the overlay showing the desktop picture, $runs runs each, alternating; ms: median, min, max;"
echo "for ours also the median until its page has drawn over it (help line included), for flameshot"
echo "the median until the screen first changed (its window up)"
printf '%10s %8s %7s %7s %7s %10s %7s %7s %7s %7s   %s\n' desktop ours min max page flameshot min max up \
  ratio "load 1/5/15 min before / after"
cat "$work/results.txt"
