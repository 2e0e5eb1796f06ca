// The decode stage walks each frame once: one probe and at most one
// extraction through the library per frame, whatever the frame is, and
// nothing else of the tool reads the audio blocks. The library's two walking
// entry points (and the exports) are wrapped at link time (--wrap, see
// tests/CMakeLists.txt) and counted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/explain.h"
#include "dv_internal.h"
#include "dvbuilder.h"

namespace {

struct Calls {
    unsigned probes = 0, extracts = 0, exported = 0;
} calls;

}  // namespace

// The wrappers the linker puts in place of the library's functions (their
// names are those of the wrapped symbols, C++ ones mangled).
extern "C" {
int32_t __real__Z13dv_probeframePKhjP12dv_audioinfo9dv_policyP12dv_diagnosisP14dv_blockreport(
    const uint8_t *, uint32_t, dv_audioinfo *, dv_policy, dv_diagnosis *, dv_blockreport *);
int32_t __real__Z15dv_extractframePKhjPhPjP12dv_audioinfo9dv_policyP12dv_diagnosis(
    const uint8_t *, uint32_t, uint8_t *, uint32_t *, dv_audioinfo *, dv_policy, dv_diagnosis *);
int32_t __real_dv_getaudioinfo(const uint8_t *, uint32_t, dv_audioinfo *);
int32_t __real_dv_demuxaudio(const uint8_t *, uint32_t, uint8_t *, uint32_t *, dv_audioinfo *);

int32_t __wrap__Z13dv_probeframePKhjP12dv_audioinfo9dv_policyP12dv_diagnosisP14dv_blockreport(
    const uint8_t *data, uint32_t length, dv_audioinfo *info, dv_policy policy, dv_diagnosis *d,
    dv_blockreport *blocks) {
    ++calls.probes;
    return __real__Z13dv_probeframePKhjP12dv_audioinfo9dv_policyP12dv_diagnosisP14dv_blockreport(
        data, length, info, policy, d, blocks);
}
int32_t __wrap__Z15dv_extractframePKhjPhPjP12dv_audioinfo9dv_policyP12dv_diagnosis(
    const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *count, dv_audioinfo *info, dv_policy policy,
    dv_diagnosis *d) {
    ++calls.extracts;
    return __real__Z15dv_extractframePKhjPhPjP12dv_audioinfo9dv_policyP12dv_diagnosis(data, length, out, count,
                                                                                       info, policy, d);
}
int32_t __wrap_dv_getaudioinfo(const uint8_t *data, uint32_t length, dv_audioinfo *info) {
    ++calls.exported;
    return __real_dv_getaudioinfo(data, length, info);
}
int32_t __wrap_dv_demuxaudio(const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *count,
                             dv_audioinfo *info) {
    ++calls.exported;
    return __real_dv_demuxaudio(data, length, out, count, info);
}
}

namespace {

using namespace dvtest;
using dvaudio::FrameKind;

// What the strict rules said of a frame before the walk reported it: a
// second, strict probe (not counted).
std::string strict_words(const std::vector<uint8_t> &f) {
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis d;
    __real__Z13dv_probeframePKhjP12dv_audioinfo9dv_policyP12dv_diagnosisP14dv_blockreport(
        f.data(), uint32_t(f.size()), &info, DV_POLICY_STRICT, &d, nullptr);
    return dvaudio::explain_refusal(d, uint32_t(f.size()));
}

struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    dvaudio::Frame::Kind kind;
    FrameKind decoded;
    unsigned extracts;
    bool nonconformant = false;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    const auto clean = build_frame({consumer()});
    out.push_back({"clean", clean, dvaudio::Frame::Kind::whole, FrameKind::audio, 1});
    auto misnamed = clean;
    misnamed[audio_block(2, 1) + 2] ^= 1 ^ 5;  // an audio block that names another place
    out.push_back({"damaged audio blocks", misnamed, dvaudio::Frame::Kind::whole, FrameKind::audio, 1});
    auto missing = clean;
    missing[audio_block(3, 4)] = 0x97;
    out.push_back({"an audio block missing", missing, dvaudio::Frame::Kind::whole, FrameKind::refused, 0});
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), clean.begin(), clean.end());
    out.push_back({"three DIF channels", three, dvaudio::Frame::Kind::whole, FrameKind::refused, 0});
    ChannelPlan unlocked = dv50(0);
    SourcePack lf;
    lf.lf = 1;
    unlocked.set_source(lf);
    out.push_back({"nonconformant", build_frame({unlocked, dv50(1)}), dvaudio::Frame::Kind::whole,
                   FrameKind::audio, 1, true});
    ChannelPlan twelve = camcorder12();
    SourcePack p;
    p.qu = 1, p.chn = 1;  // 12-bit at 48 kHz
    twelve.set_source(p);
    out.push_back({"12-bit above 32 kHz", build_frame({twelve}), dvaudio::Frame::Kind::whole, FrameKind::refused, 1});
    ChannelPlan off = consumer();
    off.tf1 = 1;
    out.push_back({"no audio (TF1)", build_frame({off}), dvaudio::Frame::Kind::whole, FrameKind::no_audio, 0});
    std::vector<uint8_t> cut(clean.begin(), clean.begin() + 100000);
    out.push_back({"cut short", cut, dvaudio::Frame::Kind::damaged, FrameKind::refused, 0});
    return out;
}

