// Per-call working record: everything decoded from one frame during one call
// of dv_getaudioinfo or dv_demuxaudio. It lives on the caller's stack and is
// cleared in full at the start of every call.
#ifndef DV_DIF_CONTEXT_H
#define DV_DIF_CONTEXT_H

#include <cstdint>

#include "dif/bits.h"
#include "dif/geometry.h"
#include "dif/packs.h"
#include "dif/rules.h"
#include "zr_demux_dv.h"

// One DIF channel's decoded state.
struct dv_channelstate {
    dv_blockid headerid;
    dv_headerflags header;
    dv_blockid audioid;  // ID of the audio block read most recently
    dv_aauxinfo aaux[2];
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

// Clears the whole working record in one fill.
void dv_clearcontext(dv_parsecontext *ctx);

#endif
