#!/bin/sh
# Regenerates the fixtures of the structural reading path: real streams whose
# audio packs break the format rules, and the 16-bit little-endian PCM that
# Debian's ffmpeg decodes from each of their stereo streams. The tests read
# the committed files; the encoders are needed only to remake them.
#
# From ffmpeg (-f dv with the dvvideo codec), whose 50 and 100 Mbit/s
# streams carry LF=1, PA=0, TC=0 and ISR=1, and whose DIF channels without
# a stereo stream are filled with 0xFF:
#
#   name          layout      system  streams  frames  PCM
#   s50_ntsc_1    50 Mbit/s   525/60  1        2       .a0.pcm (DIF channel 1 0xFF)
#   s50_pal_2     50 Mbit/s   625/50  2        2       .a0.pcm .a1.pcm
#   s100_ntsc_2   100 Mbit/s  525/60  2        1       .a0.pcm .a1.pcm (2, 3 0xFF)
#   s100_pal_1    100 Mbit/s  625/50  1        1       .a0.pcm (1, 2, 3 0xFF)
#
# ffmpeg's stream k is DIF channel k; its two channels are the DIF channel's
# two halves.
#
# From encodedv (Debian package libdv-bin), whose first frame declares more
# samples than the consumer rules allow (AF_SIZE 56 at 44.1 kHz: 1508
# samples; AF_SIZE 35 at 32 kHz: 1088), the later frames the usual count:
#
#   af_first_44k  consumer    525/60  1        2       .pcm (1508, 1470)
#   af_first_32k  consumer    525/60  1        2       .pcm (1088, 1066)
#
# encodedv reads its file-name arguments after it has released them; a
# free() that does nothing, preloaded, keeps them readable.
#
# Each audio input carries its own tone, so that a stream that lands in the
# wrong DIF channel or half shows. The picture is one flat colour.
set -euf
cd "$(dirname "$0")"
ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }
tone() { echo "aevalsrc=0.5*sin(2*PI*$2*t)|0.3*sin(2*PI*$3*t)+0.05*(random(0)-0.5):s=$1:c=stereo"; }
duration() { awk -v n="$1" -v r="$2" 'BEGIN { split(r, f, "/"); d = (f[2] == "" ? 1 : f[2]); printf "%.4f", (n + 0.9) * d / f[1] }'; }

ffdv() { # name size fps frames streams
    set -- "$1" "$2" "$3" "$4" "$5"
    inputs="-f lavfi -i color=c=0x406080:s=$2:r=$3 -f lavfi -i $(tone 48000 440 1000)"
    maps="-map 0:v -map 1:a"
    if [ "$5" = 2 ]; then
        inputs="$inputs -f lavfi -i $(tone 48000 660 1500)"
        maps="$maps -map 2:a"
    fi
    # shellcheck disable=SC2086
    ff $inputs $maps -t "$(duration "$4" "$3")" -c:v dvvideo -pix_fmt yuv422p -c:a pcm_s16le \
       -f dv "$1.dv.tmp"
    mv "$1.dv.tmp" "$1.dv"
    k=0
    while [ "$k" -lt "$5" ]; do
        ff -i "$1.dv" -map "0:a:$k" -f s16le -c:a pcm_s16le "$1.a$k.pcm"
        k=$((k + 1))
    done
}

ffdv s50_ntsc_1 720x480 30000/1001 2 1
ffdv s50_pal_2 720x576 25 2 2
ffdv s100_ntsc_2 1280x1080 30000/1001 1 2
ffdv s100_pal_1 1440x1080 25 1 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'void free(void *p) { (void)p; }\n' > "$tmp/nofree.c"
cc -shared -fPIC -o "$tmp/nofree.so" "$tmp/nofree.c"
ff -f lavfi -i "color=c=0x406080:s=720x480:r=30000/1001" -frames:v 2 -start_number 0 -pix_fmt rgb24 \
   "$tmp/f%d.ppm"
for rate in 44100 32000; do
    name=af_first_$((rate / 1000))k
    ff -f lavfi -i "$(tone $rate 440 1000)" -t 0.2 -c:a pcm_s16le -bitexact -map_metadata -1 \
       -fflags +bitexact "$tmp/a.wav"
    LD_PRELOAD="$tmp/nofree.so" encodedv -a wav "$tmp/f%d.ppm" "$tmp/a.wav" > "$name.dv.tmp" 2> /dev/null
    mv "$name.dv.tmp" "$name.dv"
    ff -i "$name.dv" -map 0:a:0 -f s16le -c:a pcm_s16le "$name.pcm"
done
set +f
ls -l s50_* s100_* af_first_*
