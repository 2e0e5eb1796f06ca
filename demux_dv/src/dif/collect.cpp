#include "dif/collect.h"

#include <cstring>
#include <utility>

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

// Where the collection asks the processor for the bytes it will read next:
// about DV_FETCHAHEAD blocks further on in the order the search reads the
// blocks of a usual DIF sequence (blocks 0..134 of each, then the next),
// byte 0 of each and the second line of the audio data of those that the
// usual layout makes audio blocks. One run of 16 blocks at a time, each
// run's fetches at fixed offsets from one place: while run m of a DIF
// sequence is read, the 16 blocks from block 16m + 72 of the same DIF
// sequence (runs 0..3), or from block 16m - 64 of the next one (runs 4..7
// and the 7 blocks of the last, 128..134). Nothing is fetched beyond the
// DIF channel (a DIF channel lies wholly inside the caller's buffer), so
// nothing of a next DIF sequence while the last one is searched.
constexpr uint32_t DV_SEARCHEDBLOCKS = 135;  // blocks 0..134, up to the usual ninth audio block
constexpr uint32_t DV_RUNBLOCKS = 1 + DV_VIDEORUN;  // an audio block and its video blocks
constexpr uint32_t DV_RUNBYTES = DV_BLOCKBYTES * DV_RUNBLOCKS;
constexpr uint32_t DV_FETCHAHEAD = 72;  // about 5.8 KB ahead: far enough for memory, near enough for the caches
constexpr uint32_t DV_SAMERUNS = 4;     // runs whose fetches lie in their own DIF sequence
static_assert(DV_RUNBLOCKS * (DV_SAMERUNS - 1) + DV_FETCHAHEAD + DV_RUNBLOCKS == DV_SEARCHEDBLOCKS + 1);

// Where the fetches of run m of `sequence` begin (next: the DIF sequence
// after it in the DIF channel, or nullptr), nullptr when nothing is
// fetched, and which of the 16 blocks from there is an audio block (the
// last of run 3's lies past the search, inside its DIF sequence).
struct dv_fetchrun {
    const uint8_t *from;
    uint32_t audio;
};
inline dv_fetchrun dv_fetchfor(const uint8_t *sequence, const uint8_t *next, uint32_t m) {
    if (m < DV_SAMERUNS) return {sequence + DV_BLOCKBYTES * (DV_RUNBLOCKS * m + DV_FETCHAHEAD), 14};
    if (!next) return {nullptr, 0};
    return {next + DV_BLOCKBYTES * (DV_RUNBLOCKS * m - DV_RUNBLOCKS * DV_SAMERUNS), 6};
}

// Byte 0 of the blocks i of `blocks`, block i in byte i (from the least
// significant up) of the result.
template <uint32_t... i>
[[gnu::always_inline]] inline uint64_t dv_firstbytes(const uint8_t *blocks, std::integer_sequence<uint32_t, i...>) {
    return ((uint64_t(blocks[DV_BLOCKBYTES * i]) << (8 * i)) | ...);
}

// Fetches byte 0 of the n blocks from `from` on (16 or 7).
[[gnu::always_inline]] inline void dv_fetchblocks(const uint8_t *from, uint32_t n) {
    for (uint32_t i = 0; i < DV_RUNBLOCKS; ++i)
        if (i < n) __builtin_prefetch(from + DV_BLOCKBYTES * i);
}

// 0x20 in every byte of w (byte 0 of a block each) whose section type (bits
// 7..5, as dv_bitfield reads them) is not 3, 0 in the others: x is zero
// exactly where the section type is 3, and bit 5 gathers bits 5..7 of x.
constexpr uint64_t dv_notaudio(uint64_t w) {
    const uint64_t x = (w & 0xE0E0E0E0E0E0E0E0u) ^ 0x6060606060606060u;
    return (x | x >> 1 | x >> 2) & 0x2020202020202020u;
}

