// The three DIF layouts and the names of the conformance rules: the layout
// enum, the candidate flags a DIF channel is narrowed on, the rule ids and
// the optional record of which rules cleared which layout.
//
// Clean header (see geometry.h): offered by dv_internal.h.
#ifndef DV_DIF_RULES_H
#define DV_DIF_RULES_H

#include <cstdint>

// The DIF layouts, in the order of the candidate flags.
enum dv_layout : uint8_t {
    DV_LAYOUT_CONSUMER,  // consumer DV, 25 Mbit/s: one DIF channel
    DV_LAYOUT_25_50,     // 25 or 50 Mbit/s: one or two DIF channels
    DV_LAYOUT_100,       // 100 Mbit/s: four DIF channels
    DV_LAYOUTS
};
inline constexpr dv_layout dv_layouts[DV_LAYOUTS] = {DV_LAYOUT_CONSUMER, DV_LAYOUT_25_50, DV_LAYOUT_100};

// Candidate layouts still open for the DIF channel being examined: 1 in
// open[layout] while the layout admits it.
struct dv_formatflags {
    uint8_t open[DV_LAYOUTS];
};

constexpr uint8_t dv_layoutopen(const dv_formatflags *flags, dv_layout layout) { return flags->open[layout]; }

inline void dv_setformats(dv_formatflags *flags) {
    for (dv_layout layout : dv_layouts) flags->open[layout] = 1;
}

inline bool dv_formatleft(const dv_formatflags *flags) {
    return flags->open[DV_LAYOUT_CONSUMER] || flags->open[DV_LAYOUT_25_50] || flags->open[DV_LAYOUT_100];
}

// Identifies each conformance rule, so that a host tool can say which rules
// a DIF channel breaks. The library itself holds no message text.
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

constexpr uint64_t dv_rulebit(dv_ruleid rule) { return uint64_t{1} << rule; }

// The rules on the last audio block's ID: what a DIF channel's structure,
// rather than its packs, breaks.
inline constexpr uint64_t DV_BLOCKIDRULES = dv_rulebit(DV_RULE_SCT) | dv_rulebit(DV_RULE_DSEQ) |
                                            dv_rulebit(DV_RULE_FSC) | dv_rulebit(DV_RULE_FSP) |
                                            dv_rulebit(DV_RULE_DBN);

// Optional record of broken rules: bit r of broken[layout] is set when rule
// r cleared that layout's flag.
struct dv_ruletrace {
    uint64_t broken[DV_LAYOUTS];
};

#endif
