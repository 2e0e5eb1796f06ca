// The internal API: what the library offers its own tool, tests, fuzzers
// and benchmarks beyond the public header, and nothing else. Link dv_core
// and include only this (it includes zr_demux_dv.h). What the library keeps
// to itself (the bit-field reader, the working record, the collection, the
// format checks, deshuffling and output) stays in its sources.
//
//   Frame geometry: the whole of dif/geometry.h (sizes of blocks, DIF
//     sequences and DIF channels; where the blocks of a DIF sequence lie;
//     the halves; the sample positions a half holds, DV_PLANESAMPLES).
//   Block ID and header flags: dv_blockid, dv_readblockid, dv_headerflags,
//     dv_readheaderflags, dv_channelindex.
//   Packs: the AAUX source and source-control packs (dv_aauxsource,
//     dv_aauxcontrol, dv_aauxinfo, dv_readsourcepack, dv_readcontrolpack)
//     and the date and time packs of the AAUX, VAUX and subcode areas
//     (dv_datepack, dv_readdatepack, dv_timepack, dv_readtimepack); the
//     value decoders dv_samplerate, dv_quantbits, dv_audioblocks,
//     dv_samplesperframe.
//   Layouts and rules: dv_layout, dv_formatflags, dv_layoutopen, dv_ruleid,
//     dv_rulebit, DV_BLOCKIDRULES, dv_ruletrace.
//   The audio position rule: dv_position, dv_audioposition.
//   The frame walk: dv_policy, dv_probeframe and dv_extractframe, and what
//     a walk reports: dv_diagnosis (dv_walkstage, dv_verdict,
//     dv_channelverdict, dv_strictverdict) and dv_blockreport
//     (dv_channelblocks, dv_audioblock, dv_blockfault);
//     dv_workingrecordbytes.
//
// A clean header: it includes only the standard library, the public header
// and dif/geometry.h (clean too), by paths relative to itself, so that
// dv_core's users need no include path into the library's sources.
#ifndef ZR_DEMUX_DV_INTERNAL_H
#define ZR_DEMUX_DV_INTERNAL_H

#include <cstdint>

#include "../src/dif/geometry.h"
#include "zr_demux_dv.h"

// ---- Block ID and header flags ----

// Block ID of a DIF block (bytes 0..2).
struct dv_blockid {
    uint8_t sct;   // section type; 3 for an audio block
    uint8_t fsc;   // FSC bit
    uint8_t fsp;   // FSP bit
    uint8_t dseq;  // DIF sequence number 0..15
    uint8_t dbn;   // DIF block number 0..255
};

// Header flags of a DIF channel's first block.
struct dv_headerflags {
    uint8_t dsf;  // 0: 525/60, 1: 625/50
    uint8_t tf1;  // 1: the DIF channel's audio is not read
    uint8_t tf2;
    uint8_t tf3;
};

inline void dv_readblockid(const uint8_t *block, dv_blockid *id) {
    id->sct = static_cast<uint8_t>(block[0] >> 5);
    id->dseq = static_cast<uint8_t>(block[1] >> 4);
    id->fsc = static_cast<uint8_t>(block[1] >> 3 & 1u);
    id->fsp = static_cast<uint8_t>(block[1] >> 2 & 1u);
    id->dbn = block[2];
}

inline void dv_readheaderflags(const uint8_t *block, dv_headerflags *flags) {
    flags->dsf = static_cast<uint8_t>(block[3] >> 7);
    flags->tf1 = static_cast<uint8_t>(block[5] >> 7);
    flags->tf2 = static_cast<uint8_t>(block[6] >> 7);
    flags->tf3 = static_cast<uint8_t>(block[7] >> 7);
}

// DIF channel number 0..3 from FSC and FSP: FSP 1 gives FSC, FSP 0 gives FSC + 2.
inline uint8_t dv_channelindex(const uint8_t *block) {
    const uint8_t fsc = static_cast<uint8_t>(block[1] >> 3 & 1u);
    const uint8_t fsp = static_cast<uint8_t>(block[1] >> 2 & 1u);
    return fsp ? fsc : static_cast<uint8_t>(fsc + 2);
}

