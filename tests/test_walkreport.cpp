// What a walk reports beside its result: the strict verdict of a frame read
// under the structural policy, and the audio blocks it collected (their
// places, IDs, faults and packs).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dv_internal.h"
#include "dvbuilder.h"
#include "frames.h"

using namespace dvtest;

namespace {

dv_diagnosis probed(const std::vector<uint8_t> &frame, uint32_t length, dv_policy policy,
                    dv_blockreport *blocks = nullptr) {
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis d;
    std::memset(&d, 0xCC, sizeof d);
    dv_probeframe(frame.data(), length, &info, policy, &d, blocks);
    return d;
}

}  // namespace

// The strict verdict that a structural walk reports is where a strict walk
// of the same bytes ends, with what it found there; under the strict policy
// it is the walk's own end.
TEST(WalkReport, StrictVerdictIsTheStrictWalksEnd) {
    auto frames = sample_frames();
    for (const char *name : {"dv50_ntsc.dv", "s50_ntsc_1.dv", "s50_pal_2.dv", "s100_ntsc_2.dv", "s100_pal_1.dv"})
        frames.push_back({name, read_fixture(name)});
    ChannelPlan relaxed = dv50(0), broken = dv50(1);
    SourcePack lf;
    lf.lf = 1;  // unlocked: the 50 Mbit/s rules refuse it, the structural reading takes it
    relaxed.set_source(lf);
    auto later = build_frame({relaxed, broken});
    later[120000 + audio_block(4, 2)] = 0x97;  // DIF channel 1 short of an audio block
    frames.push_back({"relaxed DIF channel before a refused one", later});
    frames.push_back({"relaxed DIF channel alone", build_frame({relaxed, dv50(1)})});
    uint32_t differ = 0;
    for (const auto &f : frames)
        for (uint32_t length : {uint32_t(f.bytes.size()), uint32_t(f.bytes.size()) - 7, 130000u}) {
            if (length > f.bytes.size()) continue;
            SCOPED_TRACE(f.name + ", " + std::to_string(length) + " bytes");
            const dv_diagnosis strict = probed(f.bytes, length, DV_POLICY_STRICT);
            const dv_diagnosis relaxedwalk = probed(f.bytes, length, DV_POLICY_STRUCTURAL);
            for (const dv_diagnosis *d : {&strict, &relaxedwalk}) {
                EXPECT_EQ(d->strict.result, strict.result);
                EXPECT_EQ(d->strict.stage, strict.stage);
                EXPECT_EQ(d->strict.channel, strict.channel);
                EXPECT_EQ(d->strict.index, strict.index);
                if (strict.stage != DV_STAGE_RULES) continue;
                EXPECT_EQ(std::memcmp(&d->strict.bycount, &strict.bycount, sizeof strict.bycount), 0);
                EXPECT_EQ(std::memcmp(&d->strict.trace, &strict.trace, sizeof strict.trace), 0);
            }
            differ += relaxedwalk.stage != strict.stage;
        }
    EXPECT_GT(differ, 5u);  // the structural walks that went further than the strict ones
}

