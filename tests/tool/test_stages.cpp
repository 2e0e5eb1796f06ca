// The tool's stages on their own: cadence, concealment, the channel list,
// output names, the audio block check.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/extract.h"
#include "core/errors.h"
#include "core/md5.h"
#include "decode/blocks.h"
#include "dvbuilder.h"
#include "sink/naming.h"
#include "timeline/cadence.h"
#include "timeline/conceal.h"

using namespace dvaudio;

TEST(Cadence, MissingFramesTakeTheCountOneCadencePeriodAway) {
    const struct {
        const char *name;
        uint8_t dsf;
        int32_t rate;
        std::vector<int> counts;  // -1: a missing frame
        std::vector<uint32_t> expected;
    } cases[] = {
        {"525/60 48k in the middle", 0, 48000, {1600, 1602, 1602, 1602, 1602, 1600, -1, 1602, 1602, 1602},
         {1600, 1602, 1602, 1602, 1602, 1600, 1602, 1602, 1602, 1602}},
        {"525/60 48k at the start", 0, 48000, {-1, -1, 1602, 1602, 1602, 1600, 1602},
         {1600, 1602, 1602, 1602, 1602, 1600, 1602}},
        {"625/50", 1, 48000, {1920, -1, -1, 1920}, {1920, 1920, 1920, 1920}},
        {"too short to tell: the nominal count", 0, 48000, {-1, -1}, {1602, 1601}},
        {"525/60 32k", 0, 32000, {-1, 1068, 1067, 1068}, {1068, 1068, 1067, 1068}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> got;
        std::vector<bool> silent;
        Cadence cadence(c.dsf, c.rate, 1, [&](const int16_t *, uint32_t count, bool s) {
            got.push_back(count);
            silent.push_back(s);
        });
        const std::vector<int16_t> pcm(2000, 7);
        for (int n : c.counts) n < 0 ? cadence.missing() : cadence.audio(pcm.data(), uint32_t(n));
        cadence.finish();
        EXPECT_EQ(got, c.expected);
        for (size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(silent[i], c.counts[i] < 0) << i;
    }
    EXPECT_EQ(nominal_count(0, 48000, 0) + nominal_count(0, 48000, 1) + nominal_count(0, 48000, 2) +
                  nominal_count(0, 48000, 3) + nominal_count(0, 48000, 4),
              8008u);
}

TEST(Concealer, RunsAreInterpolatedBetweenTheirNeighbours) {
    constexpr int16_t E = -32768;
    const struct {
        const char *name;
        std::vector<int16_t> in;
        std::vector<int16_t> out;
        uint64_t runs;
    } cases[] = {
        {"one sample", {10, E, 30}, {10, 20, 30}, 1},
        {"a run", {0, E, E, E, 40}, {0, 10, 20, 30, 40}, 1},
        {"at the start: held from the right", {E, E, 5, 6}, {5, 5, 5, 6}, 1},
        {"at the end: held from the left", {3, 4, E, E}, {3, 4, 4, 4}, 1},
        {"two runs", {0, E, 2, E, 4}, {0, 1, 2, 3, 4}, 2},
        {"clean", {1, 2, 3}, {1, 2, 3}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t(1), size_t(2), c.in.size()}) {
            std::vector<int16_t> got;
            Concealer k(1, E, 48000, true, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + n); });
            for (size_t i = 0; i < c.in.size(); i += chunk) k.push(c.in.data() + i, std::min(chunk, c.in.size() - i));
            k.finish();
            EXPECT_EQ(got, c.out) << "chunk " << chunk;
            EXPECT_EQ(k.runs()[0], c.runs);
        }
    }
    // Channels are concealed independently; inactive, nothing changes.
    std::vector<int16_t> got;
    Concealer two(2, E, 48000, true, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + 2 * n); });
    const std::vector<int16_t> in{0, 100, E, E, 2, 102};
    two.push(in.data(), 3);
    two.finish();
    EXPECT_EQ(got, (std::vector<int16_t>{0, 100, 1, 101, 2, 102}));
    EXPECT_EQ(two.concealed(), (std::vector<uint64_t>{1, 1}));
    got.clear();
    Concealer off(2, E, 48000, false, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + 2 * n); });
    off.push(in.data(), 3);
    off.finish();
    EXPECT_EQ(got, in);
}

TEST(ChannelList, ParsedInTheOrderGiven) {
    const struct {
        const char *text;
        std::vector<unsigned> channels;  // empty: refused
    } cases[] = {
        {"1", {1}},          {"2,1", {2, 1}},     {"3-4", {3, 4}},   {"4,1-2", {4, 1, 2}},
        {"16", {16}},        {"", {}},            {"0", {}},         {"17", {}},
        {"2-1", {}},         {"1,1", {}},         {"1-2,2", {}},     {"x", {}},
        {"1,", {}},          {"1x", {}},          {"1-2x", {}},      {"-1", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.channels.empty()) EXPECT_THROW(parse_channels(c.text), std::invalid_argument);
        else EXPECT_EQ(parse_channels(c.text), c.channels);
    }
}

