// The output writer's paths agree byte for byte: the one the build selects,
// each vector path this build and processor run (on x86: SSE2, SSSE3, AVX2
// for packed 16-bit pairs), from the payload and straight from the frame,
// the portable one that other hosts run, and the sample planes interleaved,
// over every frame of the fixture set and built frames, for selections,
// strides and sample counts that take each path and the edges between them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dif/bits.h"
#include "dif/collect.h"
#include "extract/deshuffle.h"
#include "extract/interleave.h"
#include "extract/output.h"
#include "frames.h"

using namespace dvtest;

namespace {

// The DIF channels of a buffer read once each, as an extraction leaves them.
struct Read {
    std::unique_ptr<dv_parsecontext> ctx = std::make_unique<dv_parsecontext>();
    dv_channelaudio audio[DV_MAXCHANNELS] = {};
    uint32_t samplecount = 0;  // of the DIF channel read last
};

// Collects every DIF channel with audio; false when a DIF channel number
// repeats or a collection fails. framerows: as an extraction collects,
// leaving the rows of usual DIF sequences in the frame.
bool read_channels(const std::vector<uint8_t> &frame, Read *r, bool framerows = false) {
    dv_clearcontext(r->ctx.get());
    for (dv_channelstate &st : r->ctx->channels) st.framerows = framerows;
    for (size_t at = 0; at + DV_HEADERBYTES <= frame.size();) {
        const uint8_t *first = frame.data() + at;
        const uint8_t c = dv_channelindex(first);
        dv_channelstate *st = &r->ctx->channels[c];
        dv_readheaderflags(first, &st->header);
        const uint32_t size = dv_channelsize(st->header.dsf);
        if (size > frame.size() - at || r->audio[c].extracted) return false;
        if (!st->header.tf1) {
            if (dv_collectaudio(first, st->header.dsf, st) != DV_OK) return false;
            const dv_aauxsource &src = st->aaux[0].source;
            const int32_t rate = dv_samplerate(uint8_t(src.smp)), bits = dv_quantbits(src.qu);
            if (rate == 0 || (bits == 12 && rate != 32000)) return false;
            r->audio[c] = {1, 0, st->header.dsf, uint8_t(bits), dv_filledpositions(st->header.dsf, rate, uint8_t(bits))};
            r->samplecount = dv_samplesperframe(st->header.dsf, src.smp, src.af_size);
        }
        at += size;
    }
    return r->samplecount > 0;
}

struct Selection {
    std::string name;
    std::vector<int> entries;  // [DIF channel][half][member] as 4c + 2h + m
    int32_t stride;
};

// Selections over the DIF channels read: their pairs packed (the vector
// path for one, two or four of them), the same with room to spare, single
// DIF channels, single sub-channels, 12-bit pairs, and value 2 entries.
std::vector<Selection> selections(const Read &r) {
    std::vector<int> read;
    for (int c = 0; c < 4; ++c)
        if (r.audio[c].extracted) read.push_back(c);
    std::vector<Selection> out;
    auto pairs = [](const std::vector<int> &channels) {
        std::vector<int> e;
        for (int c : channels) e.insert(e.end(), {4 * c, 4 * c + 2});
        return e;
    };
    const auto all = pairs(read);
    out.push_back({"all pairs packed", all, int32_t(2 * all.size())});
    if (2 * all.size() + 2 <= 16) out.push_back({"all pairs, stride to spare", all, int32_t(2 * all.size() + 2)});
    for (size_t n = 1; n < read.size(); ++n) {
        const std::vector<int> some(read.begin(), read.begin() + long(n));
        out.push_back({"pairs of the first " + std::to_string(n), pairs(some), int32_t(4 * n)});
    }
    for (int c : read) {
        out.push_back({"pair of DIF channel " + std::to_string(c), {4 * c, 4 * c + 2}, 4});
        out.push_back({"first half of DIF channel " + std::to_string(c), {4 * c}, 2});
        out.push_back({"second half of DIF channel " + std::to_string(c), {4 * c + 2}, 6});
        out.push_back({"all four of DIF channel " + std::to_string(c), {4 * c, 4 * c + 1, 4 * c + 2, 4 * c + 3}, 8});
        out.push_back({"members 1 of DIF channel " + std::to_string(c), {4 * c + 1, 4 * c + 3}, 4});
    }
    out.push_back({"a DIF channel not read beside the first", {read[0] * 4, read[0] * 4 + 2, 13, 15}, 8});
    out.push_back({"entry value 2 inside a pair", {read[0] * 4, -(read[0] * 4 + 1), read[0] * 4 + 2}, 4});
    return out;
}

std::vector<uint32_t> samplecounts(const Read &r) {
    return {r.samplecount, 1, 3, 4, 5, 44, 45, 46, 1079, 1080, 1081, 1489, 1600, 1619, 1620, 1621, 1943, 1944};
}

}  // namespace

const struct {
    dv_outputpath path;
    const char *name;
} paths[] = {{DV_OUTPUT_SSE2, "SSE2"}, {DV_OUTPUT_SSSE3, "SSSE3"}, {DV_OUTPUT_AVX2, "AVX2"}};

