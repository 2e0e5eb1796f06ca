// Frame geometry: the sizes of DIF blocks, sequences and channels, where the
// blocks of a DIF sequence usually lie, and how the DIF sequences of a DIF
// channel split into its two halves. Everything here is constexpr and
// depends only on the DSF flag (0: 525/60, 1: 625/50).
//
// Clean header: it includes nothing of the library's, so that dv_internal.h
// can offer it without an include path into src/.
#ifndef DV_DIF_GEOMETRY_H
#define DV_DIF_GEOMETRY_H

#include <cstdint>

inline constexpr uint32_t DV_BLOCKBYTES = 80;
inline constexpr uint32_t DV_SEQUENCEBLOCKS = 150;
inline constexpr uint32_t DV_SEQUENCEBYTES = DV_BLOCKBYTES * DV_SEQUENCEBLOCKS;  // 12000
inline constexpr uint32_t DV_CHANNELBYTES525 = 10 * DV_SEQUENCEBYTES;             // 120000
inline constexpr uint32_t DV_CHANNELBYTES625 = 12 * DV_SEQUENCEBYTES;             // 144000
inline constexpr uint32_t DV_MAXSEQUENCES = 12;    // DIF sequences of a 625/50 DIF channel
inline constexpr uint32_t DV_MAXCHANNELS = 4;      // DIF channels per frame (100 Mbit/s)
inline constexpr uint32_t DV_HEADERBYTES = 8;      // bytes needed to read a block ID and header flags

// An audio block: block ID (bytes 0..2), AAUX pack (3..7), audio data (8..79).
inline constexpr uint32_t DV_PACKOFFSET = 3;
inline constexpr uint32_t DV_DATAOFFSET = 8;
inline constexpr uint32_t DV_DATABYTES = 72;
inline constexpr uint32_t DV_AUDIOBLOCKS = 9;      // audio blocks per DIF sequence

// Where the blocks of a DIF sequence usually lie (collection goes by section
// type, not by these positions): the header block 0, subcode blocks 1..2,
// VAUX blocks 3..5, then nine runs of one audio block and 15 video blocks.
inline constexpr uint32_t DV_HEADERBLOCK = 0;
inline constexpr uint32_t DV_SUBCODEBLOCK = 1;
inline constexpr uint32_t DV_SUBCODEBLOCKS = 2;
inline constexpr uint32_t DV_VAUXBLOCK = 3;
inline constexpr uint32_t DV_VAUXBLOCKS = 3;
inline constexpr uint32_t DV_VIDEORUN = 15;        // video blocks after each audio block
constexpr uint32_t dv_audioblockindex(uint32_t k) { return 6 + (1 + DV_VIDEORUN) * k; }
constexpr uint32_t dv_videoblockindex(uint32_t k, uint32_t v) { return dv_audioblockindex(k) + 1 + v; }
// Byte offset in a DIF channel of audio block k (0..8) of DIF sequence s.
constexpr uint32_t dv_audioblockoffset(uint32_t s, uint32_t k) {
    return s * DV_SEQUENCEBYTES + dv_audioblockindex(k) * DV_BLOCKBYTES;
}

// Bytes of a DIF channel.
constexpr uint32_t dv_channelsize(uint8_t dsf) { return dsf ? DV_CHANNELBYTES625 : DV_CHANNELBYTES525; }

// DIF sequences per DIF channel and per half; the half a DIF sequence (by
// its position in the DIF channel) belongs to.
constexpr uint32_t dv_sequencecount(uint8_t dsf) { return dsf ? 12u : 10u; }
constexpr uint32_t dv_halfsequences(uint8_t dsf) { return dsf ? 6u : 5u; }
constexpr uint8_t dv_sequencehalf(uint8_t dsf, uint32_t s) { return s < dv_halfsequences(dsf) ? 0 : 1; }

// Audio data bytes of one half: its DIF sequences' nine blocks of 72 bytes.
constexpr uint32_t dv_halfbytes(uint8_t dsf) { return dv_halfsequences(dsf) * DV_AUDIOBLOCKS * DV_DATABYTES; }

// Sample positions that a half's audio data areas hold for one sub-channel:
// 9S x 36 samples of 16 bits, or 9S x 24 three-byte groups of two 12-bit
// codes (S DIF sequences per half). Of those, a rate fills
// dv_filledpositions and extraction reads dv_readpositions
// (extract/position.h).
constexpr uint32_t dv_heldpositions(uint8_t dsf, int32_t bits) {
    return DV_AUDIOBLOCKS * dv_halfsequences(dsf) * DV_DATABYTES / (bits == 12 ? 3 : 2);
}

// Samples a sample plane holds: the most a half carries.
inline constexpr uint32_t DV_PLANESAMPLES = dv_heldpositions(1, 16);  // 1944
static_assert(DV_PLANESAMPLES == 1944 && dv_heldpositions(0, 16) == 1620 &&
              dv_heldpositions(0, 12) == 1080 && dv_heldpositions(1, 12) == 1296);

#endif
