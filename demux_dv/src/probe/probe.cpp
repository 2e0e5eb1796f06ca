#include "probe/probe.h"

#include <cstring>

#include "dif/walk.h"
#include "interface/record.h"

namespace {

// Walk state of one probe, beside the working record; the walk's reader.
struct dv_probestate {
    dv_audioinfo own;     // full-size record where the findings accumulate
    uint8_t last;         // number of the last DIF channel walked
    bool noaudio;         // no DIF channel's audio was read yet
    int32_t bits;         // quantisation of the last DIF channel read
    int32_t blocks;       // audio blocks per frame of the last DIF channel read

    void collecting(uint8_t, dv_channelstate *) {}
    int32_t admitted(uint8_t number, const dv_channelstate *state, dv_verdict) {
        noaudio = false;
        const dv_aauxsource &src = state->aaux[0].source;
        blocks = dv_audioblocks(src.stype);
        bits = dv_quantbits(src.qu);
        dv_markpresent(state, number, bits, &own);
        return DV_OK;
    }
    void walked(uint8_t number) { last = number; }
};

// Clears every field after size that the host's declared size covers.
void dv_clearhostrecord(dv_audioinfo *info, uint32_t size) {
    for (uint32_t offset = DV_OFF_TAG; dv_covers(size, offset); offset += 4)
        dv_writefield(info, offset, 0);
}

// Copies the findings into the host's record as far as its size reaches;
// reserved1 stays as cleared.
void dv_copyrecord(const dv_audioinfo *own, dv_audioinfo *info, uint32_t size) {
    for (uint32_t offset = DV_OFF_TAG; dv_covers(size, offset); offset += 4)
        if (offset < DV_OFF_RESERVED1 || offset >= DV_OFF_PRESENT)
            dv_writefield(info, offset, dv_readfield(own, offset));
}

}  // namespace

uint8_t dv_halfchannels16(const dv_aauxinfo *aaux) {
    constexpr uint8_t channels[16] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return channels[aaux->source.audio_mode & 15u];
}

uint8_t dv_halfchannels12(const dv_aauxinfo *aaux) {
    constexpr uint8_t channels[16] = {2, 1, 2, 2, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return channels[aaux->source.audio_mode & 15u];
}

uint8_t dv_halfchannels(const dv_aauxinfo *aaux, int32_t bits) {
    return bits == 16 ? dv_halfchannels16(aaux) : bits == 12 ? dv_halfchannels12(aaux) : 0;
}

void dv_selectpresent(dv_audioinfo *record) {
    std::memcpy(record->selected, record->present, sizeof record->selected);
}

void dv_markpresent(const dv_channelstate *state, uint8_t number, int32_t bits,
                    dv_audioinfo *record) {
    if (bits != 16 && bits != 12) return;  // 20-bit audio: nothing present
    for (uint8_t half = 0; half < 2; ++half) {
        const dv_aauxinfo *aaux = &state->aaux[half];
        const uint8_t count = dv_halfchannels(aaux, bits);
        const int32_t samples = static_cast<int32_t>(
            dv_samplesperframe(state->header.dsf, aaux->source.smp, aaux->source.af_size));
        for (uint8_t member = 0; member < 2; ++member) {
            const bool present = member < count;
            record->present[number][half][member] = present ? 1 : 0;
            if (present) record->samplesperframe[number][half][member] = samples;
        }
        record->channelcount += count;
    }
}

namespace {

// The probe, inlined into both entry points: the export, with the strict
// policy and no diagnosis, carries nothing of either.
[[gnu::always_inline]] inline int32_t dv_probe(const uint8_t *data, uint32_t length, dv_audioinfo *info,
                                               dv_policy policy, dv_diagnosis *diagnosis,
                                               dv_blockreport *blocks) {
    dv_parsecontext ctx;
    dv_prepareprobe(&ctx);
    dv_probestate ps;
    std::memset(&ps, 0, sizeof ps);
    ps.own.size = DV_RECORDBYTES;
    ps.noaudio = true;
    if (diagnosis) std::memset(diagnosis, 0, sizeof *diagnosis);
    if (blocks)
        for (dv_channelblocks &c : blocks->channels) c.sequences = 0;

    const uint32_t size = dv_recordsize(info);
    dv_clearhostrecord(info, size);

    // The DIF channels must come numbered 0, 1, 2, 3 in buffer order.
    const dv_walkplan plan = {policy, DV_CHANNELBYTES525, true, nullptr, blocks};
    ctx.result = dv_walkframe(data, length, plan, &ctx, diagnosis, ps);
    if (ctx.result != DV_OK || ps.noaudio) return ctx.result;

    dv_audioinfo &own = ps.own;
    const dv_aauxsource &lastsource = ctx.channels[ps.last].aaux[0].source;
    own.tag = 4;
    own.bitspersample = ps.bits;
    own.sampleframesize = own.stride = 2 * own.channelcount;
    own.audioblocks = ps.blocks * (dv_quantbits(lastsource.qu) == 12 ? 2 : 1);
    own.samplerate = dv_samplerate(static_cast<uint8_t>(ctx.channels[0].aaux[0].source.smp));
    own.lockedflag = lastsource.lf;
    own.selectall = 1;
    dv_selectpresent(&own);
    dv_copyrecord(&own, info, size);
    return DV_OK;
}

}  // namespace

int32_t dv_probeframe(const uint8_t *data, uint32_t length, dv_audioinfo *info, dv_policy policy,
                      dv_diagnosis *diagnosis, dv_blockreport *blocks) {
    return dv_probe(data, length, info, policy, diagnosis, blocks);
}

extern "C" DV_API int32_t dv_getaudioinfo(const uint8_t *data, uint32_t length,
                                          dv_audioinfo *info) {
    return dv_probe(data, length, info, DV_POLICY_STRICT, nullptr, nullptr);
}
