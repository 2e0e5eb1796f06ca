/*
 * Computes the expected extraction result with the library's own parsing and checking steps, then
 * a full deshuffle and a separate interleave. One context keeps the state of all channels across
 * the walk, and each DIF channel's first block picks its slot there. Interleaving therefore waits
 * until the whole buffer has been walked.
 */
#include "reference.h"

#include <memory>

#include "dif/collect.h"
#include "dif/format.h"
#include "extract/deshuffle.h"
#include "extract/extract.h"
#include "extract/interleave.h"
#include "interface/record.h"
#include "probe/probe.h"

namespace dvtest {

int32_t reference_demuxaudio(const uint8_t *data, uint32_t length, uint8_t *out_buffer,
                             uint32_t *out_count, dv_audioinfo *info) {
    // A bad record size returns before out_count is touched; later failures leave it at 0.
    if (int32_t r = dv_checkinfosize(info)) return r;
    *out_count = 0;
    if (int32_t r = dv_checkselection(info)) return r;
    if (int32_t r = dv_checkstride(info)) return r;
    auto ctx = std::make_unique<dv_parsecontext>();
    dv_clearcontext(ctx.get());
    int32_t present[16], selected[16];
    dv_readentries(info, DV_OFF_PRESENT, present);
    uint64_t position = 0;
    uint32_t samplecount = 0;
    do {
        dv_formatflags &f = ctx->formats;
        dv_setformats(&f);
        // position never exceeds length here, so the subtraction cannot wrap; a rest of fewer than
        // 8 bytes fails.
        if (length - position < 8) return DV_ERR_SIZE;
        const uint8_t *first = data + position;
        const uint8_t c = dv_channelindex(first);
        dv_channelstate *st = &ctx->channels[c];
        dv_readblockid(first, &st->headerid);
        dv_readheaderflags(first, &st->header);
        const uint32_t size = dv_channelsize(st->header.dsf);
        // A channel with no present entry is stepped over before the size check, so it may be cut
        // short without failing.
        if (!(present[4 * c] || present[4 * c + 1] || present[4 * c + 2] || present[4 * c + 3])) {
            position += size;
            continue;
        }
        if (size > length - position) return DV_ERR_SIZE;
        if (int32_t r = dv_checkframecount(size, length, &f)) return r;
        // With tf1 set the channel adds neither planes nor a count; if that holds for each channel
        // read, out_count ends at 0.
        if (!st->header.tf1) {
            if (int32_t r = dv_collectaudio(first, st->header.dsf, st)) return r;
            if (int32_t r = dv_checkformat(st, &f)) return r;
            const dv_aauxsource &src = st->aaux[0].source;
            const int32_t rate = dv_samplerate(uint8_t(src.smp)), bits = dv_quantbits(src.qu);
            if (bits == 12 && rate != 32000) return DV_ERR_FORMAT;
            // The first half's count, or the second half's when only that
            // half carries a channel.
            const dv_aauxsource &counted =
                dv_halfchannels(&st->aaux[0], bits) == 0 && dv_halfchannels(&st->aaux[1], bits) != 0
                    ? st->aaux[1].source : src;
            // Each channel collected overwrites the count, so the last one in the buffer decides
            // it for the whole output.
            samplecount = dv_samplesperframe(st->header.dsf, counted.smp, counted.af_size);
            dv_deshuffle(st->header.dsf, rate, uint8_t(bits), st->payload, st->planes);
        }
        position += size;
    } while (position < length);
    dv_readentries(info, DV_OFF_SELECTED, selected);
    dv_interleave(ctx->channels, out_buffer, samplecount, dv_readfield(info, DV_OFF_STRIDE), selected);
    *out_count = samplecount;
    return DV_OK;
}

}  // namespace dvtest
