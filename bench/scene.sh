#!/usr/bin/env bash
# Draws the desktop every bench shows, at any size: a gradient wallpaper, an
# editor with text, a terminal, a photo viewer showing a real photograph and a
# panel. The layout is drawn for 3840x2160 and scaled; text keeps its point
# size, as on a real screen. Writes DIR/desktop.png and DIR/scene.env, which
# names the rectangles the selection benches use (x y w h).
#
#   bench/scene.sh W H DIR
#   BENCH_SCENE_CACHE=FOLDER   keep each size's scene there and reuse it
set -euo pipefail
w="$1" h="$2" dir="$3"
cache="${BENCH_SCENE_CACHE:+$BENCH_SCENE_CACHE/${w}x$h}"
if [ -n "$cache" ] && [ -s "$cache/scene.env" ]; then
  cp "$cache/desktop.png" "$cache/scene.env" "$dir/"
  exit 0
fi
# A photograph from Debian's lomiri-wallpapers-16.04 (scripts/bootstrap installs it).
photo="${BENCH_PHOTO:-/usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg}"
[ -r "$photo" ] || { echo "scene.sh: no photo at $photo (install lomiri-wallpapers-16.04)" >&2; exit 1; }
cd "$dir"
sx() { echo $(($1 * w / 3840)); }
sy() { echo $(($1 * h / 2160)); }

# Windows: a title bar of 36 px over the content, as a window manager would draw it.
window() {  # OUT W H TITLE BAR_COLOUR BODY_IMAGE
  convert -size "$2x$3" xc:'#dcdcdc' -fill "$5" -draw "rectangle 0,0 $2,36" -fill white \
    -font DejaVu-Sans -pointsize 18 -annotate +14+25 "$4" "$6" -geometry +0+36 -composite "$1"
}
ew=$(sx 1740) eh=$(sy 1360) tw=$(sx 1540) th=$(sy 1060) pw=$(sx 1440) ph=$(sy 960)
convert -size "${ew}x$((eh - 36))" xc:white -fill '#202020' -font DejaVu-Sans -pointsize 17 \
  -annotate +16+24 "$(head -n 90 /usr/share/common-licenses/GPL-3)" doc.png
convert -size "${tw}x$((th - 36))" xc:'#1e1e1e' -fill '#d0d0d0' -font DejaVu-Sans-Mono -pointsize 15 \
  -annotate +10+20 "$(head -n 70 /usr/share/common-licenses/Apache-2.0)" term.png
convert "$photo" -resize "${pw}x$((ph - 36))^" -gravity center -extent "${pw}x$((ph - 36))" photo.png
window editor.png "$ew" "$eh" 'Document - Editor' '#2b2b2b' doc.png
window terminal.png "$tw" "$th" 'Terminal' '#333333' term.png
window viewer.png "$pw" "$ph" 'Photo viewer' '#2b2b2b' photo.png
convert -size "${w}x${h}" gradient:'#3a6186-#89253e' \
  editor.png -geometry "+$(sx 120)+$(sy 140)" -composite \
  terminal.png -geometry "+$(sx 2100)+$(sy 160)" -composite \
  viewer.png -geometry "+$(sx 1300)+$(sy 1100)" -composite \
  -fill '#202020' -draw "rectangle 0,$((h - 40)) $w,$h" -fill white -font DejaVu-Sans -pointsize 14 \
  -gravity southeast -annotate +16+12 '12:00' \
  -depth 8 -type TrueColor desktop.png

{
  # The photograph alone, inside the viewer.
  echo "SEL_PHOTO='$(($(sx 1300) + 10)) $(($(sy 1100) + 46)) $((pw - 20)) $((ph - 56))'"
  # Text alone: the part of the editor no other window covers.
  echo "SEL_TEXT='$(($(sx 120) + 10)) $(($(sy 140) + 46)) $(($(sx 1300) - $(sx 120) - 20)) $(($(sy 1100) - $(sy 140) - 56))'"
  # What a user picks most: text, window edges, wallpaper and part of the photo.
  echo "SEL_MIXED='$(sx 1000) $(sy 800) $(sx 1800) $(sy 1100)'"
} >scene.env
if [ -n "$cache" ]; then
  mkdir -p "$cache"
  cp desktop.png "$cache/"
  cp scene.env "$cache/"  # last: it marks the cached scene complete
fi
