// The audio position rule: where sample n of a half lies in a DIF channel's
// audio data (DIF sequence, audio block, byte), the positions a rate fills
// and those read, and a walk over a half's samples in time order. (The
// positions a half holds are dv_heldpositions, dif/geometry.h.)
//
// dv_position and dv_audioposition are in the internal API (dv_internal.h).
//
// Clean header (see dif/geometry.h).
#ifndef DV_EXTRACT_POSITION_H
#define DV_EXTRACT_POSITION_H

#include <array>
#include <cstdint>

#include "../../internal/dv_internal.h"

// The position rule repeats every 9S samples: sample n = 9S x j + r of a half
// lies in the same audio block as sample r, 2j (16-bit) or 3j (12-bit) bytes
// further on. Entry r is that block's start in the half's payload seen as
// one flat array (DIF sequence x 648 + block x 72).
template <uint32_t S>
constexpr std::array<uint16_t, 9 * S> dv_grouprows() {
    std::array<uint16_t, 9 * S> rows{};
    for (uint32_t r = 0; r < 9 * S; ++r) {
        const dv_position p = dv_audioposition(r, S);
        rows[r] = static_cast<uint16_t>(p.sequence * DV_AUDIOBLOCKS * DV_DATABYTES + p.block * DV_DATABYTES);
    }
    return rows;
}
inline constexpr std::array<uint16_t, 45> dv_rows525 = dv_grouprows<5>();
inline constexpr std::array<uint16_t, 54> dv_rows625 = dv_grouprows<6>();

// The same rows as offsets of 32 bits, for the vector writers: in the
// payload, and in a DIF channel whose usual audio blocks hold the rows (row
// s, block k: the data area of block 6 + 16k of DIF sequence s; past 65535
// in 625/50).
template <uint32_t S, bool InFrame>
constexpr std::array<uint32_t, 9 * S> dv_grouprows32() {
    std::array<uint32_t, 9 * S> rows{};
    for (uint32_t r = 0; r < 9 * S; ++r) {
        const dv_position p = dv_audioposition(r, S);
        rows[r] = InFrame ? dv_audioblockoffset(p.sequence, p.block) + DV_DATAOFFSET
                          : p.sequence * DV_AUDIOBLOCKS * DV_DATABYTES + p.block * DV_DATABYTES;
    }
    return rows;
}
inline constexpr std::array<uint32_t, 45> dv_payloadrows525 = dv_grouprows32<5, false>();
inline constexpr std::array<uint32_t, 54> dv_payloadrows625 = dv_grouprows32<6, false>();
inline constexpr std::array<uint32_t, 45> dv_framerows525 = dv_grouprows32<5, true>();
inline constexpr std::array<uint32_t, 54> dv_framerows625 = dv_grouprows32<6, true>();

// Positions of a half that a DIF channel's rate and quantisation fill (0
// for an unknown rate): those the rate fills at 16 bits, for 12-bit audio
// no more than the half holds (12-bit audio above 32 kHz does not fit).
constexpr uint32_t dv_filledpositions(uint8_t dsf, int32_t rate, uint8_t bits) {
    uint32_t count = 0;
    switch (rate) {
    case 48000: count = dsf ? 1944 : 1620; break;
    case 44100: count = dsf ? 1786 : 1489; break;
    case 32000: count = dsf ? 1296 : 1080; break;
    default: break;
    }
    const uint32_t held = dv_heldpositions(dsf, bits == 12 ? 12 : 16);
    return count > held ? held : count;
}

// Positions to read for a DIF channel whose frame carries `samples` samples
// per sub-channel: those its rate fills, or more when the count says so (a
// count above what the rate fills passes no layout's rules; the structural
// reading admits it up to the data areas' capacity).
constexpr uint32_t dv_readpositions(uint8_t dsf, int32_t rate, uint8_t bits, uint32_t samples) {
    const uint32_t filled = dv_filledpositions(dsf, rate, bits);
    return samples > filled ? samples : filled;
}

// Calls place(offset) for samples 0 .. count - 1 of a half in time order,
// offset being the sample's first byte in the half's payload seen as one
// flat array, for samples `bytes` wide (2, or 3 for a 12-bit group): whole
// groups of 9S samples first, then the last partial group.
template <class Place>
void dv_eachposition(uint8_t dsf, uint32_t bytes, uint32_t count, Place place) {
    const uint16_t *rows = dsf ? dv_rows625.data() : dv_rows525.data();
    const uint32_t group = DV_AUDIOBLOCKS * dv_halfsequences(dsf);
    const uint32_t whole = count / group;
    for (uint32_t j = 0; j < whole; ++j)
        for (uint32_t r = 0; r < group; ++r) place(rows[r] + bytes * j);
    for (uint32_t r = 0; r < count - whole * group; ++r) place(rows[r] + bytes * whole);
}

#endif