// Each audio block the collection took: its place, the IDs it carries, and
// what is wrong with it; the packs as they stand.
TEST(WalkReport, AudioBlocksTheCollectionTook) {
    const auto clean = build_frame({consumer()});
    dv_blockreport report;
    std::memset(&report, 0xCC, sizeof report);
    probed(clean, uint32_t(clean.size()), DV_POLICY_STRUCTURAL, &report);
    const dv_channelblocks &c0 = report.channels[0];
    ASSERT_EQ(c0.sequences, 10);
    for (uint32_t s = 0; s < 10; ++s) {
        ASSERT_EQ(c0.found[s], 9);
        for (uint32_t k = 0; k < 9; ++k) {
            const dv_audioblock &b = c0.blocks[s][k];
            EXPECT_EQ(b.fault, DV_BLOCK_SOUND);
            EXPECT_EQ(b.place, dv_audioblockindex(k));
            EXPECT_EQ(b.dseq, s);
            EXPECT_EQ(b.dbn, k);
            EXPECT_EQ(std::memcmp(b.pack, clean.data() + audio_block(s, k) + 3, 5), 0);
        }
    }
    for (uint32_t c = 1; c < 4; ++c) EXPECT_EQ(report.channels[c].sequences, 0);

    const struct {
        const char *name;
        uint32_t at;   // byte to change
        uint8_t xorv;  // with this
        uint32_t s, k;  // the block in the report
        uint8_t fault, place, dseq, dbn, channel;
    } cases[] = {
        {"block number", audio_block(2, 1) + 2, 1 ^ 5, 2, 1, DV_BLOCK_MISNAMED, 22, 2, 5, 0},
        {"DIF sequence number", audio_block(7, 3) + 1, 0x30, 7, 3, DV_BLOCK_MISNAMED, 54, 4, 3, 0},
        {"a video block that says audio", 7 * 80, 0x90 ^ 0x70, 0, 1, DV_BLOCK_MOVED | DV_BLOCK_MISNAMED, 7, 0, 0, 0},
        {"DIF channel number", audio_block(1, 0) + 1, 0x04, 1, 0, DV_BLOCK_MISNAMED, 6, 1, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = clean;
        frame[c.at] ^= c.xorv;
        std::memset(&report, 0xCC, sizeof report);
        probed(frame, uint32_t(frame.size()), DV_POLICY_STRUCTURAL, &report);
        const dv_audioblock &b = report.channels[0].blocks[c.s][c.k];
        EXPECT_EQ(b.fault, c.fault);
        EXPECT_EQ(b.place, c.place);
        EXPECT_EQ(b.dseq, c.dseq);
        EXPECT_EQ(b.dbn, c.dbn);
        EXPECT_EQ(b.channel, c.channel);
        uint32_t faulty = 0;
        for (uint32_t s = 0; s < 10; ++s)
            for (const dv_audioblock &x : report.channels[0].blocks[s]) faulty += x.fault != DV_BLOCK_SOUND;
        EXPECT_EQ(faulty, std::string(c.name) == "a video block that says audio" ? 8u : 1u);
    }

    // An audio block missing: the walk ends at its DIF sequence.
    auto missing = clean;
    missing[audio_block(3, 4)] = 0x97;
    std::memset(&report, 0xCC, sizeof report);
    EXPECT_EQ(probed(missing, uint32_t(missing.size()), DV_POLICY_STRUCTURAL, &report).stage, DV_STAGE_BLOCKS);
    EXPECT_EQ(report.channels[0].sequences, 4);
    EXPECT_EQ(report.channels[0].found[3], 8);
    EXPECT_EQ(report.channels[0].blocks[3][8].fault, DV_BLOCK_MISSING);
    EXPECT_EQ(report.channels[0].blocks[3][4].place, dv_audioblockindex(5));

    // TF1 set: its audio, and so its blocks, are not read.
    ChannelPlan off = consumer();
    off.tf1 = 1;
    const auto silent = build_frame({off});
    std::memset(&report, 0xCC, sizeof report);
    probed(silent, uint32_t(silent.size()), DV_POLICY_STRUCTURAL, &report);
    EXPECT_EQ(report.channels[0].sequences, 0);
}

// A report asked for changes nothing of what the probe says.
TEST(WalkReport, ChangesNothingOfTheProbe) {
    for (const auto &f : sample_frames()) {
        SCOPED_TRACE(f.name);
        const uint32_t n = uint32_t(f.bytes.size());
        for (dv_policy policy : {DV_POLICY_STRICT, DV_POLICY_STRUCTURAL}) {
            dv_audioinfo a, b;
            std::memset(&a, 0x5A, sizeof a);
            std::memset(&b, 0x5A, sizeof b);
            a.size = b.size = sizeof a;
            dv_blockreport report;
            const int32_t rc = dv_probeframe(f.bytes.data(), n, &a, policy, nullptr);
            EXPECT_EQ(dv_probeframe(f.bytes.data(), n, &b, policy, nullptr, &report), rc);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        }
    }
}
