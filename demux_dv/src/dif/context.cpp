// Clearing of the working record: in full, or just what a call can read
// before it writes it.
#include "dif/context.h"

#include <cstring>

#include "dif/bits.h"

namespace {

// Clears the walk's fields and, in every channel state, every field but the
// payload and the planes: IDs, header flags, AAUX pack records, the slots
// filled, the rows left in the frame.
void dv_clearrecords(dv_parsecontext *ctx, uint8_t nopayload, uint8_t framerows) {
    ctx->info = nullptr;
    ctx->formats = dv_formatflags{};
    ctx->result = 0;
    for (dv_channelstate &state : ctx->channels) {
        state.headerid = dv_blockid{};
        state.header = dv_headerflags{};
        state.audioid = dv_blockid{};
        state.aaux[0] = state.aaux[1] = dv_aauxinfo{};
        std::memset(state.filled, 0, sizeof state.filled);
        state.nopayload = nopayload;
        state.framerows = framerows;
        state.channel = nullptr;
        state.channeldsf = 0;
        for (const uint8_t *&row : state.rowsource) row = nullptr;
    }
}

// True when the DIF channels laid back to back from `data` name one DIF
// channel number twice. Steps from first block to first block as the walks
// do, by the system each first block declares, while 8 bytes remain.
bool dv_repeatsnumber(const uint8_t *data, uint32_t length) {
    uint32_t seen = 0;
    for (uint64_t position = 0; position + DV_HEADERBYTES <= length;) {
        const uint8_t *first = data + position;
        const uint32_t bit = 1u << dv_channelindex(first);
        if (seen & bit) return true;
        seen |= bit;
        dv_headerflags header;
        dv_readheaderflags(first, &header);
        position += dv_channelsize(header.dsf);
    }
    return false;
}

}  // namespace

void dv_clearcontext(dv_parsecontext *ctx) { std::memset(ctx, 0, sizeof *ctx); }

void dv_prepareprobe(dv_parsecontext *ctx) { dv_clearrecords(ctx, 1, 0); }

void dv_prepareextract(dv_parsecontext *ctx, const uint8_t *data, uint32_t length) {
    dv_clearrecords(ctx, 0, 1);
    if (dv_repeatsnumber(data, length))
        for (dv_channelstate &state : ctx->channels) std::memset(state.planes, 0, sizeof state.planes);
}
