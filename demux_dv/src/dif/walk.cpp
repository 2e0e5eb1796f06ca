#include "dif/walk.h"

#include <bit>
#include <cstring>

#include "dif/collect.h"
#include "dif/format.h"

namespace {

constexpr uint8_t DV_SOURCEPACKHEADER = 0x50;  // PC0 of an AAUX source pack

// A source pack of five 0xFF bytes, as decoded: every field at its largest.
bool dv_emptysource(const dv_aauxsource &s) {
    return s.pc0 == 0xFF && s.lf == 1 && s.af_size == 63 && s.chn == 3 && s.audio_mode == 15 &&
           s.stype == 31 && s.smp == 7 && s.qu == 7;
}

// A half's source pack from which audio can be taken: an AAUX source pack
// with the first half's known rate and a 16- or 12-bit quantisation, whose
// sample count the half's audio data areas hold.
bool dv_decodablesource(uint8_t dsf, const dv_aauxsource &s, const dv_aauxsource &first) {
    if (s.pc0 != DV_SOURCEPACKHEADER || s.smp > 2 || s.qu > 1) return false;
    if (s.smp != first.smp || s.qu != first.qu) return false;
    return dv_samplesperframe(dsf, s.smp, s.af_size) <= dv_heldpositions(dsf, dv_quantbits(s.qu));
}

}  // namespace

// Finds again the DIF sequence whose collection fell short: collecting the
// DIF sequences once more, in order, up to that one writes into the state
// exactly what the first collection wrote, so the state stays as it was.
void dv_diagnoseblocks(const uint8_t *channel, dv_channelstate *state, dv_diagnosis *d) {
    const uint8_t dsf = state->header.dsf;
    for (uint32_t s = 0; s < dv_sequencecount(dsf); ++s) {
        const uint8_t found =
            dv_collectsequence(channel + DV_SEQUENCEBYTES * s, state, dv_sequencehalf(dsf, s));
        if (found != DV_AUDIOBLOCKS) {
            d->sequence = static_cast<uint8_t>(s);
            d->blocks = found;
            break;
        }
    }
    dv_channelverdict &v = d->channels[d->channel];
    v.verdict = DV_VERDICT_REFUSED;
    std::memcpy(v.aaux, state->aaux, sizeof v.aaux);
}

void dv_diagnoseverdict(dv_diagnosis *d, const dv_channelstate *state, dv_verdict verdict,
                        const dv_formatflags *left) {
    dv_channelverdict &v = d->channels[d->channel];
    v.verdict = verdict;
    std::memcpy(v.aaux, state->aaux, sizeof v.aaux);
    v.layout = dv_readlayout(&d->bycount, left, &d->trace);
    v.broken = d->trace.broken[v.layout];
}

uint32_t dv_workingrecordbytes() { return sizeof(dv_parsecontext); }

dv_layout dv_readlayout(const dv_formatflags *bycount, const dv_formatflags *left,
                        const dv_ruletrace *trace) {
    dv_layout best = DV_LAYOUT_CONSUMER;
    int fewest = 65;
    for (dv_layout layout : dv_layouts) {
        if (dv_layoutopen(left, layout)) return layout;
        const int broken = std::popcount(trace->broken[layout]);
        if (dv_layoutopen(bycount, layout) && broken < fewest) {
            best = layout;
            fewest = broken;
        }
    }
    return best;
}

dv_verdict dv_structuralverdict(const dv_channelstate *state, const dv_formatflags *bycount,
                                const dv_ruletrace *trace) {
    const dv_formatflags none = {0, 0, 0};
    if (trace->broken[dv_readlayout(bycount, &none, trace)] & DV_BLOCKIDRULES) return DV_VERDICT_REFUSED;
    const dv_aauxsource &first = state->aaux[0].source, &second = state->aaux[1].source;
    if (dv_emptysource(first) && dv_emptysource(second)) return DV_VERDICT_EMPTY;
    const uint8_t dsf = state->header.dsf;
    return dv_decodablesource(dsf, first, first) && dv_decodablesource(dsf, second, first)
               ? DV_VERDICT_RELAXED
               : DV_VERDICT_REFUSED;
}

