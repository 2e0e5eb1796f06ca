// Reading one frame with a conformance policy and an optional diagnosis: the
// internal forms of the two audio entry points, and the record in which a
// walk over a frame says where it stopped and what each DIF channel broke.
//
// Clean header (see geometry.h): offered by dv_internal.h.
#ifndef DV_DIF_FRAME_H
#define DV_DIF_FRAME_H

#include <cstdint>

#include "geometry.h"
#include "packs.h"
#include "rules.h"
#include "zr_demux_dv.h"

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
