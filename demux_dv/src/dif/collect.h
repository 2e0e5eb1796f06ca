// Audio block collection: finds the nine audio blocks of every DIF sequence
// of a DIF channel, decodes their AAUX packs into the half's record and
// gathers their audio data; plus the decoders of AAUX codes.
#ifndef DV_DIF_COLLECT_H
#define DV_DIF_COLLECT_H

#include <cstdint>

#include "dif/context.h"

// channel: the first byte of a DIF channel that lies wholly inside the
// caller's buffer. Returns DV_OK or DV_ERR_BLOCKS. Unless state->nopayload
// is set, a successful collection leaves every payload slot of the rows the
// system uses holding a value: the last block that named it, else zero.
uint8_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state);

// sequence: the first block of one DIF sequence (12000 bytes readable).
// Returns the number of audio blocks handled, 0..9.
uint8_t dv_collectsequence(const uint8_t *sequence, dv_channelstate *state, uint8_t half);

// Byte offset (from `base`) of the first block at or after offset `from` and
// before `end` whose section type is 3; `end` when there is none.
uint32_t dv_findaudioblock(const uint8_t *base, uint32_t from, uint32_t end);

// Decodes the block's ID and pack; stores its data bytes (and marks the slot
// filled) unless state->nopayload is set.
int32_t dv_readaudioblock(const uint8_t *block, dv_channelstate *state, uint8_t half);
int32_t dv_readaauxpack(const uint8_t *block, const dv_blockid *id, dv_aauxinfo *aaux);
int32_t dv_readsourcepack(const uint8_t *block, dv_aauxsource *source);
int32_t dv_readcontrolpack(const uint8_t *block, dv_aauxcontrol *control);

// Copies bytes 8..79 of block to payload[dseq][dbn]. A block whose own dseq
// or dbn has no slot (dseq 12..15, dbn 9..255) is dropped.
int32_t dv_storepayload(const uint8_t *block, const dv_blockid *id,
                        uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES]);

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
