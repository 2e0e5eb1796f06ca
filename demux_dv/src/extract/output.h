// Output straight from the audio data: the selected sub-channels of the DIF
// channels extracted once are deshuffled (and expanded) directly into the
// host's buffer, column by column, with the bytes that the sample planes
// would have held; sub-channels of DIF channels read more than once go
// through the planes, so that the later reading overwrites the earlier one
// sample by sample exactly as there.
#ifndef DV_EXTRACT_OUTPUT_H
#define DV_EXTRACT_OUTPUT_H

#include <cstdint>

#include "dif/context.h"

// How a DIF channel's audio was taken in this call.
struct dv_channelaudio {
    uint8_t extracted;  // its audio was deshuffled (or is to be)
    uint8_t inplanes;   // read more than once: its samples are in the planes
    uint8_t dsf;
    uint8_t bits;
    int32_t rate;
};

// Writes samplecount sample frames of the selected sub-channels (entries
// equal to 1, [DIF channel][half][member] order), `stride` bytes apart.
void dv_writeoutput(const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected);

#endif