// True when a DIF sequence has the usual layout as far as the search for its
// audio blocks looks: blocks 6, 22, ..., 134 have section type 3 and no
// other block before block 134 has. The search then finds exactly those
// nine. Byte 0 of every block is read once, eight blocks to a word: in
// blocks 16m .. 16m + 15 the audio block is byte 6 of the first word, and
// blocks 128..134 (a missing eighth byte reads as not audio) hold block 134
// in byte 6. With Fetch, with the fetches of dv_fetchfor (next: the DIF
// sequence after it in the DIF channel, or nullptr). A loop over the runs,
// not one stretch of code: each read then walks the DIF sequence at one
// stride, as the processor's own fetching ahead expects.
template <bool Fetch>
[[gnu::always_inline]] inline bool dv_usuallayout(const uint8_t *sequence, const uint8_t *next) {
    constexpr uint64_t audio6 = 0x2000202020202020u, none = 0x2020202020202020u;
    const auto eight = std::make_integer_sequence<uint32_t, 8>{};
    uint64_t wrong = 0;
    for (uint32_t m = 0; m <= 8; ++m) {
        const uint8_t *run = sequence + DV_RUNBYTES * m;
        if constexpr (Fetch) {
            const dv_fetchrun f = dv_fetchfor(sequence, next, m);
            if (f.from) {
                dv_fetchblocks(f.from, m < 8 ? DV_RUNBLOCKS : DV_SEARCHEDBLOCKS - DV_RUNBYTES * 8 / DV_BLOCKBYTES);
                __builtin_prefetch(f.from + DV_BLOCKBYTES * f.audio + DV_BLOCKBYTES - 1);
            }
        }
        if (m == 8) break;
        wrong |= dv_notaudio(dv_firstbytes(run, eight)) ^ audio6;
        wrong |= dv_notaudio(dv_firstbytes(run + 8 * DV_BLOCKBYTES, eight)) ^ none;
    }
    wrong |= dv_notaudio(dv_firstbytes(sequence + DV_RUNBYTES * 8, std::make_integer_sequence<uint32_t, 7>{})) ^ audio6;
    static_assert(DV_RUNBYTES * 8 + 7 * DV_BLOCKBYTES == DV_SEARCHEDBLOCKS * DV_BLOCKBYTES);
    return wrong == 0;
}

inline bool dv_usuallayout(const uint8_t *sequence) { return dv_usuallayout<false>(sequence, nullptr); }

// Copies payload row `row` out of the frame, where the collection left it,
// before one of its slots is written.
inline void dv_rowtopayload(dv_channelstate *state, uint32_t row) {
    const uint8_t *source = state->rowsource[row];
    if (!source) return;
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
        std::memcpy(state->payload[row][k], source + DV_BLOCKBYTES * (1 + DV_VIDEORUN) * k, DV_DATABYTES);
    state->rowsource[row] = nullptr;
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
        if (id.dseq < DV_MAXSEQUENCES && id.dbn < DV_AUDIOBLOCKS) dv_rowtopayload(state, id.dseq);
        dv_storepayload(block, &id, state->payload);
        if (id.dseq < DV_MAXSEQUENCES && id.dbn < DV_AUDIOBLOCKS)
            state->filled[id.dseq] = uint16_t(state->filled[id.dseq] | 1u << id.dbn);
    }
}

// The packs of the half that the collection read last from usual DIF
// sequences and has not decoded yet: packs of one kind replace each other
// wholesale, so only the last of a run of usual DIF sequences needs
// decoding. Decoded (dv_decodepending) before anything else can write the
// half's packs: at a change of half, before a DIF sequence taken block by
// block, and when the collection ends.
struct dv_pendingpacks {
    const uint8_t *source;   // the pack bytes PC0..PC4, or nullptr
    const uint8_t *control;
    uint8_t half;
};

void dv_decodepending(dv_pendingpacks *p, dv_channelstate *state) {
    if (p->source) dv_readsourcepack(p->source, &state->aaux[p->half].source);
    if (p->control) dv_readcontrolpack(p->control, &state->aaux[p->half].control);
    p->source = p->control = nullptr;
}

