// Bit-field reader and DIF block identification: the block ID and header
// flags of a DIF block, the DIF channel number and the odd-sequence test.
//
// Clean header (see geometry.h): offered by dv_internal.h.
#ifndef DV_DIF_BITS_H
#define DV_DIF_BITS_H

#include <cstdint>

#include "geometry.h"

// Block ID of a DIF block (bytes 0..2).
struct dv_blockid {
    uint8_t sct;   // section type; 3 for an audio block
    uint8_t fsc;   // FSC bit
    uint8_t fsp;   // FSP bit
    uint8_t dseq;  // DIF sequence number 0..15
    uint8_t dbn;   // DIF block number 0..255
};

// Header flags of a DIF channel's first block.
struct dv_headerflags {
    uint8_t dsf;  // 0: 525/60, 1: 625/50
    uint8_t tf1;  // 1: the DIF channel's audio is not read
    uint8_t tf2;
    uint8_t tf3;
};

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

inline void dv_readblockid(const uint8_t *block, dv_blockid *id) {
    id->sct = dv_bitfield(block, 0, 7, 5);
    id->dseq = dv_bitfield(block, 1, 7, 4);
    id->fsc = dv_bitfield(block, 1, 3, 3);
    id->fsp = dv_bitfield(block, 1, 2, 2);
    id->dbn = dv_bitfield(block, 2, 7, 0);
}

inline void dv_readheaderflags(const uint8_t *block, dv_headerflags *flags) {
    flags->dsf = dv_bitfield(block, 3, 7, 7);
    flags->tf1 = dv_bitfield(block, 5, 7, 7);
    flags->tf2 = dv_bitfield(block, 6, 7, 7);
    flags->tf3 = dv_bitfield(block, 7, 7, 7);
}

// DIF channel number 0..3 from FSC and FSP: FSP 1 gives FSC, FSP 0 gives FSC + 2.
inline uint8_t dv_channelindex(const uint8_t *block) {
    const uint8_t fsc = dv_bitfield(block, 1, 3, 3);
    const uint8_t fsp = dv_bitfield(block, 1, 2, 2);
    return fsp ? fsc : static_cast<uint8_t>(fsc + 2);
}

inline bool dv_oddsequence(uint8_t dseq) { return (dseq & 1u) != 0; }

#endif
