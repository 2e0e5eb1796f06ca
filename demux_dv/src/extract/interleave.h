// Output interleaving: the selected sub-channels as 16-bit little-endian PCM,
// one sample frame every `stride` bytes.
#ifndef DV_EXTRACT_INTERLEAVE_H
#define DV_EXTRACT_INTERLEAVE_H

#include <cstdint>

#include "dif/context.h"

// selected: the 16 entries [DIF channel][half][member]; an entry selects
// only when it equals 1. Writes nothing when samplecount is 0.
void dv_interleave(const dv_channelstate *channels, uint8_t *out_buffer, uint32_t samplecount,
                   int32_t stride, const int32_t *selected);

#endif
