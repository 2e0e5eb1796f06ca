#include "dif/collect.h"

#include <cstring>

#include "dif/bits.h"

uint8_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state) {
    const uint32_t sequences = dv_sequencecount(dsf);
    const uint32_t firsthalf = dv_halfsequences(dsf);
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint8_t half = s < firsthalf ? 0 : 1;
        if (dv_collectsequence(channel + DV_SEQUENCEBYTES * s, state, half) != DV_AUDIOBLOCKS)
            return DV_ERR_BLOCKS;
    }
    return DV_OK;
}

uint8_t dv_collectsequence(const uint8_t *sequence, dv_channelstate *state, uint8_t half) {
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
    dv_readblockid(block, &state->audioid);
    dv_readaauxpack(block, &state->audioid, &state->aaux[half]);
    dv_storepayload(block, &state->audioid, state->payload);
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
