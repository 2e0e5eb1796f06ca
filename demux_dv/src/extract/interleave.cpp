/*
 * Gathers the selected planes of all DIF channels, then writes them as little-endian 16-bit
 * samples, one sample frame every stride bytes. Bytes of a frame past the selected samples are
 * left untouched.
 */
#include "extract/interleave.h"

void dv_interleave(const dv_channelstate *channels, uint8_t *out_buffer, uint32_t samplecount,
                   int32_t stride, const int32_t *selected) {
    if (samplecount == 0) return;
    // The sources in output order, found once for the whole frame.
    const uint8_t (*sources[16])[DV_PLANESAMPLES];
    uint32_t count = 0;
    // Entry 6, for example, is plane 2 of DIF channel 1.
    for (uint32_t entry = 0; entry < 16; ++entry)
        if (selected[entry] == 1) sources[count++] = channels[entry / 4].planes[entry % 4];
    int64_t offset = 0;
    for (uint32_t i = 0; i < samplecount; ++i, offset += stride) {
        uint8_t *frame = out_buffer + offset;
        for (uint32_t k = 0; k < count; ++k) {
            frame[2 * k] = sources[k][0][i];
            frame[2 * k + 1] = sources[k][1][i];
        }
    }
}
