// Format conformance: narrows the candidate DV layouts (consumer DV, 25/50
// Mbit/s, 100 Mbit/s) for one DIF channel. Rules only ever clear flags; the
// DIF channel is refused when none is left.
#ifndef DV_DIF_FORMAT_H
#define DV_DIF_FORMAT_H

#include <cstdint>

#include "dif/context.h"

// Identifies each conformance rule, so that a host tool can say which rules
// a refused DIF channel breaks. The library itself holds no message text.
enum dv_ruleid : uint8_t {
    DV_RULE_COUNT,          // DIF channels in the buffer not 1, 2 or 4 (per layout)
    DV_RULE_SCT,            // last audio block's section type is not 3
    DV_RULE_DSEQ,           // last audio block's DIF sequence number too high
    DV_RULE_FSC,            // FSC 1 (consumer DV has one DIF channel)
    DV_RULE_FSP,            // FSP 0 (only 100 Mbit/s has DIF channels 2 and 3)
    DV_RULE_DBN,            // last audio block's block number above 134
    DV_RULE_LF,             // unlocked audio (LF 1)
    DV_RULE_SMP48,          // sampling rate not 48 kHz
    DV_RULE_SMPCODE,        // sampling-rate code not 48, 44.1 or 32 kHz
    DV_RULE_AFSIZE,         // AF_SIZE not 20, 22 or 24
    DV_RULE_AFLIMIT,        // AF_SIZE above the limit for the rate
    DV_RULE_SM,             // SM 1
    DV_RULE_CHN0,           // CHN not 0
    DV_RULE_CHN,            // CHN above 1
    DV_RULE_PA,             // PA 0
    DV_RULE_AUDIOMODE,      // AUDIO MODE not 0, 1 or 15
    DV_RULE_ML,             // ML 0
    DV_RULE_STYPE25,        // STYPE neither 0 nor 2
    DV_RULE_STYPE100,       // STYPE not 3
    DV_RULE_EF,             // EF 0
    DV_RULE_TC,             // TC 0
    DV_RULE_QU16,           // quantisation not 16-bit
    DV_RULE_QUCODE,         // quantisation code not 16, 12 or 20 bits
    DV_RULE_CGMS,           // CGMS not 0
    DV_RULE_ISR3,           // ISR not 3
    DV_RULE_ISR2,           // ISR 2
    DV_RULE_CMP,            // CMP not 3
    DV_RULE_EFC,            // EFC above 1
    DV_RULE_INSERTCH,       // INSERT CH not 7
    DV_RULE_SPEED,          // SPEED above its bound
    DV_RULE_GENRE,          // GENRE CATEGORY not 127
    DV_RULE_LAST
};

// Optional record of broken rules: bit r of broken[layout] is set when rule r
// cleared that layout's flag (layout 0 consumer, 1 25/50, 2 100 Mbit/s).
struct dv_ruletrace {
    uint64_t broken[3];
};

// Clears the flags of the layouts that do not admit length / channelsize
// DIF channels in a buffer. DV_ERR_FORMAT when none is left.
int32_t dv_checkframecount(uint32_t channelsize, uint32_t length, dv_formatflags *flags,
                           dv_ruletrace *trace = nullptr);

// Applies the block-ID rules to the last audio block and the pack rules to
// both halves' AAUX records. DV_ERR_FORMAT when no candidate is left.
int32_t dv_checkformat(const dv_channelstate *state, dv_formatflags *flags,
                       dv_ruletrace *trace = nullptr);

void dv_checkblockid(uint8_t dsf, const dv_blockid *id, dv_formatflags *flags,
                     dv_ruletrace *trace = nullptr);
void dv_checkaaux(const dv_aauxinfo *aaux, dv_formatflags *flags, uint8_t dsf,
                  dv_ruletrace *trace = nullptr);
void dv_checksourcepack(const dv_aauxsource *source, dv_formatflags *flags,
                        dv_ruletrace *trace = nullptr);
void dv_checkcontrolpack(const dv_aauxcontrol *control, dv_formatflags *flags, uint8_t dsf,
                         dv_ruletrace *trace = nullptr);

inline void dv_setformats(dv_formatflags *flags) {
    flags->iec61834 = 1;
    flags->smpte314m = 1;
    flags->smpte370m = 1;
}

inline bool dv_formatleft(const dv_formatflags *flags) {
    return flags->iec61834 || flags->smpte314m || flags->smpte370m;
}

#endif
