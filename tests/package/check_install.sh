#!/bin/sh
# Installs the build into a temporary prefix, then builds the example host
# out of tree against it twice, through find_package and through
# pkg-config, runs both on a fixture and compares their PCM with the
# encoder's.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -eu
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'zr_demux_dv.pc' | head -1)")/.."
test -f "$prefix/include/zr_demux_dv.h"
ls "$libdir"/libzr_demux_dv.* >/dev/null

# Reference: the first frame of the 525/60 fixture, 1600 stereo sample frames.
head -c 6400 "$src/tests/data/ntsc_48k.pcm" > "$work/want.pcm"

cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/probe_file" "$src/tests/data/ntsc_48k.dv" "$work/a.pcm" >/dev/null
cmp "$work/a.pcm" "$work/want.pcm"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists zr_demux_dv
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/pc_probe" "$src/examples/probe_file.c" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs zr_demux_dv) -Wl,-rpath,"$libdir"
"$work/pc_probe" "$src/tests/data/ntsc_48k.dv" "$work/b.pcm" >/dev/null
cmp "$work/b.pcm" "$work/want.pcm"
echo "install, find_package and pkg-config: ok"
