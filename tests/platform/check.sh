#!/bin/sh
# Builds the platform replay (tests/platform/replay.c and the library's own
# sources, nothing else) for the host and for each platform named, runs
# each on the same inputs and compares the digests line by line with the
# host's: the output is the same little-endian PCM, and the records the
# same values, on every platform.
#
#   tests/platform/check.sh PLATFORM... [-- PATH...]
#
# Platforms:
#   msan   clang with MemorySanitizer (origins tracked), run on the host
#   s390x  big-endian 64-bit: s390x-linux-gnu-g++, static, under qemu-s390x
#   i686   32-bit x86: i686-linux-gnu-g++, static, run on the host (or
#          under qemu-i386 where the kernel runs no 32-bit programs)
#   native the host's g++ again (compares a build with itself)
#
# PATHs: inputs (directories: every file in them); default: the fuzz
# corpora, the interoperability fixtures and the bundled sample. Builds go to
# $PLATFORM_BUILD_DIR (default build-platform). Exits non-zero on a build
# failure, a sanitizer finding or a digest that differs.
set -eu
cd "$(dirname "$0")/../.."
out="${PLATFORM_BUILD_DIR:-build-platform}"
platforms=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    platforms="$platforms $1"
    shift
done
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
    inputs="$*"
else
    inputs="fuzz/corpus $(ls tests/data/*.dv) samples/sample.dv"
fi
[ -n "$platforms" ] || { echo "usage: $0 PLATFORM... [-- PATH...]" >&2; exit 2; }
mkdir -p "$out"
jobs="${JOBS:-$(nproc)}"

# build NAME CXX "FLAGS": the library's sources and the replay, compiled
# with CXX (the C file as C), linked with CXX.
build() {
    name="$1" cxx="$2" flags="$3"
    dir="$out/$name"
    rm -rf "$dir"
    mkdir -p "$dir"
    command -v "$cxx" >/dev/null || { echo "$name: $cxx not found" >&2; return 1; }
    objs=""
    for src in $(find demux_dv/src -name '*.cpp' | sort); do
        obj="$dir/$(echo "$src" | tr / _).o"
        objs="$objs $obj"
        echo "$cxx -std=c++20 -fno-exceptions -fno-rtti $flags -Idemux_dv/include -Idemux_dv/src -Idemux_dv/internal -DZR_DEMUX_DV_BUILD -c $src -o $obj"
    done > "$dir/compile.txt"
    echo "$cxx -x c -std=c99 $flags -Idemux_dv/include -c tests/platform/replay.c -o $dir/replay.o" >> "$dir/compile.txt"
    # One compile a line, JOBS at a time.
    if ! tr '\n' '\0' < "$dir/compile.txt" | xargs -0 -P "$jobs" -I{} sh -c '{}'; then
        echo "$name: compile failed" >&2
        return 1
    fi
    # shellcheck disable=SC2086
    $cxx $flags -o "$dir/replay" "$dir/replay.o" $objs
}

# run NAME FILE INPUTS...: the digests of NAME's replay of INPUTS into FILE.
run() {
    name="$1" file="$2"
    shift 2
    bin="$out/$name/replay"
    args="$*"
    case "$name" in
        s390x) set -- qemu-s390x -L /usr/s390x-linux-gnu "$bin" ;;
        i686)
            if "$bin" /dev/null >/dev/null 2>&1; then set -- "$bin"; else set -- qemu-i386 -L /usr/i686-linux-gnu "$bin"; fi ;;
        *) set -- "$bin" ;;
    esac
    # shellcheck disable=SC2086
    "$@" $args > "$file"
}

common="-O2 -g -Wall -Wextra -Werror"
flags_for() {
    case "$1" in
        host | native) echo "g++ $common" ;;
        msan) echo "clang++ -O1 -g -Wall -Wextra -Werror -fsanitize=memory -fsanitize-memory-track-origins=2 -fno-omit-frame-pointer -fno-sanitize-recover=all" ;;
        s390x) echo "s390x-linux-gnu-g++ $common -static" ;;
        i686) echo "i686-linux-gnu-g++ $common -static" ;;
        *) echo "unknown platform $1" >&2; return 1 ;;
    esac
}

set -- $(flags_for host)
cxx="$1"; shift
build host "$cxx" "$*"
# shellcheck disable=SC2086
run host "$out/host.txt" $inputs
echo "host: $(wc -l < "$out/host.txt") inputs"
status=0
for p in $platforms; do
    set -- $(flags_for "$p")
    cxx="$1"; shift
    if ! build "$p" "$cxx" "$*"; then
        echo "$p: BUILD FAILED"; status=1; continue
    fi
    # shellcheck disable=SC2086
    if ! run "$p" "$out/$p.txt" $inputs; then
        echo "$p: REPLAY FAILED (see the output above)"; status=1; continue
    fi
    if cmp -s "$out/host.txt" "$out/$p.txt"; then
        echo "$p: all $(wc -l < "$out/$p.txt") digests equal the host's"
    else
        echo "$p: DIGESTS DIFFER from the host's:"
        diff "$out/host.txt" "$out/$p.txt" | head -20
        # Which views and calls of the first such input differ.
        first="$(diff "$out/host.txt" "$out/$p.txt" | sed -n 's/^< [0-9a-f]* //p' | head -1)"
        if [ -n "$first" ]; then
            run host "$out/host-v.txt" -v "$first"
            run "$p" "$out/$p-v.txt" -v "$first"
            echo "views of $first (host, then $p):"
            diff "$out/host-v.txt" "$out/$p-v.txt" | head -40
        fi
        status=1
    fi
done
exit $status