// The nine audio blocks of a sequence handled in order, when their IDs are
// the usual ones: all name one dseq below 12, and dbn 0..8 in order. Then
// their slots are row dseq, the packs sit at the dbn that dseq's parity
// gives, and the last block's ID is the one kept: the same state as nine
// dv_readaudioblock calls, without decoding each block. False, having
// changed nothing, when the IDs are otherwise. pending: the packs are left
// there (nullptr: decoded at once).
[[gnu::always_inline]] inline bool dv_takeusual(const uint8_t *const *audio, dv_channelstate *state, uint8_t half,
                                                dv_pendingpacks *pending) {
    const uint8_t dseq = dv_bitfield(audio[0], 1, 7, 4);
    // dseq (bits 7..4 of byte 1) the same in all, dbn (byte 2) k in block k.
    uint32_t wrong = dseq >= DV_MAXSEQUENCES;
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
        wrong |= (uint32_t(audio[k][1] ^ audio[0][1]) & 0xF0u) | (audio[k][2] ^ k);
    if (wrong) return false;
    const uint32_t source = dv_oddsequence(dseq) ? 0 : 3;
    if (pending) {
        if (pending->half != half) dv_decodepending(pending, state);
        *pending = {audio[source] + DV_PACKOFFSET, audio[source + 1] + DV_PACKOFFSET, half};
    } else {
        dv_readsourcepack(audio[source] + DV_PACKOFFSET, &state->aaux[half].source);
        dv_readcontrolpack(audio[source + 1] + DV_PACKOFFSET, &state->aaux[half].control);
    }
    dv_readblockid(audio[DV_AUDIOBLOCKS - 1], &state->audioid);
    if (state->framerows) {
        // The blocks lie 16 apart: the row stays in the frame.
        state->rowsource[dseq] = audio[0] + DV_DATAOFFSET;
        state->filled[dseq] = dv_allslots;
    } else if (!state->nopayload) {
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
            std::memcpy(state->payload[dseq][k], audio[k] + DV_DATAOFFSET, DV_DATABYTES);
        state->filled[dseq] = dv_allslots;
    }
    return true;
}

// The place, ID and pack of the audio block at byte `at` of a DIF sequence.
void dv_noteblock(const uint8_t *sequence, uint32_t at, dv_audioblock *note) {
    const uint8_t *block = sequence + at;
    dv_blockid id;
    dv_readblockid(block, &id);
    note->place = static_cast<uint8_t>(at / DV_BLOCKBYTES);
    note->channel = dv_channelindex(block);
    note->dseq = id.dseq;
    note->dbn = id.dbn;
    note->fault = DV_BLOCK_SOUND;
    std::memcpy(note->pack, block + DV_PACKOFFSET, sizeof note->pack);
}

// Notes the `found` audio blocks that the collection of a DIF sequence took:
// the first ones that say they are audio blocks, found as it found them.
void dv_noteblocks(const uint8_t *sequence, uint8_t found, dv_audioblock *report) {
    if (found == DV_AUDIOBLOCKS && dv_usuallayout(sequence)) {
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
            dv_noteblock(sequence, DV_BLOCKBYTES * dv_audioblockindex(k), &report[k]);
        return;
    }
    uint32_t at = dv_findaudioblock(sequence, 0, DV_SEQUENCEBYTES);
    for (uint8_t k = 0; k < found; ++k) {
        dv_noteblock(sequence, at, &report[k]);
        at = dv_findaudioblock(sequence, at + DV_BLOCKBYTES, DV_SEQUENCEBYTES);
    }
}

// The faults of the `found` blocks noted for DIF sequence s of DIF channel
// `number`; the entries after them are missing blocks.
void dv_judgesequence(dv_channelblocks *report, uint32_t s, uint8_t found, uint8_t number) {
    report->sequences = static_cast<uint8_t>(s + 1);
    report->found[s] = found;
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
        dv_audioblock &b = report->blocks[s][k];
        if (k >= found) {
            b = dv_audioblock{};
            b.fault = DV_BLOCK_MISSING;
            continue;
        }
        const bool moved = b.place != dv_audioblockindex(k);
        const bool misnamed = b.dseq != s || b.dbn != k || b.channel != number;
        b.fault = static_cast<uint8_t>((moved ? DV_BLOCK_MOVED : 0) | (misnamed ? DV_BLOCK_MISNAMED : 0));
    }
}

