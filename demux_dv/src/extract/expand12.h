// 12-bit nonlinear audio: splitting three-byte groups into two codes placed
// sign-extended in the sample planes, and expansion to 16-bit linear.
#ifndef DV_EXTRACT_EXPAND12_H
#define DV_EXTRACT_EXPAND12_H

#include <cstdint>

#include "dif/context.h"

// High byte of the placed code whose bits 11..4 are b: its top nibble
// sign-extended.
constexpr uint8_t dv_highbyte12(uint8_t b) {
    constexpr uint8_t extend[16] = {0, 1, 2, 3, 4, 5, 6, 7, 248, 249, 250, 251, 252, 253, 254, 255};
    return extend[b >> 4];
}

// Low byte of code A (b0 and the high nibble of b2).
constexpr uint8_t dv_lowbytefirst12(uint8_t b0, uint8_t b2) {
    return static_cast<uint8_t>(((b0 << 4) & 0xFF) | (b2 >> 4));
}

// Low byte of code B (b1 and the low nibble of b2).
constexpr uint8_t dv_lowbytesecond12(uint8_t b1, uint8_t b2) {
    return static_cast<uint8_t>(((b1 << 4) & 0xFF) | (b2 & 0x0F));
}

// Expands a placed code (-2048..2047 as a 16-bit word) to a 16-bit linear
// sample; other words come back unchanged.
constexpr uint16_t dv_expandsample12(uint16_t y) {
    const int32_t code = static_cast<int16_t>(y);
    if (code < -2048 || code > 2047) return y;
    // Positive half: segments of 256 codes, each doubling the step.
    auto positive = [](int32_t v) -> int32_t {
        if (v < 512) return v;
        const int32_t k = v / 256 - 1;
        return (v - 256 * k) * (1 << k);
    };
    // The negative half mirrors the positive one about -1/2.
    const int32_t linear = code >= 0 ? positive(code) : -1 - positive(-1 - code);
    return static_cast<uint16_t>(linear);
}

// Expands the first count samples of all four sub-channels in place.
void dv_expand12(uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t count);

#endif
