/*
 * Turns one DV frame into interleaved 16-bit samples, or into a sentence that says why there are
 * none. decode_frame probes the frame, records its configuration and then extracts the samples,
 * leaving at the first step that settles the outcome. When the probe fails, explain_refusal probes
 * again under the strict policy, because it needs a diagnosis where the first call gave a bare
 * code, and rules_broken words the result. The caller's DecodedFrame carries the outcome and is
 * reused from frame to frame.
 */
#include "decode.h"

#include "dv_internal.h"

namespace dvaudio {

// Walks the set bits of present upwards; k counts down at set bits alone, since the && skips the
// decrement on a clear one. With present 0x0005 and k = 1, bit 0 takes k to 0, bit 1 is passed
// over and bit 2 is returned. A k of channels() or more gives 16, which is no valid index.
unsigned Config::subchannel(unsigned k) const {
    for (unsigned s = 0; s < 16; ++s)
        if ((present >> s & 1) && k-- == 0) return s;
    return 16;
}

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

void decode_frame(const uint8_t *data, uint32_t length, DecodedFrame &out) {
    out.pcm.clear();
    out.count = 0;
    out.reason.clear();
    dv_audioinfo info{};
    info.size = sizeof info;
    out.rc = dv_getaudioinfo(data, length, &info);
    if (out.rc != DV_OK) {
        out.kind = FrameKind::refused;
        out.reason = explain_refusal(data, length);
        return;
    }
    // This call takes no length, so it has to come after the probe has accepted the frame.
    dv_headerflags h;
    dv_readheaderflags(data, &h);
    out.config = Config{h.dsf, info.samplerate, info.bitspersample, 0};
    // The library's [c][h][m] array is read as 16 values in a row, which makes s equal to 4c + 2h
    // + m. DIF channel 1, second half, first member is s = 6 and sets bit 0x40.
    for (unsigned s = 0; s < 16; ++s)
        if ((&info.present[0][0][0])[s] == 1) out.config.present |= uint16_t(1u << s);
    out.locked = info.lockedflag;
    out.difchannels = length / dv_channelsize(h.dsf);
    if (info.tag == 0) {
        out.kind = FrameKind::noaudio;
        out.reason = "no audio recorded (TF1 set in every DIF channel)";
        return;
    }
    if (info.channelcount == 0) {
        out.kind = FrameKind::noaudio;
        out.reason = info.bitspersample == 20 ? "20-bit audio, which has no 16-bit form here"
                                              : "no sub-channel carries audio (AUDIO MODE)";
        return;
    }
    uint8_t buffer[DV_PLANESAMPLES * 16];
    uint32_t count = 0;
    out.rc = dv_demuxaudio(data, length, buffer, &count, &info);
    if (out.rc != DV_OK) {
        out.kind = FrameKind::refused;
        out.reason = info.bitspersample == 12 && info.samplerate != 32000
                         ? "12-bit audio declared above 32 kHz, which a DIF channel cannot hold"
                         : std::string(result_text(out.rc));
        return;
    }
    out.kind = FrameKind::audio;
    out.count = count;
    // One sample frame holds a sample of every channel: 1602 sample frames of 2 channels make n =
    // 3204, read from 6408 bytes.
    const size_t n = size_t(count) * unsigned(info.channelcount);
    out.pcm.resize(n);
    // The buffer holds the low byte first. Building the value by shifts gives the same number
    // whatever the host's byte order: bytes 0x00 0x80 become 0x8000, which is -32768.
    for (size_t i = 0; i < n; ++i) out.pcm[i] = int16_t(buffer[2 * i] | buffer[2 * i + 1] << 8);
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

// Bit r of the mask stands for rule r, and bit 0 is not looked at. A mask of 0x6 gives the texts
// of rules 1 and 2 joined by a comma; a mask of 0 gives an empty string.
std::string rules_broken(uint64_t mask) {
    std::string s;
    for (unsigned r = 1; r < DV_RULE_LAST; ++r)
        if (mask >> r & 1) s += (s.empty() ? "" : ", ") + std::string(rule_text(r));
    return s;
}

}  // namespace

std::string explain_refusal(const uint8_t *data, uint32_t length) {
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis d;
    // The return value is dropped because the stage in d tells where the probe stopped, and the
    // switch below turns on that.
    dv_probeframe(data, length, &info, DV_POLICY_STRICT, &d);
    const std::string where = "DIF channel " + std::to_string(d.channel);
    switch (d.stage) {
    case DV_STAGE_LENGTH:
        return "only " + std::to_string(length) + " bytes, less than one DIF channel";
    case DV_STAGE_HEADER: return "stray bytes after the last DIF channel";
    case DV_STAGE_ORDER:
        return where + " where DIF channel " + std::to_string(d.index) + " was expected";
    case DV_STAGE_BOUNDS: return where + " is cut short";
    case DV_STAGE_COUNT:
        return std::to_string(length / d.channelbytes) + " DIF channels in one frame; DV frames have 1, 2 or 4";
    case DV_STAGE_BLOCKS:
        return where + ", DIF sequence " + std::to_string(d.sequence) + ": " + std::to_string(d.blocks) +
               " audio blocks instead of 9 (damaged data)";
    case DV_STAGE_RULES: {
        // Looked for before the rules, since a pack of all ones would otherwise be reported as a
        // list of broken rules that hides the plain cause.
        for (const dv_aauxinfo &a : d.channels[d.channel].aaux)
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
            if (!dv_layoutopen(&d.bycount, l.layout)) continue;
            s += (firstlayout ? "" : "; ") + std::string("not ") + l.name + " (" +
                 rules_broken(d.trace.broken[l.layout]) + ")";
            firstlayout = false;
        }
        return s;
    }
    default: return "refused by the library";
    }
}

std::string system_name(uint8_t dsf) { return dsf ? "625/50" : "525/60"; }

std::string layout_name(uint32_t difchannels) {
    switch (difchannels) {
    case 1: return "25 Mbit/s (1 DIF channel)";
    case 2: return "50 Mbit/s (2 DIF channels)";
    case 4: return "100 Mbit/s (4 DIF channels)";
    default: return std::to_string(difchannels) + " DIF channels";
    }
}

// Undoes 4c + 2h + m: 7 gives c = 1, h = 1, m = 1, so DIF channel 1, second half, second 12-bit
// channel.
std::string subchannel_name(unsigned sub) {
    const unsigned c = sub / 4, h = sub / 2 % 2, m = sub % 2;
    return "DIF channel " + std::to_string(c) + ", " + (h ? "second" : "first") + " half" +
           (m ? ", second 12-bit channel" : "");
}

// 525/60 runs at 30000/1001, about 29.97 frames a second, so 48000 Hz gives 1601.6 samples a frame
// on average, against 1920 in 625/50.
double frame_rate(uint8_t dsf) { return dsf ? 25.0 : 30000.0 / 1001.0; }

}  // namespace dvaudio
