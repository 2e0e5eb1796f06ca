#include "decode/explain.h"

#include <memory>

#include "dv_internal.h"

namespace dvaudio {

const char *result_text(int32_t rc) {
    switch (rc) {
    case DV_OK: return "ok";
    case DV_ERR_BLOCKS: return "a DIF sequence does not hold nine audio blocks";
    case DV_ERR_SIZE: return "the frame is cut short";
    case DV_ERR_FORMAT: return "the frame fits none of the DV layouts";
    case DV_ERR_INFOSIZE: return "record too small";
    case DV_ERR_NOAUDIO: return "no audio present";
    case DV_ERR_NOSELECT: return "no sub-channel selected";
    case DV_ERR_SELECT: return "a selected sub-channel is not present";
    case DV_ERR_STRIDE: return "bad stride";
    default: return "unknown error";
    }
}

namespace {

const char *rule_text(unsigned rule) {
    switch (rule) {
    case DV_RULE_COUNT: return "wrong number of DIF channels for this layout";
    case DV_RULE_SCT: return "last audio block is not an audio block";
    case DV_RULE_DSEQ: return "last audio block has a DIF sequence number out of range";
    case DV_RULE_FSC: return "FSC is 1 (a second DIF channel)";
    case DV_RULE_FSP: return "FSP is 0 (DIF channels 2 and 3 exist only at 100 Mbit/s)";
    case DV_RULE_DBN: return "last audio block has a block number above 134";
    case DV_RULE_LF: return "unlocked audio (LF=1)";
    case DV_RULE_SMP48: return "sampling rate is not 48 kHz";
    case DV_RULE_SMPCODE: return "unknown sampling-rate code";
    case DV_RULE_AFSIZE: return "samples per frame (AF_SIZE) not 20, 22 or 24 above the minimum";
    case DV_RULE_AFLIMIT: return "too many samples per frame (AF_SIZE) for the rate";
    case DV_RULE_SM: return "SM=1";
    case DV_RULE_CHN0: return "CHN is not 0";
    case DV_RULE_CHN: return "CHN above 1";
    case DV_RULE_PA: return "PA=0";
    case DV_RULE_AUDIOMODE: return "AUDIO MODE not 0, 1 or 15";
    case DV_RULE_ML: return "ML=0";
    case DV_RULE_STYPE25: return "STYPE is neither 0 nor 2 (2 or 4 audio blocks)";
    case DV_RULE_STYPE100: return "STYPE is not 3 (8 audio blocks)";
    case DV_RULE_EF: return "EF=0";
    case DV_RULE_TC: return "TC=0";
    case DV_RULE_QU16: return "audio is not 16-bit";
    case DV_RULE_QUCODE: return "unknown quantisation code";
    case DV_RULE_CGMS: return "CGMS is not 0";
    case DV_RULE_ISR3: return "ISR is not 3";
    case DV_RULE_ISR2: return "ISR=2";
    case DV_RULE_CMP: return "CMP is not 3";
    case DV_RULE_EFC: return "EFC above 1";
    case DV_RULE_INSERTCH: return "INSERT CH is not 7";
    case DV_RULE_SPEED: return "SPEED above its bound";
    case DV_RULE_GENRE: return "GENRE CATEGORY is not 127";
    default: return "unknown rule";
    }
}

}  // namespace

std::string rules_text(uint64_t mask) {
    std::string s;
    for (unsigned r = 1; r < DV_RULE_LAST; ++r)
        if (mask >> r & 1) s += (s.empty() ? "" : ", ") + std::string(rule_text(r));
    return s;
}

std::string explain_refusal(const uint8_t *data, uint32_t length) {
    if (length < DV_CHANNELBYTES525)
        return "only " + std::to_string(length) + " bytes, less than one DIF channel";
    auto ctx = std::make_unique<dv_parsecontext>();
    dv_clearcontext(ctx.get());
    uint32_t position = 0;
    uint8_t expected = 0;
    while (position < length) {
        if (length - position < DV_HEADERBYTES) return "stray bytes after the last DIF channel";
        const uint8_t *first = data + position;
        const uint8_t number = dv_channelindex(first);
        const std::string where = "DIF channel " + std::to_string(number);
        if (number != expected)
            return where + " where DIF channel " + std::to_string(expected) + " was expected";
        dv_channelstate *state = &ctx->channels[number];
        dv_readheaderflags(first, &state->header);
        const uint8_t dsf = state->header.dsf;
        const uint32_t size = dv_channelsize(dsf);
        if (size > length - position) return where + " is cut short";
        dv_formatflags flags;
        dv_setformats(&flags);
        if (dv_checkframecount(size, length, &flags) != DV_OK)
            return std::to_string(length / size) +
                   " DIF channels in one frame; DV frames have 1, 2 or 4";
        const dv_formatflags bycount = flags;
        if (!state->header.tf1) {
            const uint32_t sequences = dv_sequencecount(dsf), half = dv_halfsequences(dsf);
            for (uint32_t s = 0; s < sequences; ++s) {
                const uint8_t found = dv_collectsequence(first + s * DV_SEQUENCEBYTES, state,
                                                         uint8_t(s < half ? 0 : 1));
                if (found != DV_AUDIOBLOCKS)
                    return where + ", DIF sequence " + std::to_string(s) + ": " +
                           std::to_string(found) + " audio blocks instead of 9 (damaged data)";
            }
            dv_ruletrace trace{};
            if (dv_checkformat(state, &flags, &trace) != DV_OK) {
                for (int h = 0; h < 2; ++h)
                    if (state->aaux[h].source.pc0 == 0xFF && state->aaux[h].source.smp == 7)
                        return where + ": no AAUX source pack (all 0xFF): the frame carries no audio";
                std::string s = where + ": ";
                const struct {
                    uint8_t open;
                    int index;
                    const char *name;
                } layouts[] = {{bycount.iec61834, 0, "consumer DV"},
                               {bycount.smpte314m, 1, "25/50 Mbit/s"},
                               {bycount.smpte370m, 2, "100 Mbit/s"}};
                bool firstlayout = true;
                for (auto l : layouts) {
                    if (!l.open) continue;
                    s += (firstlayout ? "" : "; ") + std::string("not ") + l.name + " (" +
                         rules_text(trace.broken[l.index]) + ")";
                    firstlayout = false;
                }
                return s;
            }
        }
        ++expected;
        position += size;
    }
    return "refused by the library";
}

}  // namespace dvaudio