// dv_collectsequence, fetching ahead as it searches a usual DIF sequence
// when Fetch (next: the DIF sequence after it in the DIF channel, or
// nullptr). pending: the packs of usual DIF sequences may be left there
// (nullptr: decoded at once).
template <bool Fetch>
[[gnu::always_inline]] inline uint8_t dv_collectsequencefetching(const uint8_t *sequence, dv_channelstate *state,
                                                                 uint8_t half, const uint8_t *next,
                                                                 dv_pendingpacks *pending) {
    if (dv_usuallayout<Fetch>(sequence, next)) {
        const uint8_t *audio[DV_AUDIOBLOCKS];
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) audio[k] = sequence + DV_BLOCKBYTES * (6 + 16 * k);
        if (!dv_takeusual(audio, state, half, pending)) {
            if (pending) dv_decodepending(pending, state);
            for (const uint8_t *block : audio) dv_takeblock(block, state, half);
        }
        return DV_AUDIOBLOCKS;
    }
    if (pending) dv_decodepending(pending, state);
    uint8_t handled = 0;
    uint32_t at = dv_findaudioblock(sequence, 0, DV_SEQUENCEBYTES);
    while (at < DV_SEQUENCEBYTES) {
        dv_readaudioblock(sequence + at, state, half);
        if (++handled == DV_AUDIOBLOCKS) break;
        at = dv_findaudioblock(sequence, at + DV_BLOCKBYTES, DV_SEQUENCEBYTES);
    }
    return handled;
}

// Rows that an earlier collection into the state left in the frame go to
// payload first: rowsource then only names blocks of this DIF channel.
inline void dv_startcollection(const uint8_t *channel, uint8_t dsf, dv_channelstate *state) {
    if (!state->framerows) return;
    dv_payloadfromframe(state);
    state->channel = channel;
    state->channeldsf = dsf;
}

}  // namespace

void dv_payloadfromframe(dv_channelstate *state) {
    for (uint32_t row = 0; row < DV_MAXSEQUENCES; ++row) dv_rowtopayload(state, row);
}

const uint8_t *dv_framepayload(const dv_channelstate *state, uint8_t dsf) {
    if (!state->framerows || !state->channel || state->channeldsf != dsf) return nullptr;
    for (uint32_t s = 0; s < dv_sequencecount(dsf); ++s)
        if (state->rowsource[s] != state->channel + dv_audioblockoffset(s, 0) + DV_DATAOFFSET) return nullptr;
    return state->channel;
}

int32_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state) {
    const uint32_t sequences = dv_sequencecount(dsf);
    const uint32_t firsthalf = dv_halfsequences(dsf);
    dv_startcollection(channel, dsf, state);
    dv_pendingpacks pending = {nullptr, nullptr, 0};
    // The first blocks, which no search before them asks for (all inside
    // the DIF channel's first DIF sequence).
    for (uint32_t b = 0; b < DV_FETCHAHEAD; ++b) __builtin_prefetch(channel + DV_BLOCKBYTES * b);
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint8_t half = s < firsthalf ? 0 : 1;
        const uint8_t *sequence = channel + DV_SEQUENCEBYTES * s;
        const uint8_t *next = s + 1 < sequences ? sequence + DV_SEQUENCEBYTES : nullptr;
        if (dv_collectsequencefetching<true>(sequence, state, half, next, &pending) !=
            DV_AUDIOBLOCKS) {
            dv_decodepending(&pending, state);
            return DV_ERR_BLOCKS;
        }
    }
    dv_decodepending(&pending, state);
    if (!state->nopayload) dv_fillunnamed(state, sequences);
    return DV_OK;
}

int32_t dv_collectaudio(const uint8_t *channel, uint8_t dsf, dv_channelstate *state,
                        dv_channelblocks *report) {
    const uint32_t sequences = dv_sequencecount(dsf);
    const uint32_t firsthalf = dv_halfsequences(dsf);
    dv_startcollection(channel, dsf, state);
    report->sequences = 0;
    for (uint32_t b = 0; b < DV_FETCHAHEAD; ++b) __builtin_prefetch(channel + DV_BLOCKBYTES * b);
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint8_t half = s < firsthalf ? 0 : 1;
        const uint8_t *sequence = channel + DV_SEQUENCEBYTES * s;
        const uint8_t *next = s + 1 < sequences ? sequence + DV_SEQUENCEBYTES : nullptr;
        const uint8_t found = dv_collectsequencefetching<true>(sequence, state, half, next, nullptr);
        dv_noteblocks(sequence, found, report->blocks[s]);
        dv_judgesequence(report, s, found, dv_channelindex(channel));
        if (found != DV_AUDIOBLOCKS) return DV_ERR_BLOCKS;
    }
    if (!state->nopayload) dv_fillunnamed(state, sequences);
    return DV_OK;
}

