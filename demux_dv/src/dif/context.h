// Per-call working record: everything decoded from one frame during one call
// of dv_getaudioinfo or dv_demuxaudio. It lives on the caller's stack. A call
// starts by clearing what it can read before writing it (dv_prepareprobe,
// dv_prepareextract): whatever the call reads before filling it reads as
// zero; the rest holds whatever the stack held.
#ifndef DV_DIF_CONTEXT_H
#define DV_DIF_CONTEXT_H

#include <cstdint>

#include "dif/bits.h"
#include "dif/geometry.h"
#include "dif/packs.h"
#include "dif/rules.h"
#include "zr_demux_dv.h"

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
    // 1 when the collection may leave a payload row in the frame (an
    // extraction): a row that one usual DIF sequence fills whole is then
    // noted in rowsource instead of copied.
    uint8_t framerows;
    // The DIF channel collected last and its DSF (framerows only).
    const uint8_t *channel;
    uint8_t channeldsf;
    // Per dseq row: the data area of the first of the nine audio blocks (at
    // their usual places, 16 blocks apart) that hold the row's value, which
    // payload then does not; nullptr when payload holds it (framerows only).
    const uint8_t *rowsource[DV_MAXSEQUENCES];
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
