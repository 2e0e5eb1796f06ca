#include "extract/extract.h"

#include "dif/bits.h"
#include "dif/collect.h"
#include "dif/format.h"
#include "extract/deshuffle.h"
#include "extract/interleave.h"
#include "extract/output.h"
#include "interface/record.h"
#include "probe/probe.h"

uint32_t dv_countset(const int32_t *entries) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < DV_SUBCHANNELS; ++i) n += entries[i] != 0;
    return n;
}

uint32_t dv_countselected(const int32_t *entries) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < DV_SUBCHANNELS; ++i) n += entries[i] == 1;
    return n;
}

bool dv_selectedabsent(const int32_t *present, const int32_t *selected) {
    for (uint32_t i = 0; i < DV_SUBCHANNELS; ++i)
        if (selected[i] == 1 && present[i] != 1) return true;
    return false;
}

int32_t dv_checkinfosize(const dv_audioinfo *info) {
    return dv_recordsize(info) < DV_OFF_SAMPLESPERFRAME ? DV_ERR_INFOSIZE : DV_OK;
}

int32_t dv_checkselection(dv_audioinfo *info) {
    int32_t present[DV_SUBCHANNELS], selected[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_PRESENT, present);
    if (dv_countset(present) == 0) return DV_ERR_NOAUDIO;
    if (dv_readfield(info, DV_OFF_SELECTALL) != 0) {
        for (uint32_t i = 0; i < DV_SUBCHANNELS; ++i)
            dv_writefield(info, DV_OFF_SELECTED + 4 * i, present[i]);
        return DV_OK;
    }
    dv_readentries(info, DV_OFF_SELECTED, selected);
    if (dv_countset(selected) == 0) return DV_ERR_NOSELECT;
    if (dv_selectedabsent(present, selected)) return DV_ERR_SELECT;
    return DV_OK;
}

int32_t dv_checkstride(const dv_audioinfo *info) {
    int32_t selected[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_SELECTED, selected);
    const int32_t stride = dv_readfield(info, DV_OFF_STRIDE);
    // Room for every sub-channel that will be written, whatever the record's
    // sampleframesize says; with selectall set, sampleframesize is a further
    // lower bound.
    int32_t need = 2 * static_cast<int32_t>(dv_countselected(selected));
    if (dv_readfield(info, DV_OFF_SELECTALL) != 0) {
        const int32_t framesize = dv_readfield(info, DV_OFF_SAMPLEFRAMESIZE);
        if (framesize > need) need = framesize;
    }
    if (stride < need || stride > 16 || stride < 2) return DV_ERR_STRIDE;
    return DV_OK;
}

