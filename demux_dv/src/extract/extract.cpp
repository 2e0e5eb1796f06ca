#include "extract/extract.h"

#include <cstring>

#include "dif/collect.h"
#include "dif/walk.h"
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

// What extraction keeps beside the working record while it walks; the
// walk's reader.
struct dv_extractstate {
    uint32_t samplecount;  // of the DIF channel extracted last; 0 while none was
    dv_channelaudio audio[DV_MAXCHANNELS];

    // A DIF channel about to be read again: what the earlier reading gives
    // stays in the planes where the new one does not reach, and the DIF
    // channel counts as read only once the new reading is.
    void collecting(uint8_t number, dv_channelstate *state) {
        dv_channelaudio &a = audio[number];
        if (!a.extracted) return;
        dv_payloadfromframe(state);
        dv_deshufflepositions(a.dsf, a.positions, a.bits, state->payload, state->planes);
        a.inplanes = 1;
        a.extracted = 0;
    }

    int32_t admitted(uint8_t number, const dv_channelstate *state, dv_verdict verdict) {
        const dv_aauxsource &src = state->aaux[0].source;
        const int32_t rate = dv_samplerate(static_cast<uint8_t>(src.smp));
        const int32_t bits = dv_quantbits(src.qu);
        // 12-bit audio above 32 kHz does not fit the audio data areas.
        if (bits == 12 && rate != 32000) return DV_ERR_FORMAT;
        samplecount = dv_extractcount(state, bits);
        dv_channelaudio &a = audio[number];
        a.extracted = 1;
        a.dsf = state->header.dsf;
        a.bits = static_cast<uint8_t>(bits);
        // A DIF channel read under the structural policy may carry more
        // samples than its rate fills.
        a.positions = verdict == DV_VERDICT_RELAXED ? dv_readpositions(a.dsf, rate, a.bits, samplecount)
                                                    : dv_filledpositions(a.dsf, rate, a.bits);
        return DV_OK;
    }

    void walked(uint8_t) {}
};

// Extraction, inlined into both entry points: the export, with the strict
// policy and no diagnosis, carries nothing of either.
[[gnu::always_inline]] inline int32_t dv_extract(const uint8_t *data, uint32_t length, uint8_t *out_buffer,
                                                 uint32_t *out_count, dv_audioinfo *info, dv_policy policy,
                                                 dv_diagnosis *diagnosis) {
    if (diagnosis) {
        std::memset(diagnosis, 0, sizeof *diagnosis);
        diagnosis->stage = DV_STAGE_RECORD;
    }
    int32_t r = dv_checkinfosize(info);
    if (r == DV_OK) {
        *out_count = 0;
        r = dv_checkselection(info);
    }
    if (r == DV_OK) r = dv_checkstride(info);
    if (r != DV_OK) {
        if (diagnosis) {
            diagnosis->result = r;
            diagnosis->strict.stage = DV_STAGE_RECORD;
            diagnosis->strict.result = r;
        }
        return r;
    }

    dv_parsecontext ctx;
    dv_prepareextract(&ctx, data, length);
    ctx.info = info;

    int32_t present[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_PRESENT, present);
    dv_extractstate es = {};
    // Any order of DIF channels; those with nothing present are skipped.
    const dv_walkplan plan = {policy, 0, false, present, nullptr};
    ctx.result = dv_walkframe(data, length, plan, &ctx, diagnosis, es);
    if (ctx.result != DV_OK) return ctx.result;

    int32_t selected[DV_SUBCHANNELS];
    dv_readentries(info, DV_OFF_SELECTED, selected);
    const int32_t stride = dv_readfield(info, DV_OFF_STRIDE);
    bool readtwice = false;
    for (const dv_channelaudio &a : es.audio) readtwice |= a.inplanes != 0;
    if (!readtwice) {
        // Every DIF channel read at most once: straight from the audio data,
        // in the frame where the vector writers can take it from there.
        if (!dv_writeframeoutput(ctx.channels, es.audio, out_buffer, es.samplecount, stride, selected)) {
            for (dv_channelstate &state : ctx.channels) dv_payloadfromframe(&state);
            dv_writeoutput(ctx.channels, es.audio, out_buffer, es.samplecount, stride, selected);
        }
    } else {
        // The last reading of every DIF channel joins the planes, over the
        // earlier ones, and the planes are interleaved.
        for (uint32_t c = 0; c < DV_MAXCHANNELS; ++c) {
            const dv_channelaudio &a = es.audio[c];
            dv_payloadfromframe(&ctx.channels[c]);
            if (a.extracted)
                dv_deshufflepositions(a.dsf, a.positions, a.bits, ctx.channels[c].payload,
                                      ctx.channels[c].planes);
        }
        dv_interleave(ctx.channels, out_buffer, es.samplecount, stride, selected);
    }
    *out_count = es.samplecount;
    return DV_OK;
}

}  // namespace

int32_t dv_extractframe(const uint8_t *data, uint32_t length, uint8_t *out_buffer, uint32_t *out_count,
                        dv_audioinfo *info, dv_policy policy, dv_diagnosis *diagnosis) {
    return dv_extract(data, length, out_buffer, out_count, info, policy, diagnosis);
}

extern "C" DV_API int32_t dv_demuxaudio(const uint8_t *data, uint32_t length,
                                        uint8_t *out_buffer, uint32_t *out_count,
                                        dv_audioinfo *info) {
    return dv_extract(data, length, out_buffer, out_count, info, DV_POLICY_STRICT, nullptr);
}
