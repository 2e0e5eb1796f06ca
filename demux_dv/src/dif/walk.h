// The frame walk: one DIF channel at a time in buffer order, the steps that
// both audio entry points share (header block, size, bounds, frame count,
// audio blocks, format rules, the structural policy), with the entry
// point's own rules in a plan and its work on each DIF channel in a reader.
// The walk is a template, so that each entry point's reader inlines into
// it; what only a diagnosis or the structural policy needs is out of line.
#ifndef DV_DIF_WALK_H
#define DV_DIF_WALK_H

#include <cstdint>
#include <cstring>

#include "dif/collect.h"
#include "dif/context.h"
#include "dif/format.h"
#include "dv_internal.h"

struct dv_walkplan {
    dv_policy policy;
    uint32_t minlength;  // a shorter buffer is refused with DV_ERR_SIZE before anything is read
    bool inorder;        // DIF channels must be numbered 0, 1, 2, 3 in buffer order (probe)
    // 16 [DIF channel][half][member] entries; a DIF channel none of whose
    // four entries is non-zero is skipped unexamined (extraction). nullptr:
    // every DIF channel is examined.
    const int32_t *present;
    dv_blockreport *blocks;  // nullptr: none; else filled for every DIF channel whose audio is read
};

// A reader has:
//   void collecting(uint8_t number, dv_channelstate *state): just before the
//     audio of DIF channel `number` is collected into `state`;
//   int32_t admitted(uint8_t number, const dv_channelstate *state,
//     dv_verdict verdict): its audio has been collected and admitted
//     (DV_VERDICT_ACCEPTED or DV_VERDICT_RELAXED); non-zero ends the walk;
//   void walked(uint8_t number): after each DIF channel examined (not
//     skipped), its audio read or not.

// Under DV_POLICY_STRUCTURAL, what becomes of a DIF channel whose audio
// the rules refuse: DV_VERDICT_RELAXED when it is read all the same,
// DV_VERDICT_EMPTY when it carries no audio, DV_VERDICT_REFUSED otherwise.
// `trace` holds the rules it broke, `bycount` the layouts the frame-count
// check left.
dv_verdict dv_structuralverdict(const dv_channelstate *state, const dv_formatflags *bycount,
                                const dv_ruletrace *trace);

// The layout a DIF channel is read against (dv_channelverdict::layout).
dv_layout dv_readlayout(const dv_formatflags *bycount, const dv_formatflags *left,
                        const dv_ruletrace *trace);

// Diagnosis of the DIF channel d->channel: the DIF sequence whose audio
// blocks fell short, or the verdict on its packs.
void dv_diagnoseblocks(const uint8_t *channel, dv_channelstate *state, dv_diagnosis *d);
void dv_diagnoseverdict(dv_diagnosis *d, const dv_channelstate *state, dv_verdict verdict,
                        const dv_formatflags *left);

// Where the strict walk ends: here, with this result.
inline void dv_strictstop(dv_diagnosis *d, dv_walkstage stage, int32_t result) {
    d->strict = {result, stage, d->channel, d->index, d->bycount, d->trace};
}

// The walk ends; so does the strict one, unless it ended before.
inline int32_t dv_walkstop(dv_diagnosis *d, dv_walkstage stage, int32_t result) {
    if (d) {
        d->stage = stage;
        d->result = result;
        if (d->strict.stage == DV_STAGE_DONE) dv_strictstop(d, stage, result);
    }
    return result;
}

// True when the 16 entries mark a sub-channel of DIF channel c.
inline bool dv_channelpresent(const int32_t *present, uint8_t c) {
    return present[4 * c] || present[4 * c + 1] || present[4 * c + 2] || present[4 * c + 3];
}

