// The structural reading path (DV_POLICY_STRUCTURAL) and the diagnosis of a
// walk: real streams whose audio packs break the format rules, read as the
// encoder's own decoder reads them, and built frames at the edges of what
// the policy admits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dv_internal.h"
#include "dvbuilder.h"
#include "frames.h"

using namespace dvtest;

namespace {

struct Reading {
    int32_t probe_rc = -1, extract_rc = -1;
    dv_audioinfo info{};
    uint32_t count = 0;
    std::vector<uint8_t> out;
    dv_diagnosis probed{}, extracted{};
};

// Probes and, where the probe found audio, extracts every present
// sub-channel, both with a diagnosis.
Reading read_frame(const uint8_t *data, uint32_t length, dv_policy policy) {
    Reading r;
    r.info.size = sizeof r.info;
    r.out.assign(DV_PLANESAMPLES * 16, 0xEE);
    r.probe_rc = dv_probeframe(data, length, &r.info, policy, &r.probed);
    if (r.probe_rc == DV_OK && r.info.channelcount > 0)
        r.extract_rc = dv_extractframe(data, length, r.out.data(), &r.count, &r.info, policy, &r.extracted);
    return r;
}

Reading read_frame(const std::vector<uint8_t> &frame, dv_policy policy) {
    return read_frame(frame.data(), uint32_t(frame.size()), policy);
}

int16_t sample_of(const Reading &r, uint32_t frame, uint32_t slot) {
    const size_t at = size_t(frame) * size_t(r.info.stride) + 2 * slot;
    return int16_t(r.out[at] | r.out[at + 1] << 8);
}

std::vector<int16_t> pcm_of(const std::string &name) {
    const std::vector<uint8_t> bytes = read_fixture(name);
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return pcm;
}

uint64_t rules(std::initializer_list<dv_ruleid> ids) {
    uint64_t mask = 0;
    for (dv_ruleid id : ids) mask |= dv_rulebit(id);
    return mask;
}

// What that encoder's 50 and 100 Mbit/s packs break.
const uint64_t kEncoderRules = rules({DV_RULE_LF, DV_RULE_PA, DV_RULE_TC, DV_RULE_ISR3});

// A consumer DIF channel with a ramp in both halves at every position the
// data areas hold, and the given source pack in both halves.
ChannelPlan ramped(SourcePack p, uint8_t dsf = 0) {
    ChannelPlan c = consumer(dsf);
    p.fiftysixty = dsf;
    c.set_source(p);
    c.samplepositions = dv_heldpositions(dsf, 16);
    c.sample16 = [](int half, uint32_t n) { return int16_t(half * 4000 + int(n) - 800); };
    return c;
}

}  // namespace

