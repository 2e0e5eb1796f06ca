// Per-call working record: everything decoded from one frame during one call
// of dv_getaudioinfo or dv_demuxaudio. It lives on the caller's stack. A call
// starts by clearing what it can read before writing it (dv_prepareprobe,
// dv_prepareextract): whatever the call reads before filling it reads as
// zero; the rest holds whatever the stack held.
#ifndef DV_DIF_CONTEXT_H
#define DV_DIF_CONTEXT_H

#include <cstdint>

#include "zr_demux_dv.h"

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

// Candidate layouts still open for the DIF channel being examined.
struct dv_formatflags {
    uint8_t iec61834;   // consumer DV, one DIF channel
    uint8_t smpte314m;  // 25/50 Mbit/s, one or two DIF channels
    uint8_t smpte370m;  // 100 Mbit/s, four DIF channels
};

inline constexpr uint32_t DV_BLOCKBYTES = 80;
inline constexpr uint32_t DV_SEQUENCEBLOCKS = 150;
inline constexpr uint32_t DV_SEQUENCEBYTES = DV_BLOCKBYTES * DV_SEQUENCEBLOCKS;
inline constexpr uint32_t DV_CHANNELBYTES525 = 10 * DV_SEQUENCEBYTES;  // 120000
inline constexpr uint32_t DV_CHANNELBYTES625 = 12 * DV_SEQUENCEBYTES;  // 144000
inline constexpr uint32_t DV_AUDIOBLOCKS = 9;      // audio blocks per DIF sequence
inline constexpr uint32_t DV_MAXSEQUENCES = 12;    // DIF sequences of a 625/50 channel
inline constexpr uint32_t DV_DATABYTES = 72;       // audio data bytes per audio block
inline constexpr uint32_t DV_DATAOFFSET = 8;       // first data byte of an audio block
inline constexpr uint32_t DV_PLANESAMPLES = 1944;  // most samples per sub-channel
inline constexpr uint32_t DV_MAXCHANNELS = 4;      // DIF channels per frame
inline constexpr uint32_t DV_HEADERBYTES = 8;      // bytes needed to read ID and flags

// One DIF channel's decoded state. (dv_prepareprobe and dv_prepareextract
// clear every field before payload one by one: a field added there must be
// added to their list.)
struct dv_channelstate {
    dv_blockid headerid;
    dv_headerflags header;
    dv_blockid audioid;  // ID of the audio block read most recently
    dv_aauxinfo aaux[2];
    // Payload slots that hold a value in this call, one bit per dbn for each
    // dseq row: written by an audio block, or zero-filled by the collection
    // for the rows its DIF channel's system uses.
    uint16_t filled[DV_MAXSEQUENCES];
    // 1 when the call never reads payload (a probe): the collection then
    // stores no data bytes.
    uint8_t nopayload;
    // 72 data bytes of each audio block at [dseq][dbn] from the block's own ID
    uint8_t payload[DV_MAXSEQUENCES][DV_AUDIOBLOCKS][DV_DATABYTES];
    // samples in time order at [sub-channel][0 low byte, 1 high byte][index]
    uint8_t planes[4][2][DV_PLANESAMPLES];
};

struct dv_parsecontext {
    dv_audioinfo *info;  // the caller's record (extraction only), not owned
    dv_channelstate channels[DV_MAXCHANNELS];
    dv_formatflags formats;
    int32_t result;
};

// Clears the whole working record in one fill (for tools and tests that
// want every field zero whatever they read).
void dv_clearcontext(dv_parsecontext *ctx);

// Readies the working record for a probe. A probe reads the IDs, header
// flags and AAUX pack records of the channel states (a pack record stays
// unwritten when no block sits at its pack position, or when the DIF channel
// has TF1 set) but never their payload or planes; those are left as they
// are and the collection stores no payload. Everything else reads as zero.
void dv_prepareprobe(dv_parsecontext *ctx);

// Readies the working record for an extraction of the `length` bytes at
// `data`: as for a probe, except that the collection stores payload and
// zero-fills the slots that no block named (payload is read only after a
// successful collection), and the planes, which only a buffer that names one
// DIF channel number twice reads (through dv_deshuffle and dv_interleave),
// are cleared when the buffer does so.
void dv_prepareextract(dv_parsecontext *ctx, const uint8_t *data, uint32_t length);

#endif
