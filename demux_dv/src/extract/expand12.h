// 12-bit nonlinear audio: the one split of a three-byte group into its two
// 12-bit codes, the codes placed sign-extended as 16-bit words (the bytes
// the sample planes hold), and the expansion to 16-bit linear samples, as a
// function and as a table of every code.
#ifndef DV_EXTRACT_EXPAND12_H
#define DV_EXTRACT_EXPAND12_H

#include <array>
#include <cstdint>

#include "../dif/geometry.h"

// The two codes of a group b0 b1 b2: A is b0 with the high nibble of b2, B
// is b1 with the low nibble of b2.
constexpr uint32_t dv_firstcode12(uint8_t b0, uint8_t b2) { return uint32_t(b0) << 4 | uint32_t(b2) >> 4; }
constexpr uint32_t dv_secondcode12(uint8_t b1, uint8_t b2) { return uint32_t(b1) << 4 | (b2 & 0x0Fu); }

// A code placed as a 16-bit word: sign-extended from bit 11.
constexpr uint16_t dv_placecode12(uint32_t code) {
    return static_cast<uint16_t>(code & 0x800 ? code | 0xF000 : code);
}

// High byte of the placed code whose bits 11..4 are b.
constexpr uint8_t dv_highbyte12(uint8_t b) { return static_cast<uint8_t>(dv_placecode12(uint32_t(b) << 4) >> 8); }

// Low byte of code A (b0 and the high nibble of b2).
constexpr uint8_t dv_lowbytefirst12(uint8_t b0, uint8_t b2) {
    return static_cast<uint8_t>(dv_firstcode12(b0, b2) & 0xFF);
}

// Low byte of code B (b1 and the low nibble of b2).
constexpr uint8_t dv_lowbytesecond12(uint8_t b1, uint8_t b2) {
    return static_cast<uint8_t>(dv_secondcode12(b1, b2) & 0xFF);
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

// Linear sample of every 12-bit code.
constexpr std::array<uint16_t, 4096> dv_expandtable12() {
    std::array<uint16_t, 4096> t{};
    for (uint32_t code = 0; code < 4096; ++code) t[code] = dv_expandsample12(dv_placecode12(code));
    return t;
}
inline constexpr std::array<uint16_t, 4096> dv_expanded12 = dv_expandtable12();

constexpr uint16_t dv_expandcode12(uint32_t code) { return dv_expanded12[code & 0xFFFu]; }

// Expands the first count samples of all four sub-channels in place.
void dv_expand12(uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t count);

#endif
