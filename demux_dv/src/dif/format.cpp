/*
 * Turns one DIF channel's decoded block ID and AAUX packs into the set of layouts still possible.
 * Every check works on the same dv_formatflags, which the caller hands in with its candidates
 * open; a flag closed by one check stays closed through the later ones. The order of the rules
 * therefore does not change which layouts survive. No check stops at the first broken rule, so an
 * optional trace receives all the broken ones.
 */
#include "dif/format.h"

namespace {

// Which layouts a broken rule clears: a set of dv_layout, bit 1 << layout.
template <class... Layouts>
constexpr unsigned dv_set(Layouts... layouts) {
    return (0u | ... | (1u << layouts));
}
constexpr unsigned CONSUMER = dv_set(DV_LAYOUT_CONSUMER);
constexpr unsigned ALL = dv_set(DV_LAYOUT_CONSUMER, DV_LAYOUT_25_50, DV_LAYOUT_100);
constexpr unsigned PRO = dv_set(DV_LAYOUT_25_50, DV_LAYOUT_100);        // the 25/50 and 100 Mbit/s pack rules
constexpr unsigned UPTO50 = dv_set(DV_LAYOUT_CONSUMER, DV_LAYOUT_25_50);  // one or two DIF channels

void dv_clearflags(dv_formatflags *flags, unsigned which, dv_ruleid rule, dv_ruletrace *trace) {
    for (dv_layout layout : dv_layouts) {
        if (!(which & dv_set(layout))) continue;
        flags->open[layout] = 0;
        // Recorded even when an earlier rule has already closed the layout, so the trace holds the
        // full list and not just the first cause.
        if (trace) trace->broken[layout] |= dv_rulebit(rule);
    }
}

inline void dv_rule(dv_formatflags *flags, bool broken, unsigned which, dv_ruleid rule,
                    dv_ruletrace *trace) {
    if (broken) dv_clearflags(flags, which, rule, trace);
}

}  // namespace

// The division drops a remainder: 130000 bytes at 120000 per DIF channel count as 1, which closes
// only the 100 Mbit/s layout. Counts of 0, 3 or above 4 close all. channelsize must not be zero.
int32_t dv_checkframecount(uint32_t channelsize, uint32_t length, dv_formatflags *flags,
                           dv_ruletrace *trace) {
    switch (length / channelsize) {
    case 1: dv_clearflags(flags, dv_set(DV_LAYOUT_100), DV_RULE_COUNT, trace); break;
    case 2: dv_clearflags(flags, dv_set(DV_LAYOUT_CONSUMER, DV_LAYOUT_100), DV_RULE_COUNT, trace); break;
    case 4: dv_clearflags(flags, UPTO50, DV_RULE_COUNT, trace); break;
    default: dv_clearflags(flags, ALL, DV_RULE_COUNT, trace); break;
    }
    return dv_formatleft(flags) ? DV_OK : DV_ERR_FORMAT;
}

// Reads the header flags, audioid and both AAUX records, so the collection must have run first.
// Both halves narrow the same flags: if one half closes the professional layouts and the other
// closes consumer, the result is DV_ERR_FORMAT. A record left all zero breaks professional rules
// but no consumer rule.
int32_t dv_checkformat(const dv_channelstate *state, dv_formatflags *flags,
                       dv_ruletrace *trace) {
    dv_checkblockid(state->header.dsf, &state->audioid, flags, trace);
    dv_checkaaux(&state->aaux[0], flags, state->header.dsf, trace);
    dv_checkaaux(&state->aaux[1], flags, state->header.dsf, trace);
    return dv_formatleft(flags) ? DV_OK : DV_ERR_FORMAT;
}

void dv_checkblockid(uint8_t dsf, const dv_blockid *id, dv_formatflags *flags,
                     dv_ruletrace *trace) {
    dv_rule(flags, id->sct != 3, ALL, DV_RULE_SCT, trace);
    dv_rule(flags, id->dseq > (dsf ? 12 : 10), ALL, DV_RULE_DSEQ, trace);
    dv_rule(flags, id->fsc == 1, CONSUMER, DV_RULE_FSC, trace);
    dv_rule(flags, id->fsp == 0, UPTO50, DV_RULE_FSP, trace);
    dv_rule(flags, id->dbn > 134, ALL, DV_RULE_DBN, trace);
}

