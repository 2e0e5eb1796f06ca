#!/bin/sh
# Regenerates sample.dv, the bundled sample: three seconds of 525/60
# consumer DV (flat colour picture, 48 kHz 16-bit stereo: 440 Hz on the left,
# 660 Hz on the right, each slowly swelling), written by Debian's ffmpeg as an
# independent encoder.
set -eu
cd "$(dirname "$0")"
ffmpeg -hide_banner -nostdin -v error -y \
  -f lavfi -i "color=c=0x336699:s=720x480:r=30000/1001" \
  -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*0.5*t))|0.5*sin(2*PI*660*t)*(0.6+0.4*cos(2*PI*0.5*t)):s=48000:c=stereo" \
  -t 3.03 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -f dv sample.dv.tmp
mv sample.dv.tmp sample.dv