// ---- Packs ----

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

// Decode a pack (its five bytes PC0..PC4; in an audio block, bytes 3..7),
// overwriting every field.
void dv_readsourcepack(const uint8_t *pack, dv_aauxsource *source);
void dv_readcontrolpack(const uint8_t *pack, dv_aauxcontrol *control);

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


inline void dv_readdatepack(const uint8_t *pack, dv_datepack *date) {
    date->pc0 = pack[0];
    date->ds = static_cast<uint8_t>(pack[1] >> 7);
    date->tm = static_cast<uint8_t>(pack[1] >> 6 & 1u);
    date->zonetens = static_cast<uint8_t>(pack[1] >> 4 & 3u);
    date->zoneunits = static_cast<uint8_t>(pack[1] & 15u);
    date->daytens = static_cast<uint8_t>(pack[2] >> 4 & 3u);
    date->dayunits = static_cast<uint8_t>(pack[2] & 15u);
    date->week = static_cast<uint8_t>(pack[3] >> 5);
    date->monthtens = static_cast<uint8_t>(pack[3] >> 4 & 1u);
    date->monthunits = static_cast<uint8_t>(pack[3] & 15u);
    date->yeartens = static_cast<uint8_t>(pack[4] >> 4);
    date->yearunits = static_cast<uint8_t>(pack[4] & 15u);
}

inline void dv_readtimepack(const uint8_t *pack, dv_timepack *time) {
    time->pc0 = pack[0];
    time->cf = static_cast<uint8_t>(pack[1] >> 7);
    time->df = static_cast<uint8_t>(pack[1] >> 6 & 1u);
    time->frametens = static_cast<uint8_t>(pack[1] >> 4 & 3u);
    time->frameunits = static_cast<uint8_t>(pack[1] & 15u);
    time->secondtens = static_cast<uint8_t>(pack[2] >> 4 & 7u);
    time->secondunits = static_cast<uint8_t>(pack[2] & 15u);
    time->minutetens = static_cast<uint8_t>(pack[3] >> 4 & 7u);
    time->minuteunits = static_cast<uint8_t>(pack[3] & 15u);
    time->hourtens = static_cast<uint8_t>(pack[4] >> 4 & 3u);
    time->hourunits = static_cast<uint8_t>(pack[4] & 15u);
}

// ---- Layouts and rules ----

// The DIF layouts, in the order of the candidate flags.
enum dv_layout : uint8_t {
    DV_LAYOUT_CONSUMER,  // consumer DV, 25 Mbit/s: one DIF channel
    DV_LAYOUT_25_50,     // 25 or 50 Mbit/s: one or two DIF channels
    DV_LAYOUT_100,       // 100 Mbit/s: four DIF channels
    DV_LAYOUTS
};

// Candidate layouts still open for the DIF channel being examined: 1 in
// open[layout] while the layout admits it.
struct dv_formatflags {
    uint8_t open[DV_LAYOUTS];
};

constexpr uint8_t dv_layoutopen(const dv_formatflags *flags, dv_layout layout) { return flags->open[layout]; }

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

// ---- The audio position rule ----

// Where sample n of the first half of a DIF channel lies: DIF sequence,
// audio block, and byte offsets (from the start of the 80-byte DIF block) of
// a 16-bit sample and of a 12-bit group.
struct dv_position {
    uint8_t sequence;
    uint8_t block;
    uint8_t offset16;
    uint8_t offset12;
};

// The audio position rule; S is the number of DIF sequences in a half.
constexpr dv_position dv_audioposition(uint32_t n, uint32_t S) {
    return dv_position{
        static_cast<uint8_t>((n / 3 + 2 * (n % 3)) % S),
        static_cast<uint8_t>(3 * (n % 3) + (n % (9 * S)) / (3 * S)),
        static_cast<uint8_t>(DV_DATAOFFSET + 2 * (n / (9 * S))),
        static_cast<uint8_t>(DV_DATAOFFSET + 3 * (n / (9 * S))),
    };
}

