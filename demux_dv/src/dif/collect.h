// Audio block collection: finds the nine audio blocks of every DIF sequence
// of a DIF channel, decodes their AAUX packs into the half's record and
// gathers their audio data. The pack decoders and the decoders of AAUX
// codes are in dif/packs.h.
#ifndef DV_DIF_COLLECT_H
#define DV_DIF_COLLECT_H

#include <cstdint>

#include "dif/context.h"
#include "dv_internal.h"
#include "dif/packs.h"

// channel: the first byte of a DIF channel that lies wholly inside the
// caller's buffer. Returns DV_OK or DV_ERR_BLOCKS. Unless state->nopayload
// is set, a successful collection leaves every payload slot of the rows the
// system uses holding a value: the last block that named it, else zero.
int32_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state);
// The same, noting in the report every audio block taken (its place, ID and
// pack) and its faults: the collection that a walk asked for a block report
// makes, the other one carrying nothing of it.
int32_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state,
                        dv_channelblocks *report);

// With state->framerows set (an extraction), a payload row that the nine
// audio blocks of one usual DIF sequence fill is left in the frame
// (state->rowsource) and copied only when one of its slots is written
// again or dv_payloadfromframe asks for it; payload holds every other row.
// Copies every row left in the frame into payload: it then holds what the
// collection without framerows leaves there.
void dv_payloadfromframe(dv_channelstate *state);
// The DIF channel collected last, when its DSF is dsf and every row its
// system uses lies in it, row s in DIF sequence s (the usual audio blocks of
// a usual DIF channel): payload row s, block k is then bytes 8..79 of block
// 6 + 16k of its DIF sequence s. nullptr otherwise.
const uint8_t *dv_framepayload(const dv_channelstate *state, uint8_t dsf);

// sequence: the first block of one DIF sequence (12000 bytes readable).
// Returns the number of audio blocks handled, 0..9.
uint8_t dv_collectsequence(const uint8_t *sequence, dv_channelstate *state, uint8_t half);

// Byte offset (from `base`) of the first block at or after offset `from` and
// before `end` whose section type is 3; `end` when there is none.
uint32_t dv_findaudioblock(const uint8_t *base, uint32_t from, uint32_t end);

// Decodes the block's ID and pack; stores its data bytes (and marks the slot
// filled) unless state->nopayload is set.
void dv_readaudioblock(const uint8_t *block, dv_channelstate *state, uint8_t half);
void dv_readaauxpack(const uint8_t *block, const dv_blockid *id, dv_aauxinfo *aaux);

// Copies bytes 8..79 of block to payload[dseq][dbn]. A block whose own dseq
// or dbn has no slot (dseq 12..15, dbn 9..255) is dropped.
void dv_storepayload(const uint8_t *block, const dv_blockid *id,
                     uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES]);

#endif