uint8_t dv_collectsequence(const uint8_t *sequence, dv_channelstate *state, uint8_t half) {
    return dv_collectsequencefetching<false>(sequence, state, half, nullptr, nullptr);
}

uint32_t dv_findaudioblock(const uint8_t *base, uint32_t from, uint32_t end) {
    if (end < DV_BLOCKBYTES) return end;
    const uint32_t last = end - DV_BLOCKBYTES;  // the last block that fits
    for (uint32_t at = from; at <= last; at += DV_BLOCKBYTES)
        if (dv_bitfield(base + at, 0, 7, 5) == 3) return at;
    return end;
}

void dv_readaudioblock(const uint8_t *block, dv_channelstate *state, uint8_t half) {
    dv_takeblock(block, state, half);
}

void dv_readaauxpack(const uint8_t *block, const dv_blockid *id, dv_aauxinfo *aaux) {
    const uint8_t sourcedbn = dv_oddsequence(id->dseq) ? 0 : 3;
    if (id->dbn == sourcedbn) dv_readsourcepack(block + DV_PACKOFFSET, &aaux->source);
    else if (id->dbn == sourcedbn + 1) dv_readcontrolpack(block + DV_PACKOFFSET, &aaux->control);
}

void dv_readsourcepack(const uint8_t *pack, dv_aauxsource *source) {
    source->pc0 = dv_bitfield(pack, 0, 7, 0);
    source->lf = dv_bitfield(pack, 1, 7, 7);
    source->af_size = dv_bitfield(pack, 1, 5, 0);
    source->sm = dv_bitfield(pack, 2, 7, 7);
    source->chn = dv_bitfield(pack, 2, 6, 5);
    source->pa = dv_bitfield(pack, 2, 4, 4);
    source->audio_mode = dv_bitfield(pack, 2, 3, 0);
    source->ml = dv_bitfield(pack, 3, 6, 6);
    source->fiftysixty = dv_bitfield(pack, 3, 5, 5);
    source->stype = dv_bitfield(pack, 3, 4, 0);
    source->ef = dv_bitfield(pack, 4, 7, 7);
    source->tc = dv_bitfield(pack, 4, 6, 6);
    source->smp = dv_bitfield(pack, 4, 5, 3);
    source->qu = dv_bitfield(pack, 4, 2, 0);
}

void dv_readcontrolpack(const uint8_t *pack, dv_aauxcontrol *control) {
    control->pc0 = dv_bitfield(pack, 0, 7, 0);
    control->cgms = dv_bitfield(pack, 1, 7, 6);
    control->isr = dv_bitfield(pack, 1, 5, 4);
    control->cmp = dv_bitfield(pack, 1, 3, 2);
    control->ss = dv_bitfield(pack, 1, 1, 0);
    control->rec_st = dv_bitfield(pack, 2, 7, 7);
    control->rec_end = dv_bitfield(pack, 2, 6, 6);
    control->rec_mode = dv_bitfield(pack, 2, 5, 3);
    control->insert_ch = dv_bitfield(pack, 2, 2, 0);
    control->drf = dv_bitfield(pack, 3, 7, 7);
    control->speed = dv_bitfield(pack, 3, 6, 0);
    control->genre = dv_bitfield(pack, 4, 6, 0);
    control->efc = dv_bitfield(pack, 1, 1, 0);
    control->fade_st = dv_bitfield(pack, 2, 5, 5);
    control->fade_end = dv_bitfield(pack, 2, 4, 4);
}

void dv_storepayload(const uint8_t *block, const dv_blockid *id,
                     uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES]) {
    if (id->dseq < DV_MAXSEQUENCES && id->dbn < DV_AUDIOBLOCKS)
        std::memcpy(payload[id->dseq][id->dbn], block + DV_DATAOFFSET, DV_DATABYTES);
}