// ---- The frame walk ----

// How strictly a frame is read.
enum dv_policy : uint8_t {
    // The format rules decide: a DIF channel that no layout admits ends the
    // call with DV_ERR_FORMAT. What the exports do.
    DV_POLICY_STRICT,
    // A DIF channel that the rules refuse is read all the same when its
    // audio is structurally decodable: the layout is the one that the
    // number of DIF channels in the buffer implies; rate, quantisation,
    // channels and sample count are taken from the source packs as they are
    // (both halves' packs AAUX source packs, PC0 0x50, agreeing on an SMP of
    // 0..2 and a QU of 0 or 1, with sample counts that the audio data areas
    // hold). A DIF channel whose source packs are all 0xFF carries no audio
    // (it is passed over, as with TF1 set). Anything else stays refused, and
    // so does everything that makes a frame unreadable: missing blocks, DIF
    // channels that do not fit the buffer or are out of order, a number of
    // DIF channels that no layout has, broken block IDs.
    DV_POLICY_STRUCTURAL,
};

// Where a walk ended.
enum dv_walkstage : uint8_t {
    DV_STAGE_DONE,    // the whole buffer was walked
    DV_STAGE_RECORD,  // extraction: the host's record was refused before the walk
    DV_STAGE_LENGTH,  // probe: the buffer is shorter than one 525/60 DIF channel
    DV_STAGE_HEADER,  // fewer than 8 bytes where a DIF channel starts
    DV_STAGE_ORDER,   // probe: the DIF channel's number is not its place in the buffer
    DV_STAGE_BOUNDS,  // the DIF channel runs past the end of the buffer
    DV_STAGE_COUNT,   // no layout has as many DIF channels of that size as the buffer holds
    DV_STAGE_BLOCKS,  // a DIF sequence without nine audio blocks
    DV_STAGE_RULES,   // the DIF channel breaks the rules of every layout left
    DV_STAGE_AUDIO,   // extraction: the audio cannot be taken out (12-bit above 32 kHz)
};

// What became of one DIF channel.
enum dv_verdict : uint8_t {
    DV_VERDICT_NONE,      // not met, skipped, or TF1 set: its audio was not read
    DV_VERDICT_ACCEPTED,  // read: a layout's rules admit it
    DV_VERDICT_RELAXED,   // structural: read although no layout's rules admit it
    DV_VERDICT_EMPTY,     // structural: source packs all 0xFF, no audio there
    DV_VERDICT_REFUSED,   // the walk ended at this DIF channel with a failure
};

struct dv_channelverdict {
    dv_verdict verdict;
    // The layout read against: of those that the number of DIF channels in
    // the buffer leaves, the first that admits the DIF channel or else the
    // one whose rules it breaks least.
    dv_layout layout;
    uint64_t broken;      // rules of that layout it breaks, bit dv_rulebit(rule)
    dv_aauxinfo aaux[2];  // its decoded AAUX packs per half, as collected (zero when not read)
};

// What DV_POLICY_STRICT says of a frame walked under another policy: where
// the strict walk ends. It ends where the walk did, or earlier, at the
// first DIF channel whose audio the rules refuse although the policy read
// it (or passed it over as carrying none); then stage is DV_STAGE_RULES,
// result DV_ERR_FORMAT, and bycount and trace are that DIF channel's.
struct dv_strictverdict {
    int32_t result;
    dv_walkstage stage;
    uint8_t channel;         // DIF channel number it ends at
    uint32_t index;          // its place in the buffer
    dv_formatflags bycount;  // DV_STAGE_RULES: layouts left after the frame-count check
    dv_ruletrace trace;      // DV_STAGE_RULES: every rule it breaks, per layout
};

