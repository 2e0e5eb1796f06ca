#!/bin/sh
# Regenerates the interoperability fixtures: short DV streams written by an
# independent encoder (Debian's ffmpeg, -f dv with the dvvideo codec) and the
# 16-bit little-endian PCM that the same program decodes from them. The
# tests read the committed files; ffmpeg is needed only to remake them.
#
#   name        system  rate   frames
#   ntsc_48k    525/60  48000  5   (the 1600/1602 sample cadence)
#   pal_48k     625/50  48000  2
#   pal_32k     625/50  32000  2
#   pal_44k     625/50  44100  2
#   dv50_ntsc   525/60  48000  1   (50 Mbit/s, two stereo pairs; packs the
#                                   25/50 Mbit/s rules refuse)
#
# Each channel carries its own deterministic signal: a tone plus a little
# seeded noise on the left, a different tone on the right.
set -eu
cd "$(dirname "$0")"
ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }
signal() { echo "aevalsrc=0.6*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*1000*t)-0.05*random(1):s=$1:c=stereo"; }

# Duration that yields `frames` whole frames at `fps` (the muxer drops a last
# frame that it has too little audio for).
duration() { awk -v n="$1" -v r="$2" 'BEGIN { split(r, f, "/"); d = (f[2] == "" ? 1 : f[2]); printf "%.4f", (n + 0.9) * d / f[1] }'; }

make() { # name size rate fps pix_fmt frames
    ff -f lavfi -i "testsrc=s=$2:r=$4" -f lavfi -i "$(signal "$3")" \
       -t "$(duration "$6" "$4")" -c:v dvvideo -pix_fmt "$5" -c:a pcm_s16le -f dv "$1.dv.tmp"
    mv "$1.dv.tmp" "$1.dv"
    ff -i "$1.dv" -map 0:a:0 -f s16le -c:a pcm_s16le "$1.pcm"
}

make ntsc_48k 720x480 48000 30000/1001 yuv411p 5
make pal_48k  720x576 48000 25 yuv420p 2
make pal_32k  720x576 32000 25 yuv420p 2
make pal_44k  720x576 44100 25 yuv420p 2

ff -f lavfi -i "testsrc=s=720x480:r=30000/1001" -f lavfi -i "$(signal 48000)" \
   -f lavfi -i "$(signal 48000)" -map 0:v -map 1:a -map 2:a -t "$(duration 1 30000/1001)" \
   -c:v dvvideo -pix_fmt yuv422p -c:a pcm_s16le -f dv dv50_ntsc.dv.tmp
mv dv50_ntsc.dv.tmp dv50_ntsc.dv
ls -l ./*.dv ./*.pcm
