/*
 * Decodes one frame of a source into samples, damage counts and metadata, or into a refusal with
 * its reason. One probe supplies the diagnosis and the block report that feed the metadata, the
 * verdicts and the damage check. Order matters after extraction: bytes are put into host order,
 * error codes are counted, channels are measured, and damaged samples are overwritten last, so
 * that the counts and figures describe the frame as it was delivered.
 */
#include "decode/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/blocks.h"
#include "decode/emphasis.h"
#include "decode/explain.h"
#include "dv_internal.h"

namespace dvaudio {

// Bits are taken from the lowest up, and k falls by one at a set bit. With present 0x0050 and k =
// 1, bit 4 uses up k and bit 6 is returned; a k beyond the last channel gives 16.
unsigned Config::subchannel(unsigned k) const {
    for (unsigned s = 0; s < 16; ++s)
        if ((present >> s & 1) && k-- == 0) return s;
    return 16;
}

// damaged is indexed by the size of errors, so both must have one entry per channel; decode_frame
// assigns them together. For a frame without audio both are empty and the answer is false.
bool DecodedFrame::dropouts() const {
    for (size_t k = 0; k < errors.size(); ++k)
        if (errors[k] || damaged[k]) return true;
    return false;
}

namespace {

// Changes these three fields alone: metadata, system and DIF channel count read earlier stay with
// the refused frame.
void refuse(DecodedFrame &out, int32_t rc, std::string reason) {
    out.kind = FrameKind::refused;
    out.rc = rc;
    out.reason = std::move(reason);
}

// The samples of damaged audio blocks: counted per channel, and with
// concealment on, replaced by the error code so that they are concealed
// like dropouts.
void mark_damaged(const BlockDamage &damage, const DecodeOptions &options, DecodedFrame &out) {
    const unsigned channels = out.config.channels();
    const int16_t code = error_code(out.config.bits);
    for (unsigned k = 0; k < channels; ++k) {
        const SubchannelPlace place = out.config.place(k);
        const unsigned c = place.difchannel, half = place.half;
        if (damage.slots[c].none()) continue;
        for (uint32_t n = 0; n < out.count; ++n) {
            if (!damage.slots[c].test(sample_slot(out.dsf, half, n))) continue;
            int16_t &v = out.pcm[size_t(n) * channels + k];
            if (v == code) continue;  // already counted as error-coded
            ++out.damaged[k];
            if (options.conceal) v = code;
        }
    }
}

// The quality report's figures of every channel, from the samples as the
// library delivered them.
void measure(const BlockDamage &damage, DecodedFrame &out) {
    const unsigned channels = out.config.channels();
    std::vector<SubchannelPlace> places(channels);
    for (unsigned k = 0; k < channels; ++k) places[k] = out.config.place(k);
    measure_channels(out.pcm.data(), out.count, channels, error_code(out.config.bits), places, out.dsf, out.measures);
    const uint32_t S = dv_halfsequences(out.dsf);
    for (unsigned k = 0; k < channels; ++k) {
        const SubchannelPlace &p = places[k];
        uint32_t n = 0;
        // These are the slots of this channel's half, 45 to 89 for the second half in 525/60. Two
        // 12-bit channels of one half share its blocks and so get the same number.
        for (uint32_t slot = p.half * S * DV_AUDIOBLOCKS; slot < (p.half + 1u) * S * DV_AUDIOBLOCKS; ++slot)
            n += damage.slots[p.difchannel].test(slot);
        out.measures[k].damaged_blocks = n;
    }
}

}  // namespace

void decode_frame(const Frame &frame, const DecodeOptions &options, DecodedFrame &out) {
    // out is reused from frame to frame, so old results are cleared before the first return. dsf
    // keeps its old value, and dsf_known tells whether it belongs to this frame.
    out.pcm.clear();
    out.errors.clear();
    out.damaged.clear();
    out.measures.clear();
    out.count = 0;
    out.rc = DV_OK;
    out.damaged_blocks = 0;
    out.reason.clear();
    out.nonconformant.clear();
    out.strict_reason.clear();
    out.silenced.clear();
    out.config = Config{};
    out.locked = true;
    out.dsf_known = false;
    out.difchannels = 0;
    out.meta = FrameMeta{};
    if (frame.kind == Frame::Kind::gap) {
        out.kind = FrameKind::no_audio;
        out.reason = "no frame here (an empty edit of the container)";
        return;
    }
    const uint8_t *data = frame.data;
    const uint32_t length = frame.length;
    if (length >= DV_HEADERBYTES) {
        dv_headerflags h;
        dv_readheaderflags(data, &h);
        out.dsf = h.dsf;
        out.dsf_known = true;
        // A frame cut short has no layout of its own: its DIF channels are
        // not counted as one.
        if (frame.kind != Frame::Kind::damaged) out.difchannels = length / dv_channelsize(h.dsf);
    }
    // The one walk of the frame's audio blocks: the probe's, whose
    // diagnosis and block report everything below reads.
    const dv_policy policy = DV_POLICY_STRUCTURAL;
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis diagnosis;
    dv_blockreport blocks;
    const int32_t probed = dv_probeframe(data, length, &info, policy, &diagnosis, &blocks);
    // Read before the refusals below, so that a refused or damaged frame still carries its
    // metadata.
    out.meta = read_frame_meta(data, length, blocks);
    out.meta.emphasis = read_emphasis(data, length);
    if (frame.kind == Frame::Kind::damaged) {
        // The walk passed the header, the DIF channels' order and the size
        // and stopped at the audio blocks: their IDs are what is damaged.
        if (probed != DV_OK && diagnosis.stage == DV_STAGE_BLOCKS)
            refuse(out, probed, "its audio blocks' IDs are damaged: " + explain_refusal(diagnosis, length));
        else
            refuse(out, DV_ERR_SIZE, "the frame is cut short or its header is damaged");
        return;
    }
    if (probed != DV_OK) {
        refuse(out, probed, explain_refusal(diagnosis, length));
        return;
    }
    bool unlocked = false;
    for (const dv_channelverdict &v : diagnosis.channels) {
        // The text for the first relaxed DIF channel stands for the whole frame. It is never an
        // empty string, so empty() also serves as the flag that none was found yet.
        if (v.verdict == DV_VERDICT_RELAXED && out.nonconformant.empty()) {
            out.nonconformant = broken_rules_text(v.layout, v.broken, v.aaux, out.difchannels);
            out.strict_reason = explain_strict(diagnosis, length);
        }
        if (v.verdict == DV_VERDICT_RELAXED || v.verdict == DV_VERDICT_ACCEPTED) unlocked |= v.aaux[0].source.lf != 0;
    }
    out.config = Config{out.dsf, info.samplerate, info.bitspersample, 0};
    for (unsigned s = 0; s < 16; ++s)
        if ((&info.present[0][0][0])[s] == 1) out.config.present |= uint16_t(1u << s);
    out.locked = !unlocked;
    if (info.tag == 0) {
        bool empty = false;
        for (const dv_channelverdict &v : diagnosis.channels) empty |= v.verdict == DV_VERDICT_EMPTY;
        out.kind = FrameKind::no_audio;
        out.reason = empty ? "no AAUX source pack (all 0xFF): the frame carries no audio"
                           : "no audio recorded (TF1 set in every DIF channel)";
        return;
    }
    if (info.channelcount == 0) {
        out.kind = FrameKind::no_audio;
        out.reason = info.bitspersample == 20 ? "20-bit audio, which has no 16-bit form here"
                                              : "no sub-channel carries audio (AUDIO MODE)";
        return;
    }
    const unsigned channels = unsigned(info.channelcount);
    // The sample count is not known yet, so room is made for DV_PLANESAMPLES per channel. Samples
    // lie interleaved, so the resize to count afterwards cuts off just the unused tail.
    out.pcm.resize(size_t(DV_PLANESAMPLES) * channels);
    uint32_t count = 0;
    dv_diagnosis extracted;
    const int32_t rc = dv_extractframe(data, length, reinterpret_cast<uint8_t *>(out.pcm.data()), &count, &info,
                                       policy, &extracted);
    if (rc != DV_OK) {
        out.pcm.clear();
        refuse(out, rc, explain_refusal(extracted, length));
        return;
    }
    out.kind = FrameKind::audio;
    out.count = count;
    out.pcm.resize(size_t(count) * channels);
    // The kind stays audio and count is kept. Returning here skips the damage check and the
    // measuring, which leaves measures empty and damaged_blocks at 0.
    if (options.conform && !out.nonconformant.empty()) {
        // The strict verdict: silence, of the frame's own length.
        std::fill(out.pcm.begin(), out.pcm.end(), int16_t(0));
        out.errors.assign(channels, 0);
        out.damaged.assign(channels, 0);
        out.silenced = out.strict_reason;
        out.nonconformant.clear();
        return;
    }
    // The library writes the low byte first. The swap has to come before the error codes are
    // counted: on a big-endian host -32768 would read as 128.
    if constexpr (std::endian::native == std::endian::big)
        for (int16_t &v : out.pcm) v = int16_t(uint16_t(v) >> 8 | uint16_t(v) << 8);
    out.errors.assign(channels, 0);
    out.damaged.assign(channels, 0);
    const int16_t code = error_code(out.config.bits);
    // Error codes are rare: counted over the whole frame first (one pass the
    // compiler vectorises), per channel only where there are any.
    if (std::count(out.pcm.begin(), out.pcm.end(), code) != 0) {
        const int16_t *pcm = out.pcm.data();
        for (uint32_t n = 0; n < count; ++n, pcm += channels)
            for (unsigned k = 0; k < channels; ++k) out.errors[k] += pcm[k] == code;
    }
    BlockDamage damage;
    check_audio_blocks(blocks, out.dsf, damage);
    out.damaged_blocks = damage.blocks;
    // Has to run before mark_damaged, which overwrites samples when concealing.
    if (options.measure) measure(damage, out);
    if (damage.any()) mark_damaged(damage, options, out);
    // Added last, when both counts are final. They do not overlap, since mark_damaged skips
    // samples that already hold the error code: 3 errors and 40 damaged samples make 43 concealed.
    if (options.measure && options.conceal)
        for (unsigned k = 0; k < channels; ++k) out.measures[k].concealed = out.errors[k] + out.damaged[k];
}

std::string channel_name(const Config &config, unsigned k) {
    // Container tracks have no DIF channel or half, so they return before place is asked.
    if (config.container) return "channel " + std::to_string(k + 1) + " (the container's PCM tracks)";
    const SubchannelPlace p = config.place(k);
    return "channel " + std::to_string(k + 1) + " (DIF channel " + std::to_string(p.difchannel) + ", " +
           (p.half ? "second" : "first") + " half" + (p.member ? ", second 12-bit channel" : "") + ")";
}


}  // namespace dvaudio
