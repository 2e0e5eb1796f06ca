/*
 * Puts the library's diagnosis of a frame into words, without touching the frame's data.
 * explain_refusal and explain_strict feed the same function, explain_end, one with the point where
 * the walk ended, the other with the strict verdict stored in the same diagnosis.
 * broken_rules_text serves frames that were read in spite of broken rules and prints the field
 * values found, while rules_text lists fixed phrases taken from rule_text.
 */
#include "decode/explain.h"

#include "dv_internal.h"

namespace dvaudio {

// A code without a text of its own gives "unknown error" rather than null, so the result can go
// straight into a std::string.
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

// Fixed phrases that know the rule but not the value found. rules_text uses them for each rule,
// broken_rules_text for those that have no pack field to show.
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

// Rule r is bit r, counted from 1, and the texts come in the order of the rule numbers: 0x6 gives
// rules 1 and 2 with a comma between. A mask of 0 gives an empty string.
std::string rules_text(uint64_t mask) {
    std::string s;
    for (unsigned r = 1; r < DV_RULE_LAST; ++r)
        if (mask >> r & 1) s += (s.empty() ? "" : ", ") + std::string(rule_text(r));
    return s;
}

// packs must point to two dv_aauxinfo records, one for each half of the DIF channel, since both
// are read for every field value printed.
std::string broken_rules_text(unsigned layout, uint64_t broken, const void *packs, uint32_t difchannels) {
    const dv_aauxinfo *aaux = static_cast<const dv_aauxinfo *>(packs);
    // The 25 and 50 Mbit/s formats share one layout, so the DIF channel count tells them apart.
    // Counts other than 2 read as 25 Mbit/s.
    const char *name = layout == DV_LAYOUT_CONSUMER ? "consumer DV"
                       : layout == DV_LAYOUT_100    ? "100 Mbit/s"
                       : difchannels == 2           ? "50 Mbit/s"
                                                    : "25 Mbit/s";
    // A field's value in each half ("1", or "1/3" when the halves differ).
    auto value = [&](auto field) {
        const unsigned a = unsigned(field(aaux[0])), b = unsigned(field(aaux[1]));
        return a == b ? std::to_string(a) : std::to_string(a) + "/" + std::to_string(b);
    };
    // A member pointer picks the field, so this helper serves the fields of the source pack and
    // the next one those of the control pack, whatever their types.
    auto src = [&](auto member) { return value([&](const dv_aauxinfo &x) { return x.source.*member; }); };
    auto ctl = [&](auto member) { return value([&](const dv_aauxinfo &x) { return x.control.*member; }); };
    std::string s;
    auto add = [&](const std::string &t) { s += (s.empty() ? "" : ", ") + t; };
    for (unsigned r = 1; r < DV_RULE_LAST; ++r) {
        if (!(broken >> r & 1)) continue;
        switch (r) {
        // If the halves disagree, the text shows both: lf 0 in the first and 1 in the second gives
        // LF=0/1 (unlocked).
        case DV_RULE_LF: add("LF=" + src(&dv_aauxsource::lf) + " (unlocked)"); break;
        case DV_RULE_SMP48:
        case DV_RULE_SMPCODE: add("SMP=" + src(&dv_aauxsource::smp)); break;
        case DV_RULE_AFSIZE: add("AF_SIZE=" + src(&dv_aauxsource::af_size)); break;
        case DV_RULE_AFLIMIT: add("AF_SIZE=" + src(&dv_aauxsource::af_size) + " (above the limit)"); break;
        case DV_RULE_SM: add("SM=" + src(&dv_aauxsource::sm)); break;
        case DV_RULE_CHN0:
        case DV_RULE_CHN: add("CHN=" + src(&dv_aauxsource::chn)); break;
        case DV_RULE_PA: add("PA=" + src(&dv_aauxsource::pa)); break;
        case DV_RULE_AUDIOMODE: add("AUDIO MODE=" + src(&dv_aauxsource::audio_mode)); break;
        case DV_RULE_ML: add("ML=" + src(&dv_aauxsource::ml)); break;
        case DV_RULE_STYPE25:
        case DV_RULE_STYPE100: add("STYPE=" + src(&dv_aauxsource::stype)); break;
        case DV_RULE_EF: add("EF=" + src(&dv_aauxsource::ef)); break;
        case DV_RULE_TC: add("TC=" + src(&dv_aauxsource::tc)); break;
        case DV_RULE_QU16:
        case DV_RULE_QUCODE: add("QU=" + src(&dv_aauxsource::qu)); break;
        case DV_RULE_CGMS: add("CGMS=" + ctl(&dv_aauxcontrol::cgms)); break;
        case DV_RULE_ISR3:
        case DV_RULE_ISR2:
            // ISR=2 breaks both rules, as it is 2 and not 3. With both bits set, the search of s
            // keeps the field from being printed twice.
            if (s.find("ISR=") == std::string::npos) add("ISR=" + ctl(&dv_aauxcontrol::isr));
            break;
        case DV_RULE_CMP: add("CMP=" + ctl(&dv_aauxcontrol::cmp)); break;
        case DV_RULE_EFC: add("EFC=" + ctl(&dv_aauxcontrol::efc)); break;
        case DV_RULE_INSERTCH: add("INSERT CH=" + ctl(&dv_aauxcontrol::insert_ch)); break;
        case DV_RULE_SPEED: add("SPEED=" + ctl(&dv_aauxcontrol::speed)); break;
        case DV_RULE_GENRE: add("GENRE CATEGORY=" + ctl(&dv_aauxcontrol::genre)); break;
        // Rules about block IDs or the number of DIF channels have no pack field, so the fixed
        // phrase is used.
        default: add(rule_text(r)); break;
        }
    }
    // Starts with the layout name even when no bit was set, so the result is not empty;
    // decode_frame relies on that to tell a relaxed frame from a conforming one.
    return std::string("the ") + name + " rules: " + s;
}

namespace {

// Where a walk ended (the walk's own end or the strict verdict's), in words.
std::string explain_end(const dv_diagnosis &d, dv_walkstage stage, int32_t result, uint8_t channel,
                        uint32_t index, const dv_formatflags &bycount, const dv_ruletrace &trace,
                        uint32_t length) {
    // The caller passes stage, channel, index and trace, because the walk and the strict verdict
    // may have ended at different places. Sequence, block count and packs come from d in both
    // cases.
    const std::string where = "DIF channel " + std::to_string(channel);
    switch (stage) {
    case DV_STAGE_LENGTH:
        return "only " + std::to_string(length) + " bytes, less than one DIF channel";
    case DV_STAGE_HEADER: return "stray bytes after the last DIF channel";
    case DV_STAGE_ORDER:
        return where + " where DIF channel " + std::to_string(index) + " was expected";
    case DV_STAGE_BOUNDS: return where + " is cut short";
    case DV_STAGE_COUNT:
        return std::to_string(length / d.channelbytes) + " DIF channels in one frame; DV frames have 1, 2 or 4";
    case DV_STAGE_BLOCKS:
        return where + ", DIF sequence " + std::to_string(d.sequence) + ": " + std::to_string(d.blocks) +
               " audio blocks instead of 9 (damaged data)";
    case DV_STAGE_RULES: {
        // Comes before the layouts, because a pack of all ones would otherwise show up as a string
        // of broken rules.
        for (const dv_aauxinfo &a : d.channels[channel].aaux)
            if (a.source.pc0 == 0xFF && a.source.smp == 7)
                return where + ": no AAUX source pack (all 0xFF): the frame carries no audio";
        std::string s = where + ": ";
        const struct {
            dv_layout layout;
            const char *name;
        } layouts[] = {{DV_LAYOUT_CONSUMER, "consumer DV"},
                       {DV_LAYOUT_25_50, "25/50 Mbit/s"},
                       {DV_LAYOUT_100, "100 Mbit/s"}};
        bool firstlayout = true;
        for (auto l : layouts) {
            // Layouts ruled out by bycount are skipped, and firstlayout puts the semicolon between
            // the ones that remain.
            if (!dv_layoutopen(&bycount, l.layout)) continue;
            s += (firstlayout ? "" : "; ") + std::string("not ") + l.name + " (" +
                 rules_text(trace.broken[l.layout]) + ")";
            firstlayout = false;
        }
        return s;
    }
    case DV_STAGE_AUDIO: return "12-bit audio declared above 32 kHz, which a DIF channel cannot hold";
    case DV_STAGE_RECORD: return result_text(result);
    default: return "refused by the library";
    }
}

}  // namespace

std::string explain_refusal(const dv_diagnosis &d, uint32_t length) {
    return explain_end(d, d.stage, d.result, d.channel, d.index, d.bycount, d.trace, length);
}

std::string explain_strict(const dv_diagnosis &d, uint32_t length) {
    // The strict verdict comes with the same diagnosis, so a frame that the structural policy
    // accepted can be explained without a second probe.
    const dv_strictverdict &v = d.strict;
    return explain_end(d, v.stage, v.result, v.channel, v.index, v.bycount, v.trace, length);
}

}  // namespace dvaudio
