/*
 * Runs whole synthetic DV frames through probing and extraction and checks the return code, the
 * sample count and the output bytes. A test describes its DIF channels as ChannelPlan values,
 * build_frame turns them into bytes, probed fills a dv_audioinfo record, and extract uses that
 * record, often after the test has edited it. Probing comes first because the record decides which
 * sub-channels are written and at what stride. Output bytes that still read 0xEE count as
 * unwritten. The later tests also compare dv_demuxaudio with a reference implementation and check
 * which half sets the sample count.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dvbuilder.h"

using namespace dvtest;

namespace {

// Distinct content per DIF channel, half and sample.
int16_t content(int channel, int half, uint32_t n) {
    // For channels 0 to 3 and n up to 1943 the ranges never overlap and fit int16_t. Channel 0
    // gives -1000 to 943 for half 0 and 2000 to 3943 for half 1; the largest value is 24000 + 3000
    // + 943 = 27943. A sample from the wrong channel, half or position is therefore visible by its
    // value.
    return int16_t(channel * 8000 + half * 3000 + int32_t(n) - 1000);
}

ChannelPlan with_content(ChannelPlan c) {
    // Copied out so that the lambda owns the number and does not refer to the parameter c, which
    // is gone once the function returns.
    const int number = c.number;
    c.sample16 = [number](int half, uint32_t n) { return content(number, half, n); };
    return c;
}

dv_audioinfo probed(const std::vector<uint8_t> &frame) {
    int32_t rc;
    dv_audioinfo info = probe(frame, &rc);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed probe is recorded
    // here and the calling test still runs on.
    EXPECT_EQ(rc, DV_OK);
    return info;
}

bool untouched(const Extracted &e) {
    for (uint8_t b : e.out)
        if (b != 0xEE) return false;
    return true;
}

}  // namespace

TEST(Extract, Walkthrough525) {
    const auto frame = build_frame({with_content(consumer())});
    dv_audioinfo info = probed(frame);
    const Extracted e = extract(frame, info);
    ASSERT_EQ(e.rc, DV_OK);
    ASSERT_EQ(e.count, 1600u);
    for (uint32_t i = 0; i < 1600; ++i) {
        ASSERT_EQ(sample_at(e, 4, i, 0), content(0, 0, i)) << i;
        ASSERT_EQ(sample_at(e, 4, i, 1), content(0, 1, i)) << i;
    }
    // The first byte after 1600 sample frames of 4 bytes must still hold the fill value.
    EXPECT_EQ(e.out[1600 * 4], 0xEE);
}

TEST(Extract, RecordChecksInTheirOrder) {
    const auto frame = build_frame({consumer()});
    const dv_audioinfo good = probed(frame);
    using Edit = void (*)(dv_audioinfo &);
    // Rows with two faults fix the order of the checks: record size, nothing present, nothing
    // selected, absent sub-channel selected, then stride. For example, nothing present together
    // with stride 99 must give DV_ERR_NOAUDIO. A refused size also leaves out_count alone, while
    // the later refusals set it to 0.
    const struct {
        const char *name;
        Edit edit;
        int32_t rc;
        uint32_t count;  // out_count afterwards (0xDEADBEEF: untouched)
    } cases[] = {
        {"size 251", [](dv_audioinfo &i) { i.size = 251; }, DV_ERR_INFOSIZE, 0xDEADBEEF},
        {"size 0 and nothing present",
         [](dv_audioinfo &i) { i.size = 0, std::memset(i.present, 0, sizeof i.present); },
         DV_ERR_INFOSIZE, 0xDEADBEEF},
        {"size 252", [](dv_audioinfo &i) { i.size = 252; }, DV_OK, 1600},
        {"nothing present",
         [](dv_audioinfo &i) { std::memset(i.present, 0, sizeof i.present); }, DV_ERR_NOAUDIO, 0},
        {"nothing present, stride bad too",
         [](dv_audioinfo &i) { std::memset(i.present, 0, sizeof i.present), i.stride = 99; },
         DV_ERR_NOAUDIO, 0},
        {"nothing selected",
         [](dv_audioinfo &i) { i.selectall = 0, std::memset(i.selected, 0, sizeof i.selected); },
         DV_ERR_NOSELECT, 0},
        {"selectall with nothing selected",
         [](dv_audioinfo &i) { std::memset(i.selected, 0, sizeof i.selected); }, DV_OK, 1600},
        {"absent selected",
         [](dv_audioinfo &i) { i.selectall = 0, i.selected[1][0][0] = 1, i.stride = 16; },
         DV_ERR_SELECT, 0},
        {"absent selected, selectall set",
         [](dv_audioinfo &i) { i.selected[1][0][0] = 1; }, DV_OK, 1600},
        {"absent selected before stride",
         [](dv_audioinfo &i) { i.selectall = 0, i.selected[1][0][0] = 1, i.stride = 0; },
         DV_ERR_SELECT, 0},
        {"stride below sampleframesize",
         [](dv_audioinfo &i) { i.stride = 3; }, DV_ERR_STRIDE, 0},
        {"stride 17", [](dv_audioinfo &i) { i.stride = 17; }, DV_ERR_STRIDE, 0},
        {"stride 16", [](dv_audioinfo &i) { i.stride = 16; }, DV_OK, 1600},
        {"stride 1 one selected",
         [](dv_audioinfo &i) { i.selectall = 0, i.selected[0][1][0] = 0, i.stride = 1; },
         DV_ERR_STRIDE, 0},
        {"stride negative", [](dv_audioinfo &i) { i.stride = -4; }, DV_ERR_STRIDE, 0},
        {"sampleframesize 6 stride 4",
         [](dv_audioinfo &i) { i.sampleframesize = 6, i.stride = 4; }, DV_ERR_STRIDE, 0},
        {"sampleframesize 6 stride 6",
         [](dv_audioinfo &i) { i.sampleframesize = 6, i.stride = 6; }, DV_OK, 1600},
        // Two sub-channels written in 2 bytes: refused whatever sampleframesize says.
        {"sampleframesize lowered below the written sub-channels",
         [](dv_audioinfo &i) { i.sampleframesize = 2, i.stride = 2; }, DV_ERR_STRIDE, 0},
        {"sampleframesize negative",
         [](dv_audioinfo &i) { i.sampleframesize = -8, i.stride = 3; }, DV_ERR_STRIDE, 0},
    };
    for (auto c : cases) {
        // Each case needs its own copy, because extraction may rewrite the selected entries of the
        // record it is given.
        dv_audioinfo info = good;
        c.edit(info);
        const Extracted e = extract(frame, info);
        EXPECT_EQ(e.rc, c.rc) << c.name;
        EXPECT_EQ(e.count, c.count) << c.name;
        if (c.rc != DV_OK) {
            EXPECT_TRUE(untouched(e)) << c.name;
        }
    }
}

// With one sub-channel selected, stride 2 is enough, although the same record with both selected
// refuses stride 3. Each sample frame then has 2 written bytes, and the other stride - 2 bytes
// must keep their fill.
TEST(Extract, StrideWithOneSelectedAndUntouchedBytes) {
    const auto frame = build_frame({with_content(consumer())});
    const dv_audioinfo good = probed(frame);
    for (int32_t stride = 2; stride <= 16; ++stride) {
        dv_audioinfo info = good;
        info.selectall = 0;
        info.selected[0][0][0] = 0;  // second half only
        info.stride = stride;
        const Extracted e = extract(frame, info);
        ASSERT_EQ(e.rc, DV_OK) << stride;
        ASSERT_EQ(e.count, 1600u);
        for (uint32_t i = 0; i < 1600; ++i) {
            ASSERT_EQ(sample_at(e, stride, i, 0), content(0, 1, i)) << stride << " " << i;
            for (int32_t b = 2; b < stride; ++b) ASSERT_EQ(e.out[i * stride + b], 0xEE);
        }
        // The loop above covers the gaps inside sample frames; this one covers the rest of the
        // buffer after the last frame.
        for (size_t b = size_t(1600) * stride; b < e.out.size(); ++b) ASSERT_EQ(e.out[b], 0xEE);
        EXPECT_EQ(info.selected[0][0][0], 0);  // selectall 0: selected is left as it is
        EXPECT_EQ(info.selected[0][1][0], 1);
    }
}

// The copy from present to selected happens before the stride check, so a caller sees the record
// changed even when the call is refused. A stray selection of an absent sub-channel is cleared by
// it.
TEST(Extract, SelectAllCopiesPresentEvenWhenLaterChecksFail) {
    const auto frame = build_frame({consumer()});
    dv_audioinfo info = probed(frame);
    std::memset(info.selected, 0, sizeof info.selected);
    info.selected[3][1][1] = 1;
    info.stride = 99;
    EXPECT_EQ(extract(frame, info).rc, DV_ERR_STRIDE);
    EXPECT_EQ(std::memcmp(info.selected, info.present, sizeof info.present), 0);
}

TEST(Extract, SelectedValuesOtherThanOneAreLeftOut) {
    const auto frame = build_frame({with_content(consumer())});
    dv_audioinfo info = probed(frame);
    info.selectall = 0;
    info.selected[0][0][0] = 2;  // counts as a selection, selects nothing
    // Stride 2 is accepted because only entries equal to 1 take up room. The second half is then
    // the sole output and lands at index 0.
    info.stride = 2;
    const Extracted e = extract(frame, info);
    ASSERT_EQ(e.rc, DV_OK);
    EXPECT_EQ(sample_at(e, 2, 7, 0), content(0, 1, 7));
    EXPECT_EQ(e.out[1600 * 2], 0xEE);
}

TEST(Extract, NineSelectedNeedEighteenBytes) {
    const auto frame = build_frame({dv100(0), dv100(1), dv100(2), dv100(3)});
    dv_audioinfo info = probed(frame);
    // Four DIF channels with two sub-channels each make eight. The ninth raises the need to 9 * 2
    // = 18 bytes, above the largest accepted stride of 16.
    info.present[0][0][1] = 1;  // a ninth (host-edited) entry
    info.selectall = 0;
    std::memcpy(info.selected, info.present, sizeof info.present);
    info.stride = 16;
    EXPECT_EQ(extract(frame, info).rc, DV_ERR_STRIDE);
}

TEST(Extract, EightChannelsOf100Mbits) {
    std::vector<ChannelPlan> plans;
    for (uint8_t c = 0; c < 4; ++c) plans.push_back(with_content(dv100(c, 1)));
    const auto frame = build_frame(plans);
    dv_audioinfo info = probed(frame);
    ASSERT_EQ(info.stride, 16);
    const Extracted e = extract(frame, info);
    ASSERT_EQ(e.rc, DV_OK);
    ASSERT_EQ(e.count, 1920u);
    // Output index k runs through both halves of one DIF channel before the next, so k = 5 is
    // channel 2, half 1. Stepping by 7 checks a sample of the frames.
    for (uint32_t i = 0; i < 1920; i += 7)
        for (uint32_t k = 0; k < 8; ++k)
            ASSERT_EQ(sample_at(e, 16, i, k), content(int(k / 2), int(k % 2), i)) << i << " " << k;
}

TEST(Extract, OnlyThePresentDifChannelIsRead) {
    std::vector<ChannelPlan> plans;
    for (uint8_t c = 0; c < 4; ++c) plans.push_back(with_content(dv100(c)));
    auto frame = build_frame(plans);
    dv_audioinfo info = probed(frame);
    // Break DIF channels 0, 1 and 3 so that reading them would fail.
    for (uint32_t c : {0u, 1u, 3u}) frame[c * 120000 + audio_block(2, 2)] = 0x97;
    // Leaves channel 2 alone in the record. Its two sub-channels need 2 * 2 = 4 bytes, so the
    // sizes are lowered to match.
    std::memset(info.present, 0, sizeof info.present);
    info.present[2][0][0] = info.present[2][1][0] = 1;
    info.sampleframesize = info.stride = 4;
    const Extracted e = extract(frame, info);
    ASSERT_EQ(e.rc, DV_OK);
    EXPECT_EQ(sample_at(e, 4, 100, 0), content(2, 0, 100));
    EXPECT_EQ(sample_at(e, 4, 100, 1), content(2, 1, 100));
    // The DIF channel read still counts as one of four.
    info.present[2][0][0] = 1;
    // 360000 bytes are three whole DIF channels. Channel 2 is still among them, yet the frame is
    // refused, so the number of channels is checked even when just one is wanted.
    const std::vector<uint8_t> two(frame.begin(), frame.begin() + 360000);
    EXPECT_EQ(extract(two, info).rc, DV_ERR_FORMAT);
}

TEST(Extract, DifChannelOrderDuplicatesAndMissing) {
    const auto a = with_content(dv50(0)), b = with_content(dv50(1));
    const dv_audioinfo info50 = probed(build_frame({a, b}));
    {  // Stored 1, 0: output still by DIF channel number.
        dv_audioinfo info = info50;
        const Extracted e = extract(build_frame({b, a}), info);
        ASSERT_EQ(e.rc, DV_OK);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(sample_at(e, 8, 5, k), content(int(k / 2), int(k % 2), 5));
    }
    {  // Two 25 Mbit/s frames, both DIF channel 0: the second one wins.
        ChannelPlan first = dv50(0), second = dv50(0);
        first.sample16 = [](int, uint32_t) { return int16_t(111); };
        second.sample16 = [](int, uint32_t) { return int16_t(222); };
        const auto frame = build_frame({first, second});
        // Probed from a single DIF channel, so the record describes one pair and a stride of 4,
        // while the frame passed to extract holds that channel twice.
        dv_audioinfo info = probed(build_frame({first}));
        const Extracted e = extract(frame, info);
        ASSERT_EQ(e.rc, DV_OK);
        EXPECT_EQ(sample_at(e, 4, 3, 0), 222);
        // The same with consumer packs (12-bit): two DIF channels admit 25/50 only.
        ChannelPlan c = camcorder12(0, 14);
        dv_audioinfo ci = probed(build_frame({c}));
        EXPECT_EQ(extract(build_frame({c, c}), ci).rc, DV_ERR_FORMAT);
    }
}

// The record promises DIF channels 0 and 1 but the frame holds just channel 0. The stride stays 8,
// and indices 2 and 3, which belong to channel 1, are written as zeros instead of keeping the
// fill.
TEST(Extract, MissingDifChannelComesOutAsZeros) {
    const auto a = with_content(dv50(0));
    dv_audioinfo info = probed(build_frame({a, with_content(dv50(1))}));
    const Extracted e = extract(build_frame({a}), info);
    ASSERT_EQ(e.rc, DV_OK);
    ASSERT_EQ(e.count, 1600u);
    EXPECT_EQ(sample_at(e, 8, 9, 0), content(0, 0, 9));
    EXPECT_EQ(sample_at(e, 8, 9, 2), 0);
    EXPECT_EQ(sample_at(e, 8, 9, 3), 0);
}

TEST(Extract, OutputOnlyAfterAWalkWithoutFailure) {
    auto frame = build_frame({with_content(dv50(0)), with_content(dv50(1))});
    dv_audioinfo info = probed(frame);
    // The damage sits late in the second DIF channel, after a complete first one. Even so, none of
    // channel 0 may reach the output and the count must be 0.
    frame[120000 + audio_block(8, 8)] = 0x97;
    const Extracted e = extract(frame, info);
    EXPECT_EQ(e.rc, DV_ERR_BLOCKS);
    EXPECT_EQ(e.count, 0u);
    EXPECT_TRUE(untouched(e));
}

TEST(Extract, Tf1AndBufferLengths) {
    const auto frame = build_frame({consumer()});
    const dv_audioinfo good = probed(frame);
    {
        ChannelPlan off = consumer();
        // With tf1 set the call succeeds but yields no sample frames, so callers must look at the
        // count as well as the return code.
        off.tf1 = 1;
        dv_audioinfo info = good;
        const Extracted e = extract(build_frame({off}), info);
        EXPECT_EQ(e.rc, DV_OK);
        EXPECT_EQ(e.count, 0u);
        EXPECT_TRUE(untouched(e));
    }
    // Extra bytes after a whole frame are not simply ignored: a short tail is refused or accepted
    // depending on its content. Inputs below one full DIF channel give DV_ERR_SIZE, whereas three
    // whole channels have a valid length and fail with DV_ERR_FORMAT.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t rc;
    } cases[] = {
        {"plus 3", [&] { auto f = frame; f.insert(f.end(), 3, 0x07); return f; }(), DV_ERR_SIZE},
        {"plus 100 of DIF channel 0",
         [&] { auto f = frame; f.insert(f.end(), frame.begin(), frame.begin() + 100); return f; }(),
         DV_ERR_SIZE},
        {"plus 100 of DIF channel 1",
         [&] {
             // The tail is the same 100 bytes as in the case before. Changing its second byte, at
             // 120000 + 1, is all that turns the refusal into success.
             auto f = frame;
             f.insert(f.end(), frame.begin(), frame.begin() + 100);
             f[120001] = 0x0F;
             return f;
         }(),
         DV_OK},
        {"short", std::vector<uint8_t>(frame.begin(), frame.begin() + 100000), DV_ERR_SIZE},
        {"empty", {}, DV_ERR_SIZE},
        {"seven bytes", std::vector<uint8_t>(frame.begin(), frame.begin() + 7), DV_ERR_SIZE},
        {"eight bytes", std::vector<uint8_t>(frame.begin(), frame.begin() + 8), DV_ERR_SIZE},
        {"three DIF channels", build_frame({consumer(), consumer(), consumer()}), DV_ERR_FORMAT},
    };
    for (const auto &c : cases) {
        dv_audioinfo info = good;
        const Extracted e = extract(c.bytes, info);
        EXPECT_EQ(e.rc, c.rc) << c.name;
        EXPECT_EQ(e.count, c.rc == DV_OK ? 1600u : 0u) << c.name;
        if (c.rc != DV_OK) {
            EXPECT_TRUE(untouched(e)) << c.name;
        }
    }
}

TEST(Extract, SixteenBitPathsForBothSystemsAndAllRates) {
    // The sample count is a minimum for the system and rate plus af_size. For 525/60 with smp 0
    // the minimum is 1580, so 20 gives 1600 and 40 gives 1620; for 625/50 it is 1896, so 24 gives
    // 1920.
    const struct {
        uint8_t dsf, smp, af;
        uint32_t samples;
    } cases[] = {{0, 0, 20, 1600}, {0, 0, 40, 1620}, {0, 1, 37, 1489}, {0, 2, 27, 1080},
                 {1, 0, 24, 1920}, {1, 0, 40, 1936}, {1, 1, 37, 1779}, {1, 2, 16, 1280}};
    for (auto c : cases) {
        ChannelPlan plan = consumer(c.dsf);
        SourcePack p;
        p.smp = c.smp, p.af_size = c.af;
        plan.set_source(p);
        // All positions of the frame: 9 blocks * 36 samples * 6 or 5 sequences.
        plan.samplepositions = c.dsf ? 1944 : 1620;
        // The product exceeds 16 bits and the cast keeps its low 16, which spreads the values over
        // the whole int16_t range. The check below repeats the same arithmetic.
        plan.sample16 = [](int half, uint32_t n) { return int16_t((n * 37 + half * 11) * 977); };
        const auto frame = build_frame({plan});
        dv_audioinfo info = probed(frame);
        ASSERT_EQ(info.samplesperframe[0][0][0], int32_t(c.samples));
        const Extracted e = extract(frame, info);
        ASSERT_EQ(e.rc, DV_OK);
        ASSERT_EQ(e.count, c.samples);
        for (uint32_t i = 0; i < c.samples; ++i)
            for (int h = 0; h < 2; ++h)
                ASSERT_EQ(sample_at(e, 4, i, h), int16_t((i * 37 + h * 11) * 977))
                    << int(c.dsf) << " " << int(c.smp) << " " << i;
    }
}

TEST(Extract, TwelveBitFourChannelsRoundTrip) {
    for (uint8_t dsf : {0, 1}) {
        // 16-bit samples that 12-bit codes can carry, compressed with the
        // inverse of the expansion and shuffled by the position rule.
        auto sample = [](int half, int member, uint32_t n) {
            const int32_t v = int32_t((n * 2654435761u + half * 977 + member * 31337) % 65536) - 32768;
            // Compressing loses low bits of loud samples, so the value is compressed and expanded
            // once here. The result survives another round trip unchanged and can be compared
            // exactly.
            return expand12(compress12(int16_t(v)));
        };
        ChannelPlan plan = camcorder12(dsf, 27);
        // Captures sample by reference, so the plan must be built into a frame while sample is
        // still in scope.
        plan.code12 = [&](int half, int member, uint32_t n) {
            return compress12(sample(half, member, n));
        };
        const auto frame = build_frame({plan});
        dv_audioinfo info = probed(frame);
        ASSERT_EQ(info.channelcount, 4);
        ASSERT_EQ(info.stride, 8);
        const Extracted e = extract(frame, info);
        ASSERT_EQ(e.rc, DV_OK);
        // The minimum counts with smp 2 are 1264 for 625/50 and 1053 for 525/60; adding af_size 27
        // gives 1291 and 1080.
        const uint32_t samples = dsf ? 1291 : 1080;
        ASSERT_EQ(e.count, samples);
        for (uint32_t i = 0; i < samples; ++i)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_EQ(sample_at(e, 8, i, k), sample(int(k / 2), int(k % 2), i))
                    << int(dsf) << " " << i << " " << k;
    }
}

// Code 0x800 is -2048 and is expanded like its neighbours, not replaced by silence: 64 * -2048 +
// 98367 = -32705. Code 0x7FF gives 64 * 2047 - 98304 = 32704.
TEST(Extract, TwelveBitErrorCodeExpandsLikeItsSegment) {
    ChannelPlan plan = camcorder12(0, 0);
    plan.code12 = [](int, int member, uint32_t) { return uint16_t(member ? 0x7FF : 0x800); };
    const auto frame = build_frame({plan});
    dv_audioinfo info = probed(frame);
    const Extracted e = extract(frame, info);
    ASSERT_EQ(e.rc, DV_OK);
    EXPECT_EQ(sample_at(e, 8, 0, 0), -32705);
    EXPECT_EQ(sample_at(e, 8, 0, 1), 32704);
}

// The probe still reports four channels for these frames, so a non-zero channelcount does not
// promise that extraction will succeed. The refusal comes from extract, with the count set to 0.
TEST(Extract, TwelveBitAbove32kHzIsRefused) {
    for (uint8_t smp : {0, 1}) {
        ChannelPlan plan = consumer();
        SourcePack p;
        p.qu = 1, p.smp = smp, p.af_size = 20, p.chn = 1;
        plan.set_source(p);
        const auto frame = build_frame({plan});
        dv_audioinfo info = probed(frame);
        ASSERT_EQ(info.channelcount, 4);
        const Extracted e = extract(frame, info);
        EXPECT_EQ(e.rc, DV_ERR_FORMAT);
        EXPECT_EQ(e.count, 0u);
        EXPECT_TRUE(untouched(e));
    }
}

TEST(Extract, TwentyBitFrameIsNotExtracted) {
    ChannelPlan plan = consumer();
    SourcePack p;
    p.qu = 2;
    plan.set_source(p);
    const auto frame = build_frame({plan});
    dv_audioinfo info = probed(frame);
    // The probe marks nothing as present for qu 2, so extraction already stops at the record check
    // with DV_ERR_NOAUDIO.
    EXPECT_EQ(info.channelcount, 0);
    EXPECT_EQ(extract(frame, info).rc, DV_ERR_NOAUDIO);
}

#include "frames.h"
#include "reference.h"

// The output written straight from the audio data equals the planes'
// output, for every layout, selections, strides and duplicated DIF channels.
TEST(Extract, DirectOutputEqualsThePlanesPath) {
    auto frames = sample_frames();
    {  // DIF channel 0 read twice, 625/50 then 525/60.
        // The repeated channel differs in system as well as content: a rises from 7000 and b falls
        // from -7000. The result shows which copy was used and whether positions of the two
        // systems were mixed.
        ChannelPlan a = dv50(0, 1), b = dv50(0, 0), c1 = dv50(1, 1);
        a.sample16 = [](int h, uint32_t n) { return int16_t(7000 + h * 100 + int(n)); };
        b.sample16 = [](int h, uint32_t n) { return int16_t(-7000 - h * 100 - int(n)); };
        c1.sample16 = [](int h, uint32_t n) { return int16_t(h * 3 + int(n % 7)); };
        frames.push_back({"dup", build_frame({a, b})});
        frames.push_back({"dup2", build_frame({a, c1, b})});
        frames.push_back({"dup3", build_frame({b, a})});
    }
    uint32_t compared = 0;
    for (const auto &f : frames) {
        dv_audioinfo base{};
        base.size = 316;
        dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &base);
        // Frames without reported audio would all stop at the record check. Two DIF channels with
        // two halves each give 4 * 2 = 8 bytes, which lets the comparison reach the later steps.
        if (base.channelcount == 0) {  // give DIF channels 0 and 1 a record anyway
            for (int c = 0; c < 2; ++c) base.present[c][0][0] = base.present[c][1][0] = 1;
            base.sampleframesize = base.stride = 8, base.selectall = 1;
        }
        for (uint32_t variant = 0; variant < 6; ++variant) {
            dv_audioinfo a = base;
            if (variant > 0) {
                a.selectall = 0;
                // Treats the 16 entries as one flat list and drops a different third of them per
                // variant. Variant 1 clears entries 2, 5, 8, 11 and 14, since (2 + 1) % 3 is 0.
                for (int e = 0; e < 16; ++e) (&a.selected[0][0][0])[e] = (&a.present[0][0][0])[e] & ((e + variant) % 3 != 0);
                (&a.present[0][0][0])[variant] = 1;  // also sub-channels absent from the frame
                (&a.selected[0][0][0])[variant] = 1;
                // Odd variants use stride 15 and even ones 16, so sample frames that start at odd
                // addresses are covered too.
                a.stride = 16 - int32_t(variant % 2);
            }
            // Taken before either call, because both may rewrite their record and the two are
            // compared byte for byte afterwards.
            dv_audioinfo b = a;
            // Room for 1944 sample frames at the largest stride of 16. Both buffers start with the
            // same fill, so comparing them whole also catches a stray write by one side.
            std::vector<uint8_t> o1(1944 * 16, 0x77), o2(1944 * 16, 0x77);
            // A non-zero start tells a count that was set to 0 from one that was left alone.
            uint32_t n1 = 5, n2 = 5;
            const int32_t r1 = dv_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), o1.data(), &n1, &a);
            const int32_t r2 = reference_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), o2.data(), &n2, &b);
            ASSERT_EQ(r1, r2) << f.name << " variant " << variant;
            ASSERT_EQ(n1, n2) << f.name << " variant " << variant;
            ASSERT_EQ(o1, o2) << f.name << " variant " << variant;
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << f.name;
            // Counts just the runs that produced output. Without the check at the end, the test
            // could pass with both sides refusing everything.
            compared += r1 == DV_OK && n1 > 0;
        }
    }
    EXPECT_GT(compared, 60u);
}

// The output never holds more sample frames than the probe's largest
// samplesperframe entry: a first half that carries no channel does not set
// the count when the second half carries one.
TEST(Extract, CountStaysWithinTheProbedSampleCounts) {
    // In the first row the silent half would give 1580 + 40 = 1620 and the audible one 1580 + 20 =
    // 1600, so 1600 is expected. Swapping the sizes must give 1620, which rules out simply taking
    // the smaller or the larger count.
    const struct {
        const char *name;
        ChannelPlan plan;
        uint8_t mode[2];     // AUDIO MODE per half
        uint8_t af_size[2];  // AF_SIZE per half
        uint32_t count;      // sample frames expected
    } cases[] = {
        {"525/60 16-bit, silent first half larger", consumer(0), {15, 0}, {40, 20}, 1600},
        {"525/60 16-bit, silent first half smaller", consumer(0), {15, 0}, {20, 40}, 1620},
        {"625/50 16-bit, silent first half larger", consumer(1), {15, 0}, {40, 20}, 1916},
        {"625/50 16-bit, silent first half smaller", consumer(1), {3, 0}, {20, 40}, 1936},
        {"525/60 12-bit, silent first half larger", camcorder12(0), {7, 0}, {27, 14}, 1067},
        {"525/60 12-bit, silent first half smaller", camcorder12(0), {15, 2}, {0, 27}, 1080},
        {"625/50 12-bit, silent first half larger", camcorder12(1), {9, 1}, {27, 0}, 1264},
        {"625/50 12-bit, silent first half smaller", camcorder12(1), {7, 0}, {14, 27}, 1291},
        // Both halves carry audio: the first half's count, as ever.
        {"525/60 16-bit, both halves, first smaller", consumer(0), {0, 0}, {20, 40}, 1600},
        {"525/60 16-bit, both halves, first larger", consumer(0), {0, 0}, {40, 20}, 1620},
        {"625/50 12-bit, both halves, first larger", camcorder12(1), {0, 0}, {27, 14}, 1291},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPlan plan = c.plan;
        for (int h = 0; h < 2; ++h) {
            SourcePack p;
            // Reads the quantisation bits from the plan's own pack before that pack is replaced
            // below. 12-bit plans then get smp 2, since extraction refuses 12-bit audio with smp 0
            // or 1.
            const bool twelve = c.plan.source[h][4] & 0x07;
            p.fiftysixty = plan.dsf;
            if (twelve) p.qu = 1, p.smp = 2, p.chn = 1;
            p.audio_mode = c.mode[h];
            p.af_size = c.af_size[h];
            plan.source[h] = p.bytes();
        }
        const auto frame = build_frame({plan});
        dv_audioinfo info = probed(frame);
        // The larger count of the two halves is the bound a caller can size a buffer by after
        // probing, whichever half ends up setting the count.
        int32_t largest = 0;
        for (int32_t n : info.samplesperframe[0][0]) largest = std::max(largest, n);
        for (int32_t n : info.samplesperframe[0][1]) largest = std::max(largest, n);
        const Extracted e = extract(frame, info);
        ASSERT_EQ(e.rc, DV_OK);
        EXPECT_EQ(e.count, c.count);
        EXPECT_LE(int32_t(e.count), largest);
        EXPECT_LE(e.count, DV_MAX_SAMPLES);
        // Nothing past the sample frames written.
        const size_t end = size_t(e.count) * size_t(info.stride);
        EXPECT_TRUE(std::all_of(e.out.begin() + std::ptrdiff_t(end), e.out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
}
