#!/bin/sh
# Remakes the seeds of fuzz_container (fuzz/corpus/containers): files that
# Debian's ffmpeg and dvgrab write from the DV fixtures, cut a few KiB into
# their first frame so that each seed is small but holds the container's
# whole header (and, for a movie with its index first, the whole index).
set -eu
cd "$(dirname "$0")"
data=../tests/data
out=corpus/containers
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }

# seed NAME FILE: FILE up to 2 KiB past the start of its first DIF frame.
seed() {
    at=$(LC_ALL=C grep -obUaP '\x1f\x07\x00' "$2" | head -1 | cut -d: -f1)
    head -c $((at + 2048)) "$2" > "$out/$1"
}

ff -i $data/pal_48k.dv -c:v copy -c:a pcm_s16le "$tmp/a.avi" && seed avi_type2 "$tmp/a.avi"
ff -i $data/ntsc_48k.dv -c copy -movflags +faststart -f mov "$tmp/a.mov" && seed mov_sowt "$tmp/a.mov"
ff -i $data/ntsc_48k.dv -c:v copy -c:a pcm_s24le -movflags +faststart -f mov "$tmp/b.mov" && seed mov_in24 "$tmp/b.mov"
ff -i $data/pal_48k.dv -c copy -f matroska "$tmp/a.mkv" && seed matroska "$tmp/a.mkv"
ff -i $data/pal_48k.dv -c copy -f mxf "$tmp/a.mxf" && seed mxf "$tmp/a.mxf"
ff -i $data/pal_48k.dv -map 0:v -c copy -f mxf_opatom "$tmp/b.mxf" && seed mxf_opatom "$tmp/b.mxf"
(cd "$tmp" && dvgrab -stdin -f dv1 -noavc t1_ < "$OLDPWD/$data/pal_48k.dv" >/dev/null 2>&1 && \
 dvgrab -stdin -f dv2 -noavc t2_ < "$OLDPWD/$data/pal_48k.dv" >/dev/null 2>&1)
seed avi_type1 "$tmp"/t1_001.avi
seed avi_type2_dvgrab "$tmp"/t2_001.avi
ls -l "$out"
