// Streams written by an independent DV encoder (see data/make_interop.sh),
// checked against the PCM that the same program decodes from them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "zr_demux_dv.h"

namespace {

std::vector<uint8_t> read_file(const std::string &name) {
    std::ifstream in(std::string(DV_TESTDATA) + "/" + name, std::ios::binary);
    // This check does not stop the test: an unreadable file yields an empty vector, which the
    // callers' own size assertions then reject.
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
    const char *name;
    uint32_t framebytes;
    int32_t rate;
    uint32_t frames;
};

}  // namespace

class Interop : public ::testing::TestWithParam<Fixture> {};

TEST_P(Interop, ProbeThenExtractGivesTheEncodersPcm) {
    const Fixture f = GetParam();
    const auto dv = read_file(std::string(f.name) + ".dv");
    const auto pcm = read_file(std::string(f.name) + ".pcm");
    // The exact size is asserted first because the loop computes frame pointers from these numbers
    // without further bounds checks.
    ASSERT_EQ(dv.size(), size_t(f.framebytes) * f.frames);
    std::vector<uint8_t> got;
    std::vector<int32_t> counts;
    for (uint32_t i = 0; i < f.frames; ++i) {
        const uint8_t *frame = dv.data() + size_t(i) * f.framebytes;
        dv_audioinfo info;
        // The rest of the record is uninitialised, but size has to be set before the probe, which
        // reads it to learn how far it may write.
        info.size = sizeof info;
        ASSERT_EQ(dv_getaudioinfo(frame, f.framebytes, &info), DV_OK) << f.name << " frame " << i;
        EXPECT_EQ(info.channelcount, 2);
        EXPECT_EQ(info.samplerate, f.rate);
        EXPECT_EQ(info.bitspersample, 16);
        EXPECT_EQ(info.samplesperframe[0][0][0], info.samplesperframe[0][1][0]);
        // Sized from the first half's count, which the check above expects to equal the second's.
        // Appending whole buffers matches the reference only if the stride is packed, 4 bytes for
        // two 16-bit channels.
        std::vector<uint8_t> out(size_t(info.samplesperframe[0][0][0]) * info.stride);
        uint32_t count = 0;
        ASSERT_EQ(dv_demuxaudio(frame, f.framebytes, out.data(), &count, &info), DV_OK);
        ASSERT_EQ(count, uint32_t(info.samplesperframe[0][0][0]));
        counts.push_back(int32_t(count));
        got.insert(got.end(), out.begin(), out.end());
    }
    ASSERT_EQ(got.size(), pcm.size()) << f.name;
    for (size_t i = 0; i < pcm.size(); i += 2) {
        // Both streams hold little-endian 16-bit samples with two channels interleaved, so byte 6
        // belongs to sample frame 1, channel 1.
        const int16_t a = int16_t(got[i] | got[i + 1] << 8), b = int16_t(pcm[i] | pcm[i + 1] << 8);
        ASSERT_EQ(a, b) << f.name << " sample frame " << i / 4 << " channel " << (i / 2) % 2;
    }
    if (std::string(f.name) == "ntsc_48k") {  // the 525/60 cadence
        // The five counts add up to 8008, exactly five frames' worth of 48 kHz audio at 30000/1001
        // frames per second.
        EXPECT_EQ(counts, (std::vector<int32_t>{1600, 1602, 1602, 1602, 1602}));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Interop,
                         ::testing::Values(Fixture{"ntsc_48k", 120000, 48000, 5},
                                           Fixture{"pal_48k", 144000, 48000, 2},
                                           Fixture{"pal_44k", 144000, 44100, 2},
                                           Fixture{"pal_32k", 144000, 32000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// That encoder's 50 Mbit/s streams carry LF 1, PA 0, TC 0 and ISR 1, which
// the 25/50 Mbit/s rules refuse; two DIF channels admit no other layout.
TEST(InteropRefusal, FiftyMbitStreamOfThatEncoderIsRefused) {
    const auto dv = read_file("dv50_ntsc.dv");
    ASSERT_EQ(dv.size(), 240000u);
    dv_audioinfo info;
    info.size = sizeof info;
    // The whole buffer is two DIF channels of 120000 bytes, which rules out consumer, the one
    // layout whose rules this stream would meet.
    EXPECT_EQ(dv_getaudioinfo(dv.data(), uint32_t(dv.size()), &info), DV_ERR_FORMAT);
    EXPECT_EQ(info.tag, 0);
    // Each DIF channel on its own passes as consumer DV.
    EXPECT_EQ(dv_getaudioinfo(dv.data(), 120000, &info), DV_OK);
    EXPECT_EQ(info.channelcount, 2);
}