// Filled by a walk that is given one; costs nothing when not asked for.
struct dv_diagnosis {
    int32_t result;       // the call's result code
    dv_walkstage stage;   // where the walk ended
    // The DIF channel the walk ended at (on failure, the failing one).
    uint8_t channel;      // its number (FSC/FSP of its first block)
    uint32_t index;       // its place in the buffer, 0 for the first
    uint32_t offset;      // byte offset of its first block
    uint32_t channelbytes;  // its size by its DSF flag
    uint8_t sequence;     // DV_STAGE_BLOCKS: the DIF sequence (by position) that fell short
    uint8_t blocks;       //   and the audio blocks found in it
    dv_formatflags bycount;  // layouts left after the frame-count check
    dv_ruletrace trace;      // every rule it breaks, per layout
    // By DIF channel number: every DIF channel walked.
    dv_channelverdict channels[DV_MAXCHANNELS];
    // The strict verdict beside the walk's own (under DV_POLICY_STRICT the
    // same end as the walk's).
    dv_strictverdict strict;
};

// What is wrong with an audio block the collection took, bits of:
enum dv_blockfault : uint8_t {
    DV_BLOCK_SOUND = 0,     // at its usual place, its ID naming its DIF channel, DIF sequence and place
    DV_BLOCK_MOVED = 1,     // not at its usual place (block 6, 22, ..., 134 of its DIF sequence)
    DV_BLOCK_MISNAMED = 2,  // its ID names another DIF channel, DIF sequence or block number
    DV_BLOCK_MISSING = 4,   // no such block: the DIF sequence holds fewer audio blocks
};

// One audio block as the collection met it: the k-th block of its DIF
// sequence that says it is an audio block.
struct dv_audioblock {
    uint8_t place;    // block index in its DIF sequence, 0..149
    uint8_t channel;  // DIF channel number its ID names (FSC/FSP)
    uint8_t dseq;     // DIF sequence number its ID names
    uint8_t dbn;      // block number its ID names
    uint8_t fault;    // dv_blockfault bits
    uint8_t pack[DV_DATAOFFSET - DV_PACKOFFSET];  // its AAUX pack (bytes 3..7) as it stands
};

// The audio blocks of one DIF channel that a walk collected.
struct dv_channelblocks {
    // DIF sequences whose audio blocks were collected, from the first on
    // (0 when the DIF channel's audio was not read: skipped, TF1 set, or
    // the walk ended before it). Every one of them but a last one that
    // fell short holds nine.
    uint8_t sequences;
    uint8_t found[DV_MAXSEQUENCES];  // audio blocks found in each, 0..9
    // [DIF sequence by position][k]; entries from found on are DV_BLOCK_MISSING.
    dv_audioblock blocks[DV_MAXSEQUENCES][DV_AUDIOBLOCKS];
};

// The audio blocks a walk collected, by DIF channel number (a DIF channel
// read twice: its last reading); filled by a walk given one.
struct dv_blockreport {
    dv_channelblocks channels[DV_MAXCHANNELS];
};

// dv_getaudioinfo and dv_demuxaudio with a policy and an optional diagnosis
// (nullptr: none). With DV_POLICY_STRICT they are the exports, byte for
// byte. Under DV_POLICY_STRUCTURAL they read what the exports read, the
// same way, and besides that the DIF channels the policy admits; a sample
// count may then exceed DV_MAX_SAMPLES, up to DV_PLANESAMPLES.
// The probe also fills a block report, if one is given.
int32_t dv_probeframe(const uint8_t *data, uint32_t length, dv_audioinfo *info, dv_policy policy,
                      dv_diagnosis *diagnosis, dv_blockreport *blocks = nullptr);
int32_t dv_extractframe(const uint8_t *data, uint32_t length, uint8_t *out_buffer, uint32_t *out_count,
                        dv_audioinfo *info, dv_policy policy, dv_diagnosis *diagnosis);

// Bytes of the working record that each of these calls clears and fills on
// the calling thread's stack.
uint32_t dv_workingrecordbytes();

#endif