// Walks data[0, length) with a working record that the caller has cleared;
// inlined into each entry point, so that a constant policy and a null
// diagnosis leave nothing of the other cases behind.
// Returns the first failure's result code or DV_OK; fills the diagnosis,
// if one is given, but for a stage of DV_STAGE_RECORD, which is the entry
// point's, and the block report, if the plan has one (the entry point
// clears it).
template <class Reader>
[[gnu::always_inline]] inline int32_t dv_walkframe(const uint8_t *data, uint32_t length, const dv_walkplan &plan,
                     dv_parsecontext *ctx, dv_diagnosis *d, Reader &reader) {
    if (length < plan.minlength) return dv_walkstop(d, DV_STAGE_LENGTH, DV_ERR_SIZE);
    const bool structural = plan.policy == DV_POLICY_STRUCTURAL;
    // The rules broken are traced only when someone reads them.
    dv_ruletrace own;
    dv_ruletrace *trace = d ? &d->trace : structural ? &own : nullptr;
    uint64_t position = 0;  // may step past the end over a skipped DIF channel
    uint32_t index = 0;
    do {
        dv_setformats(&ctx->formats);
        if (d) {
            d->index = index;
            d->offset = static_cast<uint32_t>(position);
        }
        if (length - position < DV_HEADERBYTES) return dv_walkstop(d, DV_STAGE_HEADER, DV_ERR_SIZE);
        const uint8_t *first = data + position;
        const uint8_t number = dv_channelindex(first);
        if (d) d->channel = number;
        if (plan.inorder && number != index) return dv_walkstop(d, DV_STAGE_ORDER, DV_ERR_FORMAT);
        dv_channelstate *state = &ctx->channels[number];
        dv_readblockid(first, &state->headerid);
        dv_readheaderflags(first, &state->header);
        const uint8_t dsf = state->header.dsf;
        const uint32_t size = dv_channelsize(dsf);
        if (d) d->channelbytes = size;
        if (plan.present && !dv_channelpresent(plan.present, number)) {
            position += size;
            ++index;
            continue;
        }
        if (size > length - position) return dv_walkstop(d, DV_STAGE_BOUNDS, DV_ERR_SIZE);
        if (trace) *trace = dv_ruletrace{};
        if (int32_t r = dv_checkframecount(size, length, &ctx->formats, trace))
            return dv_walkstop(d, DV_STAGE_COUNT, r);
        const dv_formatflags bycount = ctx->formats;
        if (d) d->bycount = bycount;
        if (!state->header.tf1) {
            reader.collecting(number, state);
            const int32_t collected = plan.blocks
                                          ? dv_collectaudio(first, dsf, state, &plan.blocks->channels[number])
                                          : dv_collectaudio(first, dsf, state);
            if (int32_t r = collected) {
                if (d) dv_diagnoseblocks(first, state, d);
                return dv_walkstop(d, DV_STAGE_BLOCKS, r);
            }
            dv_verdict verdict = DV_VERDICT_ACCEPTED;
            const int32_t rules = dv_checkformat(state, &ctx->formats, trace);
            if (rules != DV_OK) {
                verdict = structural ? dv_structuralverdict(state, &bycount, trace) : DV_VERDICT_REFUSED;
                if (d && d->strict.stage == DV_STAGE_DONE) dv_strictstop(d, DV_STAGE_RULES, rules);
            }
            if (d) dv_diagnoseverdict(d, state, verdict, &ctx->formats);
            if (verdict == DV_VERDICT_REFUSED) return dv_walkstop(d, DV_STAGE_RULES, rules);
            if (verdict == DV_VERDICT_EMPTY) {
                // No audio here: the DIF channel reads as one with TF1 set.
                std::memset(state->aaux, 0, sizeof state->aaux);
            } else if (int32_t r = reader.admitted(number, state, verdict)) {
                if (d) d->channels[number].verdict = DV_VERDICT_REFUSED;
                return dv_walkstop(d, DV_STAGE_AUDIO, r);
            }
        }
        reader.walked(number);
        position += size;
        ++index;
    } while (position < length);
    return dv_walkstop(d, DV_STAGE_DONE, DV_OK);
}

#endif
