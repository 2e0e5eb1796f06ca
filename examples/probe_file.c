/*
 * A small host of zr_demux_dv: reads the first frame of a DV file, prints its
 * audio configuration in words and writes its audio as raw 16-bit
 * little-endian PCM.
 *
 *   probe_file IN.dv OUT.pcm
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zr_demux_dv.h"

/* A frame is at most four 625/50 DIF channels. */
#define MAX_FRAME (4u * 144000u)

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN.dv OUT.pcm\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 2;
    }
    static uint8_t frame[MAX_FRAME];
    size_t length = fread(frame, 1, MAX_FRAME, in);
    fclose(in);
    if (length < 8) {
        fprintf(stderr, "%s: too short for a DV frame\n", argv[1]);
        return 2;
    }
    /* One frame: as many DIF channels as follow DIF channel 0 in number
       order (byte 1 of a DIF channel's first block holds FSC and FSP). */
    const uint32_t channel = (frame[3] & 0x80) ? 144000u : 120000u;
    uint32_t used = 0;
    for (uint32_t n = 0; n < 4 && used + channel <= length; ++n) {
        const uint8_t fsc = (frame[used + 1] >> 3) & 1, fsp = (frame[used + 1] >> 2) & 1;
        if ((fsp ? fsc : fsc + 2u) != n) break;
        used += channel;
    }

    dv_audioinfo info;
    info.size = sizeof info;
    int32_t rc = dv_getaudioinfo(frame, used, &info);
    if (rc != DV_OK) {
        fprintf(stderr, "%s: not a frame the library can read (result %d)\n", argv[1], rc);
        return 1;
    }
    printf("system: %s, %u DIF channel(s)\n", channel == 144000u ? "625/50" : "525/60", used / channel);
    printf("audio: %d channel(s), %d Hz, %d-bit as coded, %s\n", info.channelcount, info.samplerate,
           info.bitspersample, info.lockedflag ? "unlocked" : "locked");
    for (int c = 0; c < 4; ++c)
        for (int h = 0; h < 2; ++h)
            for (int m = 0; m < 2; ++m)
                if (info.present[c][h][m]) {
                    printf("  DIF channel %d, %s half%s: %d samples\n", c, h ? "second" : "first",
                           m ? ", second 12-bit channel" : "", info.samplesperframe[c][h][m]);
                }
    if (info.channelcount == 0) {
        printf("no audio to extract\n");
        return 0;
    }

    /* Room for any frame's sample count, so the record could serve further
       frames of this configuration too. */
    uint8_t *pcm = malloc(DV_OUTBUFFER_BYTES(info.stride));
    uint32_t count = 0;
    rc = dv_demuxaudio(frame, used, pcm, &count, &info);
    if (rc != DV_OK) {
        fprintf(stderr, "%s: extraction failed (result %d)\n", argv[1], rc);
        free(pcm);
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out || fwrite(pcm, (size_t)info.stride, count, out) != count || fclose(out) != 0) {
        perror(argv[2]);
        free(pcm);
        return 2;
    }
    printf("wrote %u sample frames of %d bytes to %s\n", count, info.stride, argv[2]);

    dv_apiext_fn query = dv_demuxGetAPIExt(1);
    char version[12] = {0};
    if (query && query(4, version) == 0) printf("library version %s\n", version);
    free(pcm);
    return 0;
}
