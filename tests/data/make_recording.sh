#!/bin/sh
# Regenerates the recording-metadata fixtures: two-frame DV streams written
# by an independent encoder (Debian's ffmpeg, -f dv) with a start timecode
# and a creation time, which it writes as the subcode timecode pack and as
# the recording date and time packs (subcode, VAUX and AAUX). The tests read
# the committed files; ffmpeg is needed only to remake them.
#
#   name           system  timecode       creation time         frames' timecodes
#   rec_ntsc_df    525/60  00:00:59;29    2004-05-06T07:08:09   00:00:59;29, 00:01:00;02
#   rec_pal_wrap   625/50  23:59:59:24    1999-12-31T23:59:59   23:59:59:24, 00:00:00:00
set -eu
cd "$(dirname "$0")"
ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }

make() { # name size fps pix_fmt timecode creation
    ff -f lavfi -i "testsrc=s=$2:r=$3" -f lavfi -i "sine=sample_rate=48000" -ac 2 -t 0.1 \
       -timecode "$5" -metadata creation_time="$6" \
       -c:v dvvideo -pix_fmt "$4" -c:a pcm_s16le -f dv "$1.dv.tmp"
    mv "$1.dv.tmp" "$1.dv"
}

make rec_ntsc_df  720x480 30000/1001 yuv411p '00:00:59;29' 2004-05-06T07:08:09
make rec_pal_wrap 720x576 25         yuv420p '23:59:59:24' 1999-12-31T23:59:59
ls -l rec_*.dv
