#!/usr/bin/env bash
# Our screen grab and PNG writing against peer tools, as whole processes in the
# same run, on a private 3840x2160 Xvfb desktop that shows text, window chrome
# and a photo-like picture. Prints medians and ratios (ours / peer).
#
#   bench/compare_capture.sh [build-dir] [runs]     (default build/release, 10 runs)
#
# Installs hyperfine, maim, flameshot and imagemagick when missing; they are
# needed here only, not by the program or its tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" = "--inside" ]; then
  bench="$2" runs="$3" work="$4"
  cd "$work"
  # --- the scene: a wallpaper gradient, an editor with text, a terminal, a photo viewer
  # A photo as a viewer shows one: fine texture and sensor noise, decoded from a JPEG.
  convert -size 1400x900 plasma:fractal -blur 0x1 -attenuate 0.15 +noise Gaussian -quality 85 photo.jpg
  convert photo.jpg -depth 8 photo.png
  convert -size 1700x1300 xc:white -fill '#202020' -font DejaVu-Sans -pointsize 17 \
    -annotate +16+24 "$(head -n 60 /usr/share/common-licenses/GPL-3)" -depth 8 doc.png
  convert -size 1500x1000 xc:'#1e1e1e' -fill '#d0d0d0' -font DejaVu-Sans-Mono -pointsize 15 \
    -annotate +10+20 "$(head -n 55 /usr/share/common-licenses/Apache-2.0)" -depth 8 term.png
  convert -size 3840x2160 gradient:'#3a6186-#89253e' \
    \( -size 1740x1360 xc:'#dcdcdc' -fill '#2b2b2b' -draw 'rectangle 0,0 1740,36' -fill white \
       -font DejaVu-Sans -pointsize 18 -annotate +14+25 'Document - Editor' doc.png -geometry +20+50 -composite \) \
       -geometry +120+140 -composite \
    \( -size 1540x1060 xc:'#333333' -fill white -font DejaVu-Sans -pointsize 18 -annotate +14+25 'Terminal' \
       term.png -geometry +20+50 -composite \) -geometry +2100+160 -composite \
    \( -size 1440x960 xc:'#f0f0f0' -fill '#2b2b2b' -draw 'rectangle 0,0 1440,36' -fill white \
       -font DejaVu-Sans -pointsize 18 -annotate +14+25 'Photo viewer' photo.png -geometry +20+50 -composite \) \
       -geometry +1300+1100 -composite \
    -fill '#202020' -draw 'rectangle 0,2110 3840,2160' -depth 8 desktop.png
  "$bench" show-scene desktop.png

  # flameshot wants a writable config and a session bus, which desktop-session gives.
  hf=(hyperfine --style basic --warmup 2 --runs "$runs" --export-json)
  "${hf[@]}" full.json \
    -n ours "$bench desktop ours.png" \
    -n maim "maim maim.png" \
    -n flameshot "flameshot full -p flameshot.png" >/dev/null
  # A selection as a user would make it: the editor's text, window edges and part of the photo.
  sel=(1000 800 1800 1100)
  "${hf[@]}" select.json \
    -n ours "$bench select ${sel[*]} sel-ours.png ours" \
    -n libpng "$bench select ${sel[*]} sel-libpng.png libpng" >/dev/null

  python3 - "$runs" <<'PY'
import json, os, statistics, sys
def medians(path):
    return {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(open(path))["results"]}
full, sel = medians("full.json"), medians("select.json")
size = lambda f: os.path.getsize(f)
print(f"3840x2160 desktop, {sys.argv[1]} runs each, whole processes, medians")
print("Whole desktop to PNG (the overlay background):")
for name, f in (("ours", "ours.png"), ("maim", "maim.png"), ("flameshot", "flameshot.png")):
    print(f"  {name:10s} {full[name]:8.1f} ms  {size(f):>9} B")
print(f"  ours / maim      = {full['ours'] / full['maim']:.3f}  (target <= 0.15)")
print(f"  ours / flameshot = {full['ours'] / full['flameshot']:.3f}  (target <= 0.20)")
print("Selection 1800x1100 to PNG (the upload), grab included in both:")
for name, f in (("ours", "sel-ours.png"), ("libpng", "sel-libpng.png")):
    print(f"  {name:10s} {sel[name]:8.1f} ms  {size(f):>9} B")
print(f"  size ours / libpng = {size('sel-ours.png') / size('sel-libpng.png'):.3f}  (target <= 1)")
PY
  echo "Encoders alone on the same pixels (in one process, grab excluded):"
  for region in "1000 800 1800 1100" "150 200 1600 1200" "1330 1160 1380 880" "0 0 3840 2160"; do
    "$bench" compare $region "$runs"
  done
  "$bench" profile "$runs"
  exit 0
fi

build="${1:-$root/build/release}"
runs="${2:-10}"
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v maim >/dev/null || need+=(maim)
command -v flameshot >/dev/null || need+=(flameshot)
command -v convert >/dev/null || need+=(imagemagick)
if [ "${#need[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOREL_BUILD_BENCH=ON
cmake --build "$build" --target capture_bench
build="$(cd "$build" && pwd)"
work="$(mktemp -d /tmp/vorel-capture-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$root/scripts/desktop-session" --screen 3840x2160x24 -- \
  bash "$root/bench/compare_capture.sh" --inside "$build/bench/capture_bench" "$runs" "$work"
