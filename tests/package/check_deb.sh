#!/bin/sh
# Builds the Debian package with CPack and checks what it holds: unpacked,
# its dvaudio extracts the bundled sample with its libraries.
#   check_deb.sh BUILD_DIR SOURCE_DIR
set -eu
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/*.deb)"
dpkg-deb -c "$deb" > "$work/list"
for f in bin/dvaudio include/zr_demux_dv.h libzr_demux_dv.so.1 zr_demux_dv.pc zr_demux_dvConfig.cmake; do
    grep -q "$f" "$work/list" || { echo "missing from the package: $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/dvaudio" extract -q "$src/samples/sample.dv" -o "$work/sample.wav"
test -s "$work/sample.wav"
echo "package $(basename "$deb"): ok"
