#!/usr/bin/env bash
# Builds the Debian package from a finished build tree and checks what a user's
# system would get from it: the files in their places, the desktop entry and
# metainfo valid as installed, icons of the sizes their folders claim, a binary
# whose libraries all resolve, and dependencies apt can satisfy.
#
# usage: test_deb.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$(dirname "$0")/../.." && pwd)"
app_id=app.vorel.ScreenshotUploader
tmp="$(mktemp -d /tmp/vorel-deb.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure
  local what="$1"; shift
  if "$@" >"$tmp/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAIL: $what"; sed 's/^/    /' "$tmp/out"; failures=$((failures + 1))
  fi
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out-deb" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$tmp"/out-deb/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got ${debs[*]}"; exit 1; }
deb="${debs[0]}"
echo "built $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
check "package name" test "$(field Package)" = vorel-uploader
# The version is set once, in the project's CMakeLists.txt.
version=$(sed -n 's/^project(vorel-uploader VERSION \([^ )]*\).*/\1/p' "$source/CMakeLists.txt")
check "package version" test -n "$version" -a "$(field Version)" = "$version"
check "section" test "$(field Section)" = graphics
check "maintainer" test -n "$(field Maintainer)"
# The libraries the program links, found by dpkg-shlibdeps, not typed by hand.
depends="$(field Depends)"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libbrotli1 libdeflate0 libx11-6 libxrandr2 libc6; do
  check "depends on $lib" grep -q "\b$lib\b" <<<"$depends"
done
check "recommends a Secret Service" grep -q gnome-keyring <<<"$(field Recommends)"
# Reading text: the English and simplified Chinese models are needed, the others recommended.
for model in tesseract-ocr-eng tesseract-ocr-chi-sim; do
  check "depends on $model" grep -qw "$model" <<<"$(tr ',' '\n' <<<"$depends" | grep -v '|')"
done
check "recommends the other text models" grep -qw tesseract-ocr-all <<<"$(field Recommends)"
for package in tesseract-ocr-eng tesseract-ocr-chi-sim tesseract-ocr-all; do
  check "$package is in the archive" apt-cache show "$package"
done
# Without a CJK font the Chinese texts are empty boxes. Every alternative must
# be a package apt knows, or a system lacking the first one cannot install us.
cjk_fonts="$(tr ',' '\n' <<<"$depends" | grep 'fonts-' | sed 's/([^)]*)//g; s/|/ /g' || true)"
check "depends on a CJK font" grep -qw fonts-wqy-microhei <<<"$cjk_fonts"
for font in $cjk_fonts; do
  check "CJK font $font is in the archive" apt-cache show "$font"
done

# Exactly these files, nothing else.
expected="$tmp/expected"
{
  echo "./usr/bin/vorel-uploader"
  echo "./usr/lib/vorel-uploader/vorel-uploader"
  echo "./usr/lib/vorel-uploader/web-extensions/libvorel-page-extension.so"
  echo "./usr/share/applications/$app_id.desktop"
  echo "./usr/share/applications/$app_id.ScreenAccess.desktop"
  echo "./usr/share/metainfo/$app_id.metainfo.xml"
  echo "./usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  for size in 16 24 32 48 64 256; do echo "./usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"; done
} | sort >"$expected"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$tmp/listed"
check "files in their places" diff -u "$expected" "$tmp/listed"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
check "desktop entry valid" desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
check "screen access entry valid" desktop-file-validate "$root/usr/share/applications/$app_id.ScreenAccess.desktop"
# KWin serves its screenshots to the process whose executable the entry names: the program, not its launcher.
check "screen access entry names the program" grep -qx "Exec=/usr/lib/vorel-uploader/vorel-uploader" \
  "$root/usr/share/applications/$app_id.ScreenAccess.desktop"
check "metainfo valid" appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"

# A key of the main group only: the desktop actions below it have their own Name and Exec.
entry() { sed -n "/^\[Desktop Action/q; s/^$1=//p" "$root/usr/share/applications/$app_id.desktop"; }
check "entry starts the installed binary" test -x "$root/usr/bin/$(entry Exec)"
check "entry names the installed icon" test "$(entry Icon)" = "$app_id"
check "entry name" test "$(entry Name)" = "Vorel Screenshot Uploader"
check "metainfo release matches the package" \
  grep -q "<release version=\"$(field Version)\"" "$root/usr/share/metainfo/$app_id.metainfo.xml"
check "metainfo launches the entry" \
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$root/usr/share/metainfo/$app_id.metainfo.xml"

png_size() {  # width x height from the PNG header
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}
for size in 16 24 32 48 64 256; do
  check "icon ${size}x${size} has that size" test "$(png_size "$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")" = "${size}x${size}"
done

for binary in usr/bin/vorel-uploader usr/lib/vorel-uploader/vorel-uploader; do
  check "every library of $binary resolves" bash -c "! ldd '$root/$binary' | grep -q 'not found'"
done
# The launcher finds the program where the package puts it, wherever the tree lies.
check "the launcher runs the installed program" \
  test "$("$root/usr/bin/vorel-uploader" --version)" = "Vorel Screenshot Uploader $(field Version)"
# apt resolves the package against this system's package lists without installing it.
check "apt can install it" apt-get install --simulate -q "$deb"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
