// The decoders of AAUX codes into rates, widths and counts. (The decoded
// packs and their readers are in the internal API, dv_internal.h.)
//
// Clean header (see geometry.h).
#ifndef DV_DIF_PACKS_H
#define DV_DIF_PACKS_H

#include <cstdint>

#include "../../internal/dv_internal.h"

// Value decoders; unknown codes give 0.
constexpr int32_t dv_samplerate(uint8_t smp) {
    return smp == 0 ? 48000 : smp == 1 ? 44100 : smp == 2 ? 32000 : 0;
}
constexpr int32_t dv_quantbits(uint8_t qu) {
    return qu == 0 ? 16 : qu == 1 ? 12 : qu == 2 ? 20 : 0;
}
constexpr int32_t dv_audioblocks(uint8_t stype) {
    return stype == 0 ? 2 : stype == 2 ? 4 : stype == 3 ? 8 : 0;
}

// Least samples per frame by dsf and smp, plus af_size. dsf above 1 reads
// as 1; an smp of 3..7 has no entry and gives 0 samples.
constexpr uint32_t dv_samplesperframe(uint8_t dsf, uint32_t smp, uint32_t af_size) {
    constexpr uint32_t minimum[2][3] = {{1580, 1452, 1053}, {1896, 1742, 1264}};
    if (smp > 2) return 0;
    return minimum[dsf ? 1 : 0][smp] + af_size;
}

#endif