TEST(Output, VectorPortableAndPlanesPathsAgree) {
    for (const auto &p : paths)
        if (!dv_outputpathruns(p.path)) std::printf("the %s path does not run here: not compared\n", p.name);
    uint32_t compared = 0, fromframe = 0, declined = 0;
    for (const NamedFrame &f : sample_frames()) {
        Read r, fr;  // fr: as an extraction collects, the rows of usual DIF sequences left in the frame
        if (!read_channels(f.bytes, &r)) continue;
        ASSERT_TRUE(read_channels(f.bytes, &fr, true)) << f.name;
        // The planes of every DIF channel read, for the interleaving path.
        auto planes = std::make_unique<dv_parsecontext>(*r.ctx);
        for (int c = 0; c < 4; ++c)
            if (r.audio[c].extracted)
                dv_deshufflepositions(r.audio[c].dsf, r.audio[c].positions, r.audio[c].bits,
                                      planes->channels[c].payload, planes->channels[c].planes);
        for (const Selection &s : selections(r)) {
            int32_t selected[16] = {};
            for (int e : s.entries) selected[e < 0 ? -e : e] = e < 0 ? 2 : 1;
            for (uint32_t count : samplecounts(r)) {
                SCOPED_TRACE(f.name + ", " + s.name + ", " + std::to_string(count) + " sample frames");
                const size_t bytes = size_t(count) * size_t(s.stride) + 64;
                std::vector<uint8_t> vec(bytes, 0x5C), portable(bytes, 0x5C), interleaved(bytes, 0x5C);
                dv_writeoutput(r.ctx->channels, r.audio, vec.data(), count, s.stride, selected);
                dv_writeoutputportable(r.ctx->channels, r.audio, portable.data(), count, s.stride, selected);
                dv_interleave(planes->channels, interleaved.data(), count, s.stride, selected);
                ASSERT_EQ(vec, portable);
                ASSERT_EQ(portable, interleaved);
                for (const auto &p : paths) {
                    if (!dv_outputpathruns(p.path)) continue;
                    SCOPED_TRACE(std::string("the ") + p.name + " path");
                    std::vector<uint8_t> through(bytes, 0x5C);
                    dv_writeoutputthrough(p.path, r.ctx->channels, r.audio, through.data(), count, s.stride, selected);
                    ASSERT_EQ(through, portable);
                    // Straight from the frame: the same, or nothing where the
                    // path does not take the selection from there.
                    std::vector<uint8_t> fromrows(bytes, 0x5C);
                    if (dv_writeframeoutputthrough(p.path, fr.ctx->channels, fr.audio, fromrows.data(), count,
                                                   s.stride, selected)) {
                        ASSERT_EQ(fromrows, portable);
                        ++fromframe;
                    } else {
                        ASSERT_EQ(fromrows, std::vector<uint8_t>(bytes, 0x5C));
                        ++declined;
                    }
                }
                ++compared;
            }
        }
        // The rows left in the frame, copied out, are what the copying
        // collection stores.
        for (int c = 0; c < 4; ++c) {
            dv_channelstate &st = fr.ctx->channels[c];
            if (!fr.audio[c].extracted) continue;
            dv_payloadfromframe(&st);
            EXPECT_EQ(dv_framepayload(&st, st.header.dsf), nullptr);
            const size_t rows = dv_sequencecount(st.header.dsf) * sizeof st.payload[0];
            EXPECT_EQ(std::memcmp(st.payload, r.ctx->channels[c].payload, rows), 0) << f.name << ", DIF channel " << c;
        }
    }
    EXPECT_GT(compared, 1000u);
    if (dv_outputpathruns(DV_OUTPUT_SSE2)) {
        EXPECT_GT(fromframe, 100u);
        EXPECT_GT(declined, 100u);
    }
}

// The 12-bit writer expands every code as the portable writer does: a DIF
// channel whose groups run through all 4096 codes (A and B of group q being
// codes 2q and 2q + 1), all four sub-channels packed, in both systems, over
// sample counts up to, past and short of the positions filled.
TEST(Output, TwelveBitWriterExpandsEveryCode) {
    uint32_t compared = 0;
    for (uint8_t dsf : {uint8_t(0), uint8_t(1)}) {
        auto ctx = std::make_unique<dv_parsecontext>();
        dv_clearcontext(ctx.get());
        dv_channelstate &st = ctx->channels[0];
        st.header.dsf = dsf;
        uint8_t *flat = &st.payload[0][0][0];
        for (uint32_t q = 0; q < sizeof st.payload / 3; ++q) {
            const uint32_t a = 2 * q % 4096, b = (2 * q + 1) % 4096;
            flat[3 * q] = uint8_t(a >> 4);
            flat[3 * q + 1] = uint8_t(b >> 4);
            flat[3 * q + 2] = uint8_t((a & 0xF) << 4 | (b & 0xF));
        }
        const uint32_t held = dv_heldpositions(dsf, 12);
        const int32_t selected[16] = {1, 1, 1, 1};
        for (uint32_t positions : {held, held - 27}) {
            dv_channelaudio audio[DV_MAXCHANNELS] = {};
            audio[0] = {1, 0, dsf, 12, positions};
            for (uint32_t count : {held, held - 1, positions, 1u, 5u, 45u, 46u, 361u}) {
                SCOPED_TRACE("dsf " + std::to_string(dsf) + ", " + std::to_string(positions) + " positions, " +
                             std::to_string(count) + " sample frames");
                const size_t bytes = size_t(count) * 8 + 64;
                std::vector<uint8_t> portable(bytes, 0x5C);
                dv_writeoutputportable(ctx->channels, audio, portable.data(), count, 8, selected);
                for (const auto &p : paths) {
                    if (!dv_outputpathruns(p.path)) continue;
                    SCOPED_TRACE(std::string("the ") + p.name + " path");
                    std::vector<uint8_t> through(bytes, 0x5C);
                    dv_writeoutputthrough(p.path, ctx->channels, audio, through.data(), count, 8, selected);
                    ASSERT_EQ(through, portable);
                    ++compared;
                }
            }
        }
    }
    if (compared == 0) std::printf("no vector path runs here: nothing compared\n");
}
