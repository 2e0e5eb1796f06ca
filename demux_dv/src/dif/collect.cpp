#include "dif/collect.h"

#include <cstring>

#include "dif/bits.h"

namespace {

constexpr uint16_t dv_allslots = (1u << DV_AUDIOBLOCKS) - 1;

// Zero-fills the payload slots of the first `sequences` rows that hold no
// value yet in this call.
void dv_fillunnamed(dv_channelstate *state, uint32_t sequences) {
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint32_t missing = ~uint32_t(state->filled[s]) & dv_allslots;
        if (missing == 0) continue;
        for (uint32_t b = 0; b < DV_AUDIOBLOCKS; ++b)
            if (missing >> b & 1u) std::memset(state->payload[s][b], 0, DV_DATABYTES);
        state->filled[s] = dv_allslots;
    }
}

// 1 for every value of byte 0 whose section type (bits 7..5, as dv_bitfield
// reads it) is 3, else 0.
constexpr struct dv_sct3table {
    uint8_t audio[256];
    constexpr dv_sct3table() : audio() {
        for (uint32_t b = 0; b < 256; ++b) audio[b] = (b >> 5) == 3 ? 1 : 0;
    }
} dv_sct3;

// True when a DIF sequence has the usual layout as far as the search for its
// audio blocks looks: blocks 6, 22, ..., 134 have section type 3 and no
// other block before block 134 has. The search then finds exactly those
// nine. Byte 0 of every block is read once, without a branch per block:
// nine audio blocks among blocks 0..134, all nine at the usual places.
bool dv_usuallayout(const uint8_t *sequence) {
    const uint8_t *audio = dv_sct3.audio;
    uint32_t total = 0, usual = 0;
    for (uint32_t b = 0; b < 135; b += 5) {  // five at a time, summed as a tree
        const uint8_t *p = sequence + DV_BLOCKBYTES * b;
        total += (audio[p[0]] + audio[p[80]]) + (audio[p[160]] + audio[p[240]]) + audio[p[320]];
    }
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
        usual += audio[sequence[DV_BLOCKBYTES * (6 + 16 * k)]];
    return total == DV_AUDIOBLOCKS && usual == DV_AUDIOBLOCKS;
}

// The work of dv_readaudioblock, inlined where the collection loops. The ID
// is decoded into a local first: stores into the state may alias the block
// as far as the compiler knows, and would make it read the ID again.
[[gnu::always_inline]] inline void dv_takeblock(const uint8_t *block, dv_channelstate *state, uint8_t half) {
    dv_blockid id;
    dv_readblockid(block, &id);
    state->audioid = id;
    dv_readaauxpack(block, &id, &state->aaux[half]);
    if (!state->nopayload) {
        dv_storepayload(block, &id, state->payload);
        if (id.dseq < DV_MAXSEQUENCES && id.dbn < DV_AUDIOBLOCKS)
            state->filled[id.dseq] = uint16_t(state->filled[id.dseq] | 1u << id.dbn);
    }
}

}  // namespace

uint8_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state) {
    const uint32_t sequences = dv_sequencecount(dsf);
    const uint32_t firsthalf = dv_halfsequences(dsf);
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint8_t half = s < firsthalf ? 0 : 1;
        if (dv_collectsequence(channel + DV_SEQUENCEBYTES * s, state, half) != DV_AUDIOBLOCKS)
            return DV_ERR_BLOCKS;
    }
    if (!state->nopayload) dv_fillunnamed(state, sequences);
    return DV_OK;
}

uint8_t dv_collectsequence(const uint8_t *sequence, dv_channelstate *state, uint8_t half) {
    if (dv_usuallayout(sequence)) {
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
            dv_takeblock(sequence + DV_BLOCKBYTES * (6 + 16 * k), state, half);
        return DV_AUDIOBLOCKS;
    }
    uint8_t handled = 0;
    uint32_t at = dv_findaudioblock(sequence, 0, DV_SEQUENCEBYTES);
    while (at < DV_SEQUENCEBYTES) {
        dv_readaudioblock(sequence + at, state, half);
        if (++handled == DV_AUDIOBLOCKS) break;
        at = dv_findaudioblock(sequence, at + DV_BLOCKBYTES, DV_SEQUENCEBYTES);
    }
    return handled;
}