TEST(DecodeStage, OneProbeAndAtMostOneExtractionPerFrame) {
    dvaudio::DecodedFrame out;
    for (const Case &c : cases())
        for (bool conform : {false, true})
            for (bool measure : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (conform ? ", conform" : "") + (measure ? ", measured" : ""));
                dvaudio::Frame frame;
                frame.data = c.bytes.data();
                frame.length = uint32_t(c.bytes.size());
                frame.kind = c.kind;
                dvaudio::DecodeOptions options;
                options.conform = conform;
                options.measure = measure;
                calls = Calls{};
                dvaudio::decode_frame(frame, options, out);
                EXPECT_EQ(calls.probes, 1u);
                EXPECT_EQ(calls.extracts, c.extracts);
                EXPECT_EQ(calls.exported, 0u);
                EXPECT_EQ(out.kind, c.decoded);
            }
}

// The words the stage gives from the diagnosis of the calls it made are
// those of a strict probe of its own.
TEST(DecodeStage, ReasonsFromTheWalkAlreadyMade) {
    dvaudio::DecodedFrame out;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        dvaudio::Frame frame;
        frame.data = c.bytes.data();
        frame.length = uint32_t(c.bytes.size());
        frame.kind = c.kind;
        dvaudio::decode_frame(frame, dvaudio::DecodeOptions{}, out);
        if (c.nonconformant) {
            EXPECT_EQ(out.strict_reason, strict_words(c.bytes));
            EXPECT_NE(out.strict_reason.find("DIF channel 0: not 25/50 Mbit/s (unlocked audio (LF=1))"),
                      std::string::npos)
                << out.strict_reason;
            EXPECT_NE(out.nonconformant.find("LF=1"), std::string::npos);
            dvaudio::DecodeOptions conform;
            conform.conform = true;
            dvaudio::decode_frame(frame, conform, out);
            EXPECT_EQ(out.silenced, strict_words(c.bytes));
        } else if (c.decoded == FrameKind::refused && c.extracts == 0 && c.kind == dvaudio::Frame::Kind::whole) {
            EXPECT_EQ(out.reason, strict_words(c.bytes));
        }
    }
    const auto twelve = cases()[5];
    dvaudio::Frame frame;
    frame.data = twelve.bytes.data();
    frame.length = uint32_t(twelve.bytes.size());
    dvaudio::decode_frame(frame, dvaudio::DecodeOptions{}, out);
    EXPECT_EQ(out.rc, DV_ERR_FORMAT);
    EXPECT_EQ(out.reason, "12-bit audio declared above 32 kHz, which a DIF channel cannot hold");
}

// A frame whose DIF channel 0 is read although the rules refuse it and
// whose DIF channel 1 cannot be read: refused for DIF channel 1, the
// reason of the call that refused it.
TEST(DecodeStage, RefusedWhereTheWalkEnded) {
    ChannelPlan unlocked = dv50(0);
    SourcePack lf;
    lf.lf = 1;
    unlocked.set_source(lf);
    auto f = build_frame({unlocked, dv50(1)});
    f[120000 + audio_block(4, 2)] = 0x97;
    dvaudio::Frame frame;
    frame.data = f.data();
    frame.length = uint32_t(f.size());
    dvaudio::DecodedFrame out;
    dvaudio::decode_frame(frame, dvaudio::DecodeOptions{}, out);
    EXPECT_EQ(out.kind, FrameKind::refused);
    EXPECT_EQ(out.rc, DV_ERR_BLOCKS);
    EXPECT_EQ(out.reason, "DIF channel 1, DIF sequence 4: 8 audio blocks instead of 9 (damaged data)");
}

}  // namespace

// A frame cut short is a damaged frame, not a layout of its own: three of a
// 100 Mbit/s frame's four DIF channels give no DIF channel count.
TEST(DecodeStage, AFrameCutShortHasNoLayout) {
    ChannelPlan c[4] = {dv50(0), dv50(1), dv50(2), dv50(3)};
    const std::vector<uint8_t> whole = build_frame({c[0], c[1], c[2], c[3]});
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 4 * 3));
    dvaudio::DecodedFrame d;
    dvaudio::Frame f{cut.data(), uint32_t(cut.size()), 0, -1, dvaudio::Frame::Kind::damaged};
    dvaudio::decode_frame(f, dvaudio::DecodeOptions{}, d);
    EXPECT_EQ(d.kind, FrameKind::refused);
    EXPECT_EQ(d.difchannels, 0u);
    f = dvaudio::Frame{whole.data(), uint32_t(whole.size()), 0, -1, dvaudio::Frame::Kind::whole};
    dvaudio::decode_frame(f, dvaudio::DecodeOptions{}, d);
    EXPECT_EQ(d.difchannels, 4u);
}

// A damaged frame whose header and size are whole but whose audio blocks'
// IDs are mangled says so; one cut short keeps its own words.
TEST(DecodeStage, ADamagedFrameWithWholeHeaderNamesItsAudioBlocks) {
    const std::vector<uint8_t> clean = build_frame({consumer()});
    std::vector<uint8_t> mangled = clean;
    for (uint32_t k = 0; k < 9; ++k) mangled[audio_block(3, k)] = 0x97;  // no longer audio blocks
    const std::vector<uint8_t> cut(clean.begin(), clean.begin() + 100000);
    const struct {
        const std::vector<uint8_t> &bytes;
        const char *reason;
    } cases[] = {
        {mangled, "its audio blocks' IDs are damaged: DIF channel 0, DIF sequence 3: 0 audio blocks instead of 9 "
                  "(damaged data)"},
        {cut, "the frame is cut short or its header is damaged"},
    };
    for (const auto &c : cases) {
        dvaudio::DecodedFrame d;
        const dvaudio::Frame f{c.bytes.data(), uint32_t(c.bytes.size()), 0, -1, dvaudio::Frame::Kind::damaged};
        dvaudio::decode_frame(f, dvaudio::DecodeOptions{}, d);
        EXPECT_EQ(d.kind, FrameKind::refused);
        EXPECT_EQ(d.reason, c.reason);
    }
}