// Streams of the common software encoder (tests/data/make_structural.sh):
// the exports refuse every frame; the structural path gives, DIF channel by
// DIF channel, the PCM that the encoder's own decoder gives, and passes
// over the DIF channels that it fills with 0xFF.
TEST(Structural, EncoderStreamsGiveTheEncodersPcm) {
    const struct {
        const char *name;
        uint32_t framebytes, frames, difchannels;
        dv_layout layout;
        std::vector<int> streams;  // DIF channels that carry a stereo stream, in stream order
    } cases[] = {
        {"s50_ntsc_1", 240000, 2, 2, DV_LAYOUT_25_50, {0}},
        {"s50_pal_2", 288000, 2, 2, DV_LAYOUT_25_50, {0, 1}},
        {"s100_ntsc_2", 480000, 1, 4, DV_LAYOUT_100, {0, 1}},
        {"s100_pal_1", 576000, 1, 4, DV_LAYOUT_100, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto dv = read_fixture(std::string(c.name) + ".dv");
        ASSERT_EQ(dv.size(), size_t(c.framebytes) * c.frames);
        std::vector<std::vector<int16_t>> pcm;
        for (size_t k = 0; k < c.streams.size(); ++k)
            pcm.push_back(pcm_of(std::string(c.name) + ".a" + std::to_string(k) + ".pcm"));
        size_t at = 0;  // sample frames of the streams so far
        for (uint32_t f = 0; f < c.frames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const uint8_t *frame = dv.data() + size_t(f) * c.framebytes;
            dv_audioinfo strict{};
            strict.size = sizeof strict;
            EXPECT_EQ(dv_getaudioinfo(frame, c.framebytes, &strict), DV_ERR_FORMAT);
            EXPECT_EQ(strict.tag, 0);

            const Reading r = read_frame(frame, c.framebytes, DV_POLICY_STRUCTURAL);
            ASSERT_EQ(r.probe_rc, DV_OK);
            ASSERT_EQ(r.extract_rc, DV_OK);
            EXPECT_EQ(r.probed.stage, DV_STAGE_DONE);
            EXPECT_EQ(r.info.channelcount, int32_t(2 * c.streams.size()));
            EXPECT_EQ(r.info.samplerate, 48000);
            for (uint32_t d = 0; d < c.difchannels; ++d) {
                const bool audio = std::find(c.streams.begin(), c.streams.end(), int(d)) != c.streams.end();
                EXPECT_EQ(r.info.present[d][0][0], audio ? 1 : 0) << "DIF channel " << d;
                EXPECT_EQ(r.info.present[d][1][0], audio ? 1 : 0) << "DIF channel " << d;
                const dv_channelverdict &v = r.probed.channels[d];
                EXPECT_EQ(v.verdict, audio ? DV_VERDICT_RELAXED : DV_VERDICT_EMPTY) << "DIF channel " << d;
                EXPECT_EQ(v.layout, c.layout);
                if (audio) {
                    EXPECT_EQ(v.broken, kEncoderRules) << "DIF channel " << d;
                    EXPECT_EQ(v.aaux[0].control.isr, 1);  // what the tool names
                }
            }
            ASSERT_EQ(int32_t(r.count), r.info.samplesperframe[0][0][0]);
            for (size_t k = 0; k < c.streams.size(); ++k)
                for (uint32_t i = 0; i < r.count; ++i)
                    for (uint32_t h = 0; h < 2; ++h)
                        ASSERT_EQ(sample_of(r, i, uint32_t(2 * k + h)), pcm[k].at(2 * (at + i) + h))
                            << "stream " << k << " sample frame " << at + i << " channel " << h;
            at += r.count;
        }
        for (const auto &p : pcm) EXPECT_EQ(p.size(), 2 * at);
    }
}

// The first frame of another encoder declares more samples than the
// consumer rules allow; the frames after it are conformant.
TEST(Structural, OversizedFirstFrameOfARealEncoder) {
    const struct {
        const char *name;
        int32_t rate;
        uint32_t counts[2];
    } cases[] = {{"af_first_44k", 44100, {1508, 1470}}, {"af_first_32k", 32000, {1088, 1066}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto dv = read_fixture(std::string(c.name) + ".dv");
        const auto pcm = pcm_of(std::string(c.name) + ".pcm");
        ASSERT_EQ(dv.size(), 240000u);
        size_t at = 0;
        for (uint32_t f = 0; f < 2; ++f) {
            const uint8_t *frame = dv.data() + size_t(f) * 120000;
            dv_audioinfo strict{};
            strict.size = sizeof strict;
            EXPECT_EQ(dv_getaudioinfo(frame, 120000, &strict), f == 0 ? DV_ERR_FORMAT : DV_OK);
            const Reading r = read_frame(frame, 120000, DV_POLICY_STRUCTURAL);
            ASSERT_EQ(r.probe_rc, DV_OK);
            ASSERT_EQ(r.extract_rc, DV_OK);
            EXPECT_EQ(r.info.samplerate, c.rate);
            EXPECT_EQ(r.probed.channels[0].verdict, f == 0 ? DV_VERDICT_RELAXED : DV_VERDICT_ACCEPTED);
            EXPECT_EQ(r.probed.channels[0].layout, DV_LAYOUT_CONSUMER);
            EXPECT_EQ(r.probed.channels[0].broken, f == 0 ? rules({DV_RULE_AFLIMIT}) : 0u);
            ASSERT_EQ(r.count, c.counts[f]);
            for (uint32_t i = 0; i < r.count; ++i)
                for (uint32_t h = 0; h < 2; ++h)
                    ASSERT_EQ(sample_of(r, i, h), pcm.at(2 * (at + i) + h)) << "frame " << f << " sample " << i;
            at += r.count;
        }
        EXPECT_EQ(pcm.size(), 2 * at);
    }
}

// Built DIF channels at the edges of the policy: what the strict reading
// and the structural one make of each.
TEST(Structural, WhatThePolicyAdmits) {
    SourcePack base;
    base.lf = 1, base.pa = 0;  // harmless for the consumer rules
    auto with = [&](auto change) {
        SourcePack p = base;
        change(p);
        return p;
    };
    struct Case {
        const char *name;
        ChannelPlan plan;
        int32_t strict;       // the exports' probe result
        int32_t structural;   // the structural probe's result
        dv_verdict verdict;
        uint32_t count;       // sample frames extracted (structural)
        uint64_t broken;      // rules broken, for the consumer layout
    };
    std::vector<Case> cases = {
        {"44.1 kHz, AF_SIZE 56: 1508 samples", ramped(with([](SourcePack &p) { p.smp = 1, p.af_size = 56; })),
         DV_ERR_FORMAT, DV_OK, DV_VERDICT_RELAXED, 1508, rules({DV_RULE_AFLIMIT})},
        {"32 kHz, AF_SIZE 35: 1088 samples", ramped(with([](SourcePack &p) { p.smp = 2, p.af_size = 35; })),
         DV_ERR_FORMAT, DV_OK, DV_VERDICT_RELAXED, 1088, rules({DV_RULE_AFLIMIT})},
        {"625/50 48 kHz, AF_SIZE 48: all 1944 positions",
         ramped(with([](SourcePack &p) { p.af_size = 48; }), 1), DV_ERR_FORMAT, DV_OK, DV_VERDICT_RELAXED, 1944,
         rules({DV_RULE_AFLIMIT})},
        {"CHN 2", ramped(with([](SourcePack &p) { p.chn = 2; })), DV_ERR_FORMAT, DV_OK, DV_VERDICT_RELAXED, 1600,
         rules({DV_RULE_CHN})},
        {"conformant: the rules decide", ramped(with([](SourcePack &) {})), DV_OK, DV_OK, DV_VERDICT_ACCEPTED, 1600,
         0},
        // Not decodable: refused as strictly as ever.
        {"525/60 48 kHz, AF_SIZE 41: 1621 samples, more than the data areas hold",
         ramped(with([](SourcePack &p) { p.af_size = 41; })), DV_ERR_FORMAT, DV_ERR_FORMAT, DV_VERDICT_REFUSED, 0,
         rules({DV_RULE_AFLIMIT})},
        {"625/50 48 kHz, AF_SIZE 49: 1945 samples", ramped(with([](SourcePack &p) { p.af_size = 49; }), 1),
         DV_ERR_FORMAT, DV_ERR_FORMAT, DV_VERDICT_REFUSED, 0, rules({DV_RULE_AFLIMIT})},
        {"unknown SMP", ramped(with([](SourcePack &p) { p.smp = 3; })), DV_ERR_FORMAT, DV_ERR_FORMAT,
         DV_VERDICT_REFUSED, 0, rules({DV_RULE_SMPCODE, DV_RULE_AFLIMIT})},
        {"20-bit", ramped(with([](SourcePack &p) { p.qu = 2, p.af_size = 45; })), DV_ERR_FORMAT, DV_ERR_FORMAT,
         DV_VERDICT_REFUSED, 0, rules({DV_RULE_AFLIMIT})},
        {"12-bit 32 kHz, AF_SIZE 30: more than 1080 groups",
         ramped(with([](SourcePack &p) { p.qu = 1, p.smp = 2, p.af_size = 30; })), DV_ERR_FORMAT, DV_ERR_FORMAT,
         DV_VERDICT_REFUSED, 0, rules({DV_RULE_AFLIMIT})},
    };
    {  // The halves' packs disagree on the rate.
        ChannelPlan c = ramped(with([](SourcePack &p) { p.smp = 1, p.af_size = 56; }));
        c.source[1] = with([](SourcePack &p) { p.af_size = 20; }).bytes();
        cases.push_back({"halves at 44.1 and 48 kHz", c, DV_ERR_FORMAT, DV_ERR_FORMAT, DV_VERDICT_REFUSED, 0,
                         rules({DV_RULE_AFLIMIT})});
    }
    {  // A pack position without an AAUX source pack.
        ChannelPlan c = ramped(with([](SourcePack &p) { p.smp = 1, p.af_size = 56; }));
        for (auto &s : c.source) s[0] = 0x52;
        cases.push_back({"no source pack (PC0 0x52)", c, DV_ERR_FORMAT, DV_ERR_FORMAT, DV_VERDICT_REFUSED, 0,
                         rules({DV_RULE_AFLIMIT})});
    }
    {  // One half's packs all 0xFF, the other's decodable.
        ChannelPlan c = ramped(with([](SourcePack &p) { p.smp = 1, p.af_size = 56; }));
        c.source[1] = c.control[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        cases.push_back({"second half's packs 0xFF", c, DV_ERR_FORMAT, DV_ERR_FORMAT, DV_VERDICT_REFUSED, 0,
                         rules({DV_RULE_SMPCODE, DV_RULE_AFLIMIT, DV_RULE_CHN, DV_RULE_STYPE25, DV_RULE_QUCODE})});
    }
    {  // Both halves' packs 0xFF: no audio, as with TF1 set.
        ChannelPlan c = consumer();
        c.source[0] = c.source[1] = c.control[0] = c.control[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        cases.push_back({"all packs 0xFF", c, DV_ERR_FORMAT, DV_OK, DV_VERDICT_EMPTY, 0,
                         rules({DV_RULE_SMPCODE, DV_RULE_AFLIMIT, DV_RULE_CHN, DV_RULE_STYPE25, DV_RULE_QUCODE})});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = build_frame({c.plan});
        const Reading strict = read_frame(frame, DV_POLICY_STRICT);
        EXPECT_EQ(strict.probe_rc, c.strict);
        const Reading r = read_frame(frame, DV_POLICY_STRUCTURAL);
        EXPECT_EQ(r.probe_rc, c.structural);
        EXPECT_EQ(r.probed.result, c.structural);
        EXPECT_EQ(r.probed.stage, c.structural == DV_OK ? DV_STAGE_DONE : DV_STAGE_RULES);
        EXPECT_EQ(r.probed.channels[0].verdict, c.verdict);
        EXPECT_EQ(r.probed.channels[0].layout, DV_LAYOUT_CONSUMER);
        EXPECT_EQ(r.probed.channels[0].broken, c.broken);
        if (c.verdict == DV_VERDICT_EMPTY) {
            EXPECT_EQ(r.info.tag, 0);  // as a frame whose audio is off
            EXPECT_EQ(r.info.channelcount, 0);
        }
        if (c.count == 0) continue;
        ASSERT_EQ(r.extract_rc, DV_OK);
        EXPECT_EQ(r.info.samplesperframe[0][0][0], int32_t(c.count));
        EXPECT_EQ(r.info.samplesperframe[0][1][0], int32_t(c.count));
        ASSERT_EQ(r.count, c.count);
        for (uint32_t i = 0; i < c.count; ++i)
            for (uint32_t h = 0; h < 2; ++h)
                ASSERT_EQ(sample_of(r, i, h), c.plan.sample16(int(h), i)) << "sample " << i << " half " << h;
        EXPECT_EQ(r.out[size_t(c.count) * 4], 0xEE);  // nothing written past the last sample frame
    }
}

// A DIF channel filled with 0xFF next to one with audio: not decoded, even
// when the host asks for it.
TEST(Structural, EmptyDifChannelIsNotDecoded) {
    ChannelPlan audio = dv50(0), empty = dv50(1);
    audio.sample16 = [](int half, uint32_t n) { return int16_t(1000 + half * 100 + int(n)); };
    empty.source[0] = empty.source[1] = empty.control[0] = empty.control[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto frame = build_frame({audio, empty});
    for (uint32_t s = 0; s < 10; ++s)  // its audio data 0xFF too, as the encoder writes it
        for (uint32_t k = 0; k < 9; ++k)
            std::memset(frame.data() + 120000 + audio_block(s, k) + 8, 0xFF, 72);
    EXPECT_EQ(read_frame(frame, DV_POLICY_STRICT).probe_rc, DV_ERR_FORMAT);
    Reading r = read_frame(frame, DV_POLICY_STRUCTURAL);
    ASSERT_EQ(r.probe_rc, DV_OK);
    EXPECT_EQ(r.probed.channels[0].verdict, DV_VERDICT_ACCEPTED);
    EXPECT_EQ(r.probed.channels[1].verdict, DV_VERDICT_EMPTY);
    EXPECT_EQ(r.info.channelcount, 2);
    EXPECT_EQ(r.info.lockedflag, 0);  // from the empty DIF channel's packs, as with TF1
    for (int h = 0; h < 2; ++h) EXPECT_EQ(r.info.present[1][h][0], 0);
    // The host marks DIF channel 1 present: its samples come out as zeros.
    dv_audioinfo info = r.info;
    info.present[1][0][0] = info.present[1][1][0] = 1;
    info.selectall = 1, info.sampleframesize = info.stride = 8;
    std::vector<uint8_t> out(DV_PLANESAMPLES * 16, 0xEE);
    uint32_t count = 0;
    ASSERT_EQ(dv_extractframe(frame.data(), uint32_t(frame.size()), out.data(), &count, &info,
                              DV_POLICY_STRUCTURAL, nullptr), DV_OK);
    ASSERT_EQ(count, 1600u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(int16_t(out[8 * i] | out[8 * i + 1] << 8), audio.sample16(0, i));
        for (uint32_t b = 4; b < 8; ++b) ASSERT_EQ(out[8 * i + b], 0) << "sample frame " << i;
    }
}

// Where the frame cannot be read, the structural policy refuses exactly as
// the strict one, and the diagnosis says where.
TEST(Structural, UnreadableFramesStayRefused) {
    const ChannelPlan relaxable = ramped([] {
        SourcePack p;
        p.smp = 1, p.af_size = 56;
        return p;
    }());
    auto missing_block = build_frame({relaxable});
    missing_block[audio_block(3, 4)] = 0x97;  // not an audio block: eight in DIF sequence 3
    auto bad_dbn = build_frame({relaxable});
    bad_dbn[audio_block(9, 8) + 2] = 200;
    const auto one = build_frame({relaxable});
    auto cut = build_frame({ramped(SourcePack{}, 1)});  // 625/50 in a buffer of 130000 bytes
    cut.resize(130000);
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    const auto reversed = build_frame({dv50(1), dv50(0)});
    const auto stray = [] {
        auto f = build_frame({consumer()});
        f.insert(f.end(), 3, 0);
        return f;
    }();
    const struct {
        const char *name;
        const std::vector<uint8_t> &frame;
        int32_t rc;
        dv_walkstage stage;
        uint8_t channel;
        uint32_t index, offset;
    } cases[] = {
        {"an audio block missing", missing_block, DV_ERR_BLOCKS, DV_STAGE_BLOCKS, 0, 0, 0},
        {"last audio block numbered 200", bad_dbn, DV_ERR_FORMAT, DV_STAGE_RULES, 0, 0, 0},
        {"DIF channel cut short", cut, DV_ERR_SIZE, DV_STAGE_BOUNDS, 0, 0, 0},
        {"three DIF channels", three, DV_ERR_FORMAT, DV_STAGE_COUNT, 0, 0, 0},
        {"DIF channels 1, 0", reversed, DV_ERR_FORMAT, DV_STAGE_ORDER, 1, 0, 0},
        {"three stray bytes", stray, DV_ERR_SIZE, DV_STAGE_HEADER, 0, 1, 120000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (dv_policy policy : {DV_POLICY_STRICT, DV_POLICY_STRUCTURAL}) {
            const Reading r = read_frame(c.frame, policy);
            EXPECT_EQ(r.probe_rc, c.rc) << "policy " << int(policy);
            EXPECT_EQ(r.probed.result, c.rc);
            EXPECT_EQ(r.probed.stage, c.stage) << "policy " << int(policy);
            EXPECT_EQ(r.probed.channel, c.channel);
            EXPECT_EQ(r.probed.index, c.index);
            EXPECT_EQ(r.probed.offset, c.offset);
            EXPECT_EQ(r.info.tag, 0);
        }
    }
    const Reading r = read_frame(missing_block, DV_POLICY_STRUCTURAL);
    EXPECT_EQ(r.probed.sequence, 3);
    EXPECT_EQ(r.probed.blocks, 8);
    EXPECT_EQ(r.probed.channels[0].verdict, DV_VERDICT_REFUSED);
    EXPECT_TRUE(read_frame(bad_dbn, DV_POLICY_STRUCTURAL).probed.channels[0].broken & DV_BLOCKIDRULES);
    EXPECT_EQ(read_frame(three, DV_POLICY_STRICT).probed.channelbytes, 120000u);
}

// The strict diagnosis of a DIF channel that the rules refuse: the layouts
// the count left and what each breaks.
TEST(Structural, DiagnosisOfARefusal) {
    const auto dv = read_fixture("dv50_ntsc.dv");
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis d;
    std::memset(&d, 0xCC, sizeof d);
    ASSERT_EQ(dv_probeframe(dv.data(), uint32_t(dv.size()), &info, DV_POLICY_STRICT, &d), DV_ERR_FORMAT);
    EXPECT_EQ(d.result, DV_ERR_FORMAT);
    EXPECT_EQ(d.stage, DV_STAGE_RULES);
    EXPECT_EQ(d.channel, 0);
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.bycount.open[DV_LAYOUT_CONSUMER], 0);
    EXPECT_EQ(d.bycount.open[DV_LAYOUT_25_50], 1);
    EXPECT_EQ(d.bycount.open[DV_LAYOUT_100], 0);
    EXPECT_EQ(d.trace.broken[DV_LAYOUT_25_50], kEncoderRules);
    EXPECT_EQ(d.channels[0].verdict, DV_VERDICT_REFUSED);
    EXPECT_EQ(d.channels[0].layout, DV_LAYOUT_25_50);
    EXPECT_EQ(d.channels[1].verdict, DV_VERDICT_NONE);
    EXPECT_EQ(d.channels[0].aaux[0].source.lf, 1);
    EXPECT_EQ(d.channels[0].aaux[0].source.pc0, 0x50);
    EXPECT_EQ(d.channels[0].aaux[1].control.isr, 1);

    // Extraction: the record and the audio it cannot take out.
    dv_audioinfo small{};
    small.size = 251;
    uint32_t count = 9;
    std::memset(&d, 0xCC, sizeof d);
    EXPECT_EQ(dv_extractframe(dv.data(), 120000, nullptr, &count, &small, DV_POLICY_STRICT, &d), DV_ERR_INFOSIZE);
    EXPECT_EQ(d.stage, DV_STAGE_RECORD);
    EXPECT_EQ(d.result, DV_ERR_INFOSIZE);
    EXPECT_EQ(count, 9u);
    ChannelPlan twelve = camcorder12();
    SourcePack p;
    p.qu = 1, p.chn = 1;  // 12-bit at 48 kHz: the consumer rules admit it
    twelve.set_source(p);
    const auto frame = build_frame({twelve});
    const Reading r = read_frame(frame, DV_POLICY_STRICT);
    EXPECT_EQ(r.extract_rc, DV_ERR_FORMAT);
    EXPECT_EQ(r.extracted.stage, DV_STAGE_AUDIO);
    EXPECT_EQ(r.extracted.channels[0].verdict, DV_VERDICT_REFUSED);
}

// Wherever the rules accept a frame, the structural reading and a reading
// with a diagnosis are the exports, byte for byte.
TEST(Structural, EqualsTheExportsWhereTheRulesAccept) {
    auto frames = sample_frames();
    const auto dv50 = read_fixture("dv50_ntsc.dv");
    frames.push_back({"dv50_ntsc", dv50});  // refused: compared under the strict policy only
    uint32_t compared = 0;
    for (const auto &f : frames) {
        SCOPED_TRACE(f.name);
        const uint32_t n = uint32_t(f.bytes.size());
        dv_audioinfo exported;
        std::memset(&exported, 0x5A, sizeof exported);
        exported.size = sizeof exported;
        const int32_t rc = dv_getaudioinfo(f.bytes.data(), n, &exported);
        for (dv_policy policy : {DV_POLICY_STRICT, DV_POLICY_STRUCTURAL}) {
            if (rc != DV_OK && policy == DV_POLICY_STRUCTURAL) continue;
            for (bool diagnosed : {false, true}) {
                dv_audioinfo info;
                std::memset(&info, 0x5A, sizeof info);
                info.size = sizeof info;
                dv_diagnosis d{};
                ASSERT_EQ(dv_probeframe(f.bytes.data(), n, &info, policy, diagnosed ? &d : nullptr), rc);
                ASSERT_EQ(std::memcmp(&info, &exported, sizeof info), 0) << "policy " << int(policy);
                if (rc != DV_OK || exported.channelcount == 0) continue;
                dv_audioinfo a = exported, b = exported;
                std::vector<uint8_t> o1(DV_PLANESAMPLES * 16, 0x77), o2 = o1;
                uint32_t n1 = 5, n2 = 5;
                const int32_t r1 = dv_demuxaudio(f.bytes.data(), n, o1.data(), &n1, &a);
                ASSERT_EQ(dv_extractframe(f.bytes.data(), n, o2.data(), &n2, &b, policy, diagnosed ? &d : nullptr), r1);
                ASSERT_EQ(n1, n2);
                ASSERT_EQ(o1, o2);
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
                for (int c = 0; diagnosed && r1 == DV_OK && c < 4; ++c)
                    EXPECT_NE(d.channels[c].verdict, DV_VERDICT_RELAXED);
                compared += r1 == DV_OK;
            }
        }
    }
    EXPECT_GT(compared, 60u);
}
