// AAUX packs: the decoded source and source-control packs, their decoders,
// and the decoders of AAUX codes into rates, widths and counts.
//
// Clean header (see geometry.h): offered by dv_internal.h.
#ifndef DV_DIF_PACKS_H
#define DV_DIF_PACKS_H

#include <cstdint>

// Decoded AAUX source pack.
struct dv_aauxsource {
    uint8_t pc0;
    uint8_t lf;
    uint32_t af_size;
    uint8_t chn;
    uint8_t audio_mode;
    uint8_t fiftysixty;
    uint8_t stype;
    uint32_t smp;
    uint8_t qu;
    uint8_t sm;
    uint8_t pa;
    uint8_t ml;
    uint8_t ef;
    uint8_t tc;
};

// Decoded AAUX source-control pack.
struct dv_aauxcontrol {
    uint8_t pc0;
    uint8_t cgms;
    uint8_t isr;
    uint8_t cmp;
    uint8_t ss;
    uint8_t rec_st;
    uint8_t rec_end;
    uint8_t rec_mode;
    uint8_t insert_ch;
    uint8_t drf;
    uint8_t speed;
    uint8_t genre;
    uint8_t efc;       // the same pack bits as ss, held for the format rules
    uint8_t fade_st;   // top bit of rec_mode
    uint8_t fade_end;  // middle bit of rec_mode
};

// The AAUX packs of one half of a DIF channel's DIF sequences.
struct dv_aauxinfo {
    dv_aauxsource source;
    dv_aauxcontrol control;
};

// Decode bytes 3..7 of an audio block, overwriting every field.
void dv_readsourcepack(const uint8_t *block, dv_aauxsource *source);
void dv_readcontrolpack(const uint8_t *block, dv_aauxcontrol *control);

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