TEST(OutputNames, PlannedFromTheCommandLine) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("dvaudio_names_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "exists");
    const std::string d = dir.string();
    const struct {
        std::vector<std::string> inputs;
        std::string output;
        bool flac;
        std::vector<std::string> names;  // empty: refused
    } cases[] = {
        {{"a/t.dv"}, "", false, {"a/t.wav"}},
        {{"a/t.dv"}, "", true, {"a/t.flac"}},
        {{"t.dv"}, "x.WAV", false, {"x.WAV"}},
        {{"t.dv"}, "x.flac", true, {"x.flac"}},
        {{"t.dv"}, "x.wav", true, {}},
        {{"t.dv"}, "x.mp3", false, {}},
        {{"t.dv"}, "noext", false, {"noext.wav"}},
        {{"t.dv", "u.dv"}, d + "/exists", false, {d + "/exists/t.wav", d + "/exists/u.wav"}},
        {{"t.dv", "u.dv"}, d + "/made/", false, {d + "/made/t.wav", d + "/made/u.wav"}},
        {{"t.dv", "u.dv"}, "single.wav", false, {}},
        {{"x/t.dv", "y/t.dv"}, d + "/exists/", false, {}},
        {{"t.dv", "./t.dv"}, "", false, {}},
        {{"-"}, "-", false, {"-"}},
        {{"-"}, "", false, {"stdin.wav"}},
        {{"-"}, d + "/exists/", false, {d + "/exists/stdin.wav"}},
        {{"t.dv", "u.dv"}, "-", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output + " " + c.inputs[0]);
        if (c.names.empty()) {
            EXPECT_THROW(plan_outputs(c.inputs, c.output, c.flac), InputError);
            continue;
        }
        const auto plan = plan_outputs(c.inputs, c.output, c.flac);
        ASSERT_EQ(plan.size(), c.names.size());
        for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].name(), c.names[i]);
    }
    // Planning makes no folder: the first output written into it does.
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_EQ(plan_outputs({"t.dv"}, "x.Wav", false)[0].name(".2"), "x.2.Wav");
    EXPECT_EQ(join_path("od//", "x.wav"), "od/x.wav");
    fs::remove_all(dir);
}

TEST(AudioBlocks, OutOfPlaceOrMisnamedBlocksAreFound) {
    using namespace dvtest;
    const auto clean = build_frame({consumer()});
    BlockDamage damage;
    check_audio_blocks(clean.data(), 1, 0, damage);
    EXPECT_FALSE(damage.any());
    const struct {
        const char *name;
        uint32_t at;   // byte to change
        uint8_t xorv;  // with this
        std::vector<uint32_t> slots;
    } cases[] = {
        {"block number", audio_block(2, 1) + 2, 1 ^ 5, {2 * 9 + 1, 2 * 9 + 5}},
        {"DIF sequence number", audio_block(7, 3) + 1, 0x30, {4 * 9 + 3, 7 * 9 + 3}},
        {"a video block that says audio", 7 * 80 + 0, 0x90 ^ 0x70, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"DIF channel number", audio_block(1, 0) + 1, 0x04, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = clean;
        frame[c.at] ^= c.xorv;
        check_audio_blocks(frame.data(), 1, 0, damage);
        std::vector<uint32_t> got;
        for (uint32_t s = 0; s < 108; ++s)
            if (damage.slots[0].test(s)) got.push_back(s);
        EXPECT_EQ(got, c.slots);
    }
    // Every sample of a slot maps back to it.
    for (uint8_t dsf : {0, 1})
        for (uint32_t n = 0; n < (dsf ? 1944u : 1620u); ++n) {
            const dvtest::Position p = dvtest::position(n, dsf ? 6 : 5);
            ASSERT_EQ(sample_slot(dsf, 1, n), ((dsf ? 6 : 5) + p.sequence) * 9 + p.block);
        }
}

TEST(Md5, DigestsAsMd5sumPrintsThem) {
    // RFC 1321's test suite, whole and fed in pieces.
    EXPECT_EQ(md5_hex(md5("", 0)), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string abc = "abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(md5_hex(md5(abc.data(), abc.size())), "c3fcd3d76192e4007dfb496cca67e13b");
    Md5 m;
    for (char c : abc) m.update(&c, 1);
    EXPECT_EQ(md5_hex(m.finish()), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5_hex(m.finish()), "d41d8cd98f00b204e9800998ecf8427e");  // starts again
}