namespace {

// True when the record marks a sub-channel of DIF channel c present.
bool dv_channelpresent(const int32_t *present, uint8_t c) {
    return present[4 * c] || present[4 * c + 1] || present[4 * c + 2] || present[4 * c + 3];
}

// Sample count of a DIF channel's output: the first half's AF_SIZE, unless
// the first half carries no channel and the second does; then the second
// half's, which is what the probe reports for the only sub-channels present.
// So the output never holds more sample frames than the probe's largest
// samplesperframe entry for the DIF channels read.
uint32_t dv_extractcount(const dv_channelstate *state, int32_t bits) {
    const dv_aauxsource &first = state->aaux[0].source;
    const dv_aauxsource &second = state->aaux[1].source;
    if ((bits == 16 || bits == 12) && dv_halfchannels(&state->aaux[0], bits) == 0 &&
        dv_halfchannels(&state->aaux[1], bits) != 0)
        return dv_samplesperframe(state->header.dsf, second.smp, second.af_size);
    return dv_samplesperframe(state->header.dsf, first.smp, first.af_size);
}

// Walks the buffer and deshuffles every DIF channel with a present
// sub-channel. samplecount receives the count of the DIF channel extracted
// last (0 when none was).
int32_t dv_extractwalk(dv_parsecontext *ctx, const uint8_t *data, uint32_t length,
                       const int32_t *present, uint32_t *samplecount, dv_channelaudio *audio) {
    uint64_t position = 0;  // may step past the end over a skipped DIF channel
    do {
        dv_setformats(&ctx->formats);
        if (length - position < DV_HEADERBYTES) return DV_ERR_SIZE;
        const uint8_t *first = data + position;
        const uint8_t c = dv_channelindex(first);
        dv_channelstate *state = &ctx->channels[c];
        dv_readblockid(first, &state->headerid);
        dv_readheaderflags(first, &state->header);
        const uint8_t dsf = state->header.dsf;
        const uint32_t channelsize = dv_channelsize(dsf);
        if (!dv_channelpresent(present, c)) {
            position += channelsize;
            continue;
        }
        if (channelsize > length - position) return DV_ERR_SIZE;
        if (int32_t r = dv_checkframecount(channelsize, length, &ctx->formats)) return r;
        if (!state->header.tf1) {
            dv_channelaudio &a = audio[c];
            // Read a second time: what the first reading deshuffled stays in
            // the planes where the second one does not reach.
            if (a.extracted) {
                dv_deshuffle(a.dsf, a.rate, a.bits, state->payload, state->planes);
                a.inplanes = 1;
            }
            if (int32_t r = dv_collectaudio(first, dsf, state)) return r;
            if (int32_t r = dv_checkformat(state, &ctx->formats)) return r;
            const dv_aauxsource &src = state->aaux[0].source;
            const int32_t rate = dv_samplerate(static_cast<uint8_t>(src.smp));
            const int32_t bits = dv_quantbits(src.qu);
            // 12-bit audio above 32 kHz does not fit the audio data areas.
            if (bits == 12 && rate != 32000) return DV_ERR_FORMAT;
            *samplecount = dv_extractcount(state, bits);
            a.extracted = 1;
            a.dsf = dsf;
            a.bits = static_cast<uint8_t>(bits);
            a.rate = rate;
        }
        position += channelsize;
    } while (position < length);
    return DV_OK;
}

}  // namespace

extern "C" DV_API int32_t dv_demuxaudio(const uint8_t *data, uint32_t length,
                                        uint8_t *out_buffer, uint32_t *out_count,
                                        dv_audioinfo *info) {
    if (int32_t r = dv_checkinfosize(info)) return r;
    *out_count = 0;
    if (int32_t r = dv_checkselection(info)) return r;
    if (int32_t r = dv_checkstride(info)) return r;

    dv_parsecontext ctx;
    dv_prepareextract(&ctx, data, length);
    ctx.info = info;

    int32_t present[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_PRESENT, present);
    uint32_t samplecount = 0;
    dv_channelaudio audio[DV_MAXCHANNELS] = {};
    ctx.result = dv_extractwalk(&ctx, data, length, present, &samplecount, audio);
    if (ctx.result != DV_OK) return ctx.result;

    int32_t selected[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_SELECTED, selected);
    const int32_t stride = dv_readfield(info, DV_OFF_STRIDE);
    bool readtwice = false;
    for (const dv_channelaudio &a : audio) readtwice |= a.inplanes != 0;
    if (!readtwice) {
        // Every DIF channel read at most once: straight from the audio data.
        dv_writeoutput(ctx.channels, audio, out_buffer, samplecount, stride, selected);
    } else {
        // The last reading of every DIF channel joins the planes, over the
        // earlier ones, and the planes are interleaved.
        for (uint32_t c = 0; c < DV_MAXCHANNELS; ++c)
            if (audio[c].extracted)
                dv_deshuffle(audio[c].dsf, audio[c].rate, audio[c].bits, ctx.channels[c].payload,
                             ctx.channels[c].planes);
        dv_interleave(ctx.channels, out_buffer, samplecount, stride, selected);
    }
    *out_count = samplecount;
    return DV_OK;
}
