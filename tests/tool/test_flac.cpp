// FLAC files encoded on several threads, read back frame by frame through
// libFLAC and by the flac tool: every frame in its place (numbers in order,
// one block size but for the last frame), STREAMINFO true to the frames and
// the samples, the WAV given back byte for byte, at every compression
// level, for short inputs and inputs of an exact number of chunks.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dvbuilder.h"
#include "sink/audio_file.h"
#include "sink/flac_frames.h"
#include "sink/outputs.h"
#include "temp_folder.h"
#include "tool_helpers.h"

using namespace dvaudio;
using dvtest::have;
using dvtest::quote;
using dvtest::slurp;
namespace fs = std::filesystem;

namespace {

// What libFLAC reads in a file: STREAMINFO, each frame's first sample, block size
// and length in bytes, and the samples.
struct Decoded {
    FLAC__StreamMetadata_StreamInfo info{};
    std::vector<uint64_t> numbers;
    std::vector<uint32_t> blocksizes, bytes;
    std::vector<int16_t> samples;
    bool ok = false;
};

Decoded decode(const fs::path &file) {
    Decoded d;
    FLAC__StreamDecoder *decoder = FLAC__stream_decoder_new();
    auto on_write = [](const FLAC__StreamDecoder *, const FLAC__Frame *frame, const FLAC__int32 *const channel[],
                       void *self) {
        auto &out = *static_cast<Decoded *>(self);
        out.numbers.push_back(frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                  ? frame->header.number.sample_number
                                  : frame->header.number.frame_number * frame->header.blocksize);
        out.blocksizes.push_back(frame->header.blocksize);
        for (uint32_t i = 0; i < frame->header.blocksize; ++i)
            for (uint32_t c = 0; c < frame->header.channels; ++c) out.samples.push_back(int16_t(channel[c][i]));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto on_metadata = [](const FLAC__StreamDecoder *, const FLAC__StreamMetadata *m, void *self) {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) static_cast<Decoded *>(self)->info = m->data.stream_info;
    };
    auto on_error = [](const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *self) {
        static_cast<Decoded *>(self)->ok = false;
    };
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    if (FLAC__stream_decoder_init_file(decoder, file.c_str(), on_write, on_metadata, on_error, &d) ==
            FLAC__STREAM_DECODER_INIT_STATUS_OK &&
        FLAC__stream_decoder_process_until_end_of_metadata(decoder)) {
        d.ok = true;
        uint64_t at = 0;
        FLAC__stream_decoder_get_decode_position(decoder, &at);
        while (d.ok && FLAC__stream_decoder_get_state(decoder) != FLAC__STREAM_DECODER_END_OF_STREAM) {
            const size_t frames = d.numbers.size();
            if (!FLAC__stream_decoder_process_single(decoder)) d.ok = false;
            uint64_t next = 0;
            FLAC__stream_decoder_get_decode_position(decoder, &next);
            if (d.numbers.size() > frames) d.bytes.push_back(uint32_t(next - at));
            at = next;
        }
        // The MD5 of the samples against STREAMINFO's.
        if (!FLAC__stream_decoder_finish(decoder)) d.ok = false;
    }
    FLAC__stream_decoder_delete(decoder);
    return d;
}

// The block size libFLAC chooses for a level (when the encoder starts).
unsigned blocksize_of(unsigned level) {
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_compression_level(e, level);
    auto on_write = [](const FLAC__StreamEncoder *, const FLAC__byte[], size_t, uint32_t, uint32_t, void *) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    FLAC__stream_encoder_init_stream(e, on_write, nullptr, nullptr, nullptr, nullptr);
    const unsigned b = FLAC__stream_encoder_get_blocksize(e);
    FLAC__stream_encoder_delete(e);
    return b;
}

// Noise under a changing envelope, so that frames differ in size.
std::vector<int16_t> samples(size_t frames, unsigned channels) {
    std::vector<int16_t> s(frames * channels);
    uint32_t x = 12345;
    for (size_t i = 0; i < s.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const int amplitude = 1 << (4 + (i / channels / 3000) % 11);
        s[i] = int16_t(int32_t(x >> 16) % amplitude - amplitude / 2);
    }
    return s;
}

void write(const fs::path &p, Container kind, unsigned channels, unsigned level, const std::vector<int16_t> &s) {
    AudioFormat format;
    format.container = kind;
    format.channels = channels;
    format.flac_level = level;
    format.comments = {{"TITLE", "chunks"}};
    OutputSet set(false);
    AudioFile &f = set.open(p.string(), format, {});
    // In pieces of odd sizes, as the pipeline hands them on.
    for (size_t at = 0, n = 1; at < s.size() / channels; at += n, n = n * 3 % 7919 + 1)
        f.write(s.data() + at * channels, std::min(n, s.size() / channels - at));
    f.finish();
    set.commit();
}

int run(const std::string &cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Whether the flac tool gives back `wav` from `flac`, byte for byte.
bool restores(const fs::path &flac, const fs::path &wav, const fs::path &back) {
    return run("flac -s -f -d --keep-foreign-metadata " + quote(flac.string()) + " -o " + quote(back.string()) +
               " 2>/dev/null") == 0 &&
           slurp(back) == slurp(wav);
}

struct Case {
    unsigned channels, level;
    long chunks;  // whole chunks of the level's size
    long extra;   // sample frames more (or fewer)
};

class FlacChunks : public ::testing::TestWithParam<Case> {};

TEST_P(FlacChunks, EveryFrameInPlaceAndTheWavGivenBack) {
    const Case c = GetParam();
    const unsigned blocksize = blocksize_of(c.level);
    const size_t frames = size_t(c.chunks * long(flac_chunk_frames(blocksize)) + c.extra);
    const std::vector<int16_t> s = samples(frames, c.channels);
    dvtest::TempFolder dir("dvaudio_flac");
    write(dir / "a.wav", Container::wav, c.channels, c.level, s);
    write(dir / "a.flac", Container::flac, c.channels, c.level, s);

    const Decoded d = decode(dir / "a.flac");
    ASSERT_TRUE(d.ok) << "libFLAC cannot decode the file, or its MD5 differs";
    EXPECT_TRUE(d.samples == s);
    EXPECT_EQ(d.info.total_samples, frames);
    EXPECT_EQ(d.info.channels, c.channels);
    EXPECT_EQ(d.info.min_blocksize, blocksize);
    EXPECT_EQ(d.info.max_blocksize, blocksize);
    ASSERT_EQ(d.numbers.size(), (frames + blocksize - 1) / blocksize);
    for (size_t i = 0; i < d.numbers.size(); ++i) {
        EXPECT_EQ(d.numbers[i], i * blocksize);
        if (i + 1 < d.numbers.size()) {
            EXPECT_EQ(d.blocksizes[i], blocksize) << "frame " << i;
        }
    }
    if (!d.bytes.empty()) {
        EXPECT_EQ(d.info.min_framesize, *std::min_element(d.bytes.begin(), d.bytes.end()));
        EXPECT_EQ(d.info.max_framesize, *std::max_element(d.bytes.begin(), d.bytes.end()));
    }
    if (!have("flac")) GTEST_FAIL() << "the flac tool is needed";
    EXPECT_EQ(run("flac -s -t " + quote((dir / "a.flac").string()) + " 2>/dev/null"), 0);
    // (No samples: the flac tool reads STREAMINFO's 0 as "not known" and
    // sizes the WAV it writes by itself.)
    if (frames > 0) {
        EXPECT_TRUE(restores(dir / "a.flac", dir / "a.wav", dir / "b.wav")) << "not byte-identical";
    }
}

INSTANTIATE_TEST_SUITE_P(Flac, FlacChunks,
                         ::testing::Values(Case{1, 5, 0, 1000},   // fewer samples than one frame
                                           Case{2, 5, 0, 0},      // no samples
                                           Case{2, 5, 1, 0},      // exactly one chunk
                                           Case{2, 5, 3, 0},      // an exact multiple
                                           Case{4, 5, 2, 777},    // a short last chunk
                                           Case{2, 0, 2, 1},      // level 0: frames of 1152
                                           Case{1, 8, 1, -1},     // one short of a chunk
                                           Case{4, 8, 3, 4096}));

// A renumbered frame is the same frame under another number: header CRC-8
// and frame CRC-16 as libFLAC computes them for that number.
TEST(FlacFrames, RenumberingGivesTheFrameLibflacWrites) {
    // A stream of 300 tiny frames (numbers of one and two UTF-8 bytes).
    std::vector<std::vector<uint8_t>> frames;
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 1);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, 48000);
    FLAC__stream_encoder_set_blocksize(e, 16);
    auto on_write = [](const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                       uint32_t, void *self) {
        if (samples) static_cast<std::vector<std::vector<uint8_t>> *>(self)->emplace_back(buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    ASSERT_EQ(FLAC__stream_encoder_init_stream(e, on_write, nullptr, nullptr, nullptr, &frames),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    std::vector<FLAC__int32> silence(16 * 300, 0);
    ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(e, silence.data(), 16 * 300));
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
    ASSERT_EQ(frames.size(), 300u);
    for (uint32_t to : {0u, 5u, 127u, 128u, 299u}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(renumber_flac_frame(frames[0].data(), frames[0].size(), to, out));
        EXPECT_TRUE(out == frames[to]) << "frame " << to;
    }
    // A number of six bytes, and back.
    std::vector<uint8_t> big, back;
    ASSERT_TRUE(renumber_flac_frame(frames[0].data(), frames[0].size(), 0x7FFFFFFF, big));
    EXPECT_EQ(big.size(), frames[0].size() + 5);
    ASSERT_TRUE(renumber_flac_frame(big.data(), big.size(), 299, back));
    EXPECT_TRUE(back == frames[299]);
    std::vector<uint8_t> bad = frames[0];
    bad[2] ^= 0x10;  // the header's CRC-8 no longer holds
    EXPECT_FALSE(renumber_flac_frame(bad.data(), bad.size(), 1, big));
}

// ---------------------------------------------------------------- through the tool

// 12-bit 32 kHz four-channel DV (the tool's samples are 16-bit): more than
// one chunk.
void write_12bit_stream(const fs::path &p, uint32_t frames) {
    std::ofstream out(p, std::ios::binary);
    for (uint32_t f = 0; f < frames; ++f) {
        dvtest::ChannelPlan c = dvtest::camcorder12();
        c.code12 = [=](int h, int m, uint32_t n) {
            const uint32_t v = ((f * 1100 + n) * 2654435761u ^ uint32_t(h * 2 + m)) >> 20;
            return uint16_t(v == 0x800 ? 0x801 : v);  // not the error code
        };
        const std::vector<uint8_t> frame = dvtest::build_frame({c});
        out.write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
    }
}

TEST(FlacTool, TwelveBitPairsAndLevelsGiveBackTheWav) {
    if (!have("flac")) GTEST_FAIL() << "the flac tool is needed";
    dvtest::TempFolder dir("dvaudio_flac");
    write_12bit_stream(dir / "in.dv", 130);
    const std::string run_in = "cd " + quote(dir.path().string()) + " && '" DVAUDIO "' extract -q in.dv ";
    ASSERT_EQ(run(run_in + "-o a.wav"), 0);
    ASSERT_EQ(run(run_in + "--pairs -o p.wav"), 0);
    uintmax_t smallest = UINTMAX_MAX, largest = 0;
    for (const char *level : {"0", "5", "8"}) {
        ASSERT_EQ(run(run_in + "-f --flac-level " + level + " -o a.flac"), 0);
        EXPECT_TRUE(restores(dir / "a.flac", dir / "a.wav", dir / "b.wav")) << "level " << level;
        EXPECT_EQ(run("flac -s -t " + quote((dir / "a.flac").string()) + " 2>/dev/null"), 0) << "level " << level;
        const uintmax_t size = fs::file_size(dir / "a.flac");
        smallest = std::min(smallest, size), largest = std::max(largest, size);
    }
    EXPECT_LT(smallest, largest) << "the levels make no difference";
    // Two files encoded at once.
    ASSERT_EQ(run(run_in + "--pairs -o p.flac"), 0);
    for (const char *pair : {"pair1", "pair2"})
        EXPECT_TRUE(restores(dir / ("p." + std::string(pair) + ".flac"), dir / ("p." + std::string(pair) + ".wav"),
                             dir / "b.wav"))
            << pair;
    // Levels beyond the flac tool's are refused.
    EXPECT_EQ(run(run_in + "--flac-level 9 -o x.flac 2>/dev/null"), 2);
    EXPECT_FALSE(fs::exists(dir / "x.flac"));
}

}  // namespace