uint32_t dv_findaudioblock(const uint8_t *base, uint32_t from, uint32_t end) {
    if (end < DV_BLOCKBYTES) return end;
    const uint32_t last = end - DV_BLOCKBYTES;  // the last block that fits
    for (uint32_t at = from; at <= last; at += DV_BLOCKBYTES)
        if (dv_bitfield(base + at, 0, 7, 5) == 3) return at;
    return end;
}

int32_t dv_readaudioblock(const uint8_t *block, dv_channelstate *state, uint8_t half) {
    dv_takeblock(block, state, half);
    return 0;
}

int32_t dv_readaauxpack(const uint8_t *block, const dv_blockid *id, dv_aauxinfo *aaux) {
    const uint8_t sourcedbn = dv_oddsequence(id->dseq) ? 0 : 3;
    if (id->dbn == sourcedbn) dv_readsourcepack(block, &aaux->source);
    else if (id->dbn == sourcedbn + 1) dv_readcontrolpack(block, &aaux->control);
    return 0;
}

int32_t dv_readsourcepack(const uint8_t *block, dv_aauxsource *source) {
    source->pc0 = dv_bitfield(block, 3, 7, 0);
    source->lf = dv_bitfield(block, 4, 7, 7);
    source->af_size = dv_bitfield(block, 4, 5, 0);
    source->sm = dv_bitfield(block, 5, 7, 7);
    source->chn = dv_bitfield(block, 5, 6, 5);
    source->pa = dv_bitfield(block, 5, 4, 4);
    source->audio_mode = dv_bitfield(block, 5, 3, 0);
    source->ml = dv_bitfield(block, 6, 6, 6);
    source->fiftysixty = dv_bitfield(block, 6, 5, 5);
    source->stype = dv_bitfield(block, 6, 4, 0);
    source->ef = dv_bitfield(block, 7, 7, 7);
    source->tc = dv_bitfield(block, 7, 6, 6);
    source->smp = dv_bitfield(block, 7, 5, 3);
    source->qu = dv_bitfield(block, 7, 2, 0);
    return 0;
}

int32_t dv_readcontrolpack(const uint8_t *block, dv_aauxcontrol *control) {
    control->pc0 = dv_bitfield(block, 3, 7, 0);
    control->cgms = dv_bitfield(block, 4, 7, 6);
    control->isr = dv_bitfield(block, 4, 5, 4);
    control->cmp = dv_bitfield(block, 4, 3, 2);
    control->ss = dv_bitfield(block, 4, 1, 0);
    control->rec_st = dv_bitfield(block, 5, 7, 7);
    control->rec_end = dv_bitfield(block, 5, 6, 6);
    control->rec_mode = dv_bitfield(block, 5, 5, 3);
    control->insert_ch = dv_bitfield(block, 5, 2, 0);
    control->drf = dv_bitfield(block, 6, 7, 7);
    control->speed = dv_bitfield(block, 6, 6, 0);
    control->genre = dv_bitfield(block, 7, 6, 0);
    control->efc = dv_bitfield(block, 4, 1, 0);
    control->fade_st = dv_bitfield(block, 5, 5, 5);
    control->fade_end = dv_bitfield(block, 5, 4, 4);
    return 0;
}

int32_t dv_storepayload(const uint8_t *block, const dv_blockid *id,
                        uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES]) {
    if (id->dseq < DV_MAXSEQUENCES && id->dbn < DV_AUDIOBLOCKS)
        std::memcpy(payload[id->dseq][id->dbn], block + DV_DATAOFFSET, DV_DATABYTES);
    return 0;
}
