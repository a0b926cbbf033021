#!/usr/bin/env bash
# Builds vorel-host's own Debian package from a finished build tree.
#
# usage: build_deb.sh BUILD_DIR OUT_DIR   (prints the path of the .deb)
set -euo pipefail
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
stage="$(mktemp -d /tmp/vorel-host-deb.XXXXXX)"
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --component vorel-host --prefix /usr >/dev/null
mkdir -p "$stage/root/DEBIAN" "$stage/root/usr/share/doc/vorel-host"
cp "$here/copyright" "$stage/root/usr/share/doc/vorel-host/copyright"

# Library dependencies as dpkg-shlibdeps finds them in the binary.
mkdir -p "$stage/debian"
: >"$stage/debian/control"
depends="$(cd "$stage" && dpkg-shlibdeps -O -e"root/usr/bin/vorel-host" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"

cat >"$stage/root/DEBIAN/control" <<CONTROL
Package: vorel-host
Version: $version
Architecture: $arch
Maintainer: Vorel <packages@vorel.example>
Section: web
Priority: optional
Homepage: https://vorel.example
Depends: $depends, adduser
Installed-Size: $(du -sk "$stage/root/usr" | cut -f1)
Description: image host for the Vorel screenshot uploader
 The HTTP image host the Vorel desktop program uploads to: POST /v1/upload,
 GET /v1/images, DELETE /v1/images/KEY with bearer tokens, and public,
 cacheable image links. Records in SQLite and images in files under
 /var/lib/vorel-host; managed with "vorel-host token create NAME".
CONTROL
echo /etc/vorel-host/vorel-host.conf >"$stage/root/DEBIAN/conffiles"
install -m 0755 "$here/postinst" "$stage/root/DEBIAN/postinst"
install -m 0755 "$here/prerm" "$stage/root/DEBIAN/prerm"
install -m 0755 "$here/postrm" "$stage/root/DEBIAN/postrm"

deb="$out/vorel-host_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage/root" "$deb" >/dev/null
echo "$deb"
