// Packs: the decoded AAUX source and source-control packs, their decoders,
// and the decoders of AAUX codes into rates, widths and counts; the date and
// time packs that the AAUX, VAUX and subcode areas carry alike.
//
// Clean header (see geometry.h): offered by dv_internal.h.
#ifndef DV_DIF_PACKS_H
#define DV_DIF_PACKS_H

#include <cstdint>

#include "bits.h"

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

// Decode a pack (its five bytes PC0..PC4; in an audio block, bytes 3..7),
// overwriting every field.
void dv_readsourcepack(const uint8_t *pack, dv_aauxsource *source);
void dv_readcontrolpack(const uint8_t *pack, dv_aauxcontrol *control);

// Decoded date pack (AAUX 0x52, VAUX and subcode 0x62): the fields as
// stored, digits in BCD.
struct dv_datepack {
    uint8_t pc0;
    uint8_t ds, tm;                // time-zone flags (0 marks: daylight-saving time, thirty minutes more)
    uint8_t zonetens, zoneunits;   // time-zone hours
    uint8_t daytens, dayunits;
    uint8_t week;                  // day of the week, 0..6 (7: none)
    uint8_t monthtens, monthunits;
    uint8_t yeartens, yearunits;
};

// Decoded time pack: the timecode (subcode 0x13) or the recording time
// (AAUX 0x53, VAUX and subcode 0x63), whose digits lie alike; digits in BCD.
struct dv_timepack {
    uint8_t pc0;
    uint8_t cf, df;  // the timecode's colour-frame and drop-frame flags
    uint8_t frametens, frameunits;
    uint8_t secondtens, secondunits;
    uint8_t minutetens, minuteunits;
    uint8_t hourtens, hourunits;
};

inline void dv_readdatepack(const uint8_t *pack, dv_datepack *date) {
    date->pc0 = pack[0];
    date->ds = dv_bitfield(pack, 1, 7, 7);
    date->tm = dv_bitfield(pack, 1, 6, 6);
    date->zonetens = dv_bitfield(pack, 1, 5, 4);
    date->zoneunits = dv_bitfield(pack, 1, 3, 0);
    date->daytens = dv_bitfield(pack, 2, 5, 4);
    date->dayunits = dv_bitfield(pack, 2, 3, 0);
    date->week = dv_bitfield(pack, 3, 7, 5);
    date->monthtens = dv_bitfield(pack, 3, 4, 4);
    date->monthunits = dv_bitfield(pack, 3, 3, 0);
    date->yeartens = dv_bitfield(pack, 4, 7, 4);
    date->yearunits = dv_bitfield(pack, 4, 3, 0);
}

inline void dv_readtimepack(const uint8_t *pack, dv_timepack *time) {
    time->pc0 = pack[0];
    time->cf = dv_bitfield(pack, 1, 7, 7);
    time->df = dv_bitfield(pack, 1, 6, 6);
    time->frametens = dv_bitfield(pack, 1, 5, 4);
    time->frameunits = dv_bitfield(pack, 1, 3, 0);
    time->secondtens = dv_bitfield(pack, 2, 6, 4);
    time->secondunits = dv_bitfield(pack, 2, 3, 0);
    time->minutetens = dv_bitfield(pack, 3, 6, 4);
    time->minuteunits = dv_bitfield(pack, 3, 3, 0);
    time->hourtens = dv_bitfield(pack, 4, 5, 4);
    time->hourunits = dv_bitfield(pack, 4, 3, 0);
}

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