void dv_checkaaux(const dv_aauxinfo *aaux, dv_formatflags *flags, uint8_t dsf,
                  dv_ruletrace *trace) {
    dv_checksourcepack(&aaux->source, flags, trace);
    dv_checkcontrolpack(&aaux->control, flags, dsf, trace);
}

void dv_checksourcepack(const dv_aauxsource *s, dv_formatflags *flags, dv_ruletrace *trace) {
    // The AF_SIZE limit depends on the sampling-rate code alone.
    const uint32_t aflimit = s->smp == 0 ? 40 : s->smp == 1 ? 37 : s->smp == 2 ? 27 : 0;
    const bool afnominal = s->af_size == 20 || s->af_size == 22 || s->af_size == 24;
    const bool modeknown = s->audio_mode == 0 || s->audio_mode == 1 || s->audio_mode == 15;
    dv_rule(flags, s->lf == 1, PRO, DV_RULE_LF, trace);
    dv_rule(flags, s->smp != 0, PRO, DV_RULE_SMP48, trace);
    dv_rule(flags, s->smp > 2, CONSUMER, DV_RULE_SMPCODE, trace);
    dv_rule(flags, !afnominal, PRO, DV_RULE_AFSIZE, trace);
    // The limit is 0 for a rate code above 2, so there any nonzero size breaks this rule too. With
    // code 2, 27 passes and 28 does not.
    dv_rule(flags, s->af_size > aflimit, CONSUMER, DV_RULE_AFLIMIT, trace);
    dv_rule(flags, s->sm == 1, PRO, DV_RULE_SM, trace);
    dv_rule(flags, s->chn != 0, PRO, DV_RULE_CHN0, trace);
    dv_rule(flags, s->chn > 1, CONSUMER, DV_RULE_CHN, trace);
    dv_rule(flags, s->pa == 0, PRO, DV_RULE_PA, trace);
    dv_rule(flags, !modeknown, PRO, DV_RULE_AUDIOMODE, trace);
    dv_rule(flags, s->ml == 0, PRO, DV_RULE_ML, trace);
    // No stype satisfies both this rule and the next: 0 or 2 closes 100 Mbit/s, 3 leaves only
    // that, and 1 closes all three.
    dv_rule(flags, s->stype != 0 && s->stype != 2, UPTO50, DV_RULE_STYPE25, trace);
    dv_rule(flags, s->stype != 3, dv_set(DV_LAYOUT_100), DV_RULE_STYPE100, trace);
    dv_rule(flags, s->ef == 0, PRO, DV_RULE_EF, trace);
    dv_rule(flags, s->tc == 0, PRO, DV_RULE_TC, trace);
    // A qu of 1 or 2 closes the professional layouts only; 3 or more breaks the next rule as well
    // and leaves none.
    dv_rule(flags, s->qu != 0, PRO, DV_RULE_QU16, trace);
    dv_rule(flags, s->qu > 2, CONSUMER, DV_RULE_QUCODE, trace);
}

void dv_checkcontrolpack(const dv_aauxcontrol *c, dv_formatflags *flags, uint8_t dsf,
                         dv_ruletrace *trace) {
    dv_rule(flags, c->cgms != 0, PRO, DV_RULE_CGMS, trace);
    dv_rule(flags, c->isr != 3, PRO, DV_RULE_ISR3, trace);
    // An isr of 2 also breaks the rule above, so it closes every layout.
    dv_rule(flags, c->isr == 2, CONSUMER, DV_RULE_ISR2, trace);
    dv_rule(flags, c->cmp != 3, PRO, DV_RULE_CMP, trace);
    dv_rule(flags, c->efc > 1, PRO, DV_RULE_EFC, trace);
    dv_rule(flags, c->insert_ch != 7, PRO, DV_RULE_INSERTCH, trace);
    // The one pack rule that depends on dsf: a speed of 150 passes in 525/60 but closes the
    // professional layouts in 625/50.
    dv_rule(flags, c->speed > (dsf ? 100 : 240), PRO, DV_RULE_SPEED, trace);
    dv_rule(flags, c->genre != 127, PRO, DV_RULE_GENRE, trace);
}
