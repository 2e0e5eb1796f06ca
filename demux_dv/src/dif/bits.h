// The bit-field reader of DIF bytes, and the odd-sequence test. (The block
// ID and header flags of a DIF block and the DIF channel number are in the
// internal API, dv_internal.h.)
//
// Clean header (see geometry.h).
#ifndef DV_DIF_BITS_H
#define DV_DIF_BITS_H

#include <cstdint>

#include "../../internal/dv_internal.h"

// Reads the b-bit field whose most significant bit is bit a - 1 of byte i of
// block. Returns 0 without reading when a > 8, b > 8 or a < b.
inline uint8_t dv_getbits(const uint8_t *block, uint32_t i, uint8_t a, uint8_t b) {
    constexpr uint8_t masks[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
    if (a > 8 || b > 8 || a < b) return 0;
    return static_cast<uint8_t>((block[i] & masks[a]) >> (a - b));
}

// Field at bits hi..lo of byte i.
inline uint8_t dv_bitfield(const uint8_t *block, uint32_t i, uint8_t hi, uint8_t lo) {
    return dv_getbits(block, i, static_cast<uint8_t>(hi + 1), static_cast<uint8_t>(hi - lo + 1));
}

inline bool dv_oddsequence(uint8_t dseq) { return (dseq & 1u) != 0; }

#endif
