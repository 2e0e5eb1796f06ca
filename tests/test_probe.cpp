/*
 * Checks what the audio probe reports about DV frames that are built in memory, and which frames
 * it refuses. A test describes each DIF channel with a plan, has the plans joined into one buffer,
 * and compares the result code and record that come back. Some tests damage, shorten or extend the
 * finished buffer so that one particular check in the probe must fail. The size test calls the
 * exported function directly on raw memory, because it must see which bytes of the caller's record
 * were touched. Records are compared as plain 32-bit fields where the whole content matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dvbuilder.h"

using namespace dvtest;

namespace {

std::vector<uint8_t> frame525() { return build_frame({consumer()}); }

// The record as 79 fields.
std::array<int32_t, 79> fields(const dv_audioinfo &info) {
    // The copy takes the record's full size, so the array must cover it: 79 fields of 4 bytes are
    // exactly 316 bytes. A record that grows needs a larger array here, or the copy runs past its
    // end.
    std::array<int32_t, 79> f;
    std::memcpy(f.data(), &info, sizeof info);
    return f;
}

}  // namespace

// The baseline for the other tests: one 525/60 DIF channel with 16-bit stereo. Each half of the
// DIF channel carries one audio channel, so only member 0 of both halves is present, and two
// channels of 2 bytes give a stride of 4.
TEST(Probe, Walkthrough525) {
    int32_t rc;
    const dv_audioinfo info = probe(frame525(), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.size, 316u);
    EXPECT_EQ(info.tag, 4);
    EXPECT_EQ(info.channelcount, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.bitspersample, 16);
    EXPECT_EQ(info.sampleframesize, 4);
    EXPECT_EQ(info.stride, 4);
    EXPECT_EQ(info.audioblocks, 2);
    EXPECT_EQ(info.selectall, 1);
    EXPECT_EQ(info.lockedflag, 0);
    for (int32_t r : info.reserved1) EXPECT_EQ(r, 0);
    for (int32_t r : info.reserved2) EXPECT_EQ(r, 0);
    for (int c = 0; c < 4; ++c)
        for (int h = 0; h < 2; ++h)
            for (int m = 0; m < 2; ++m) {
                const bool on = c == 0 && m == 0;
                EXPECT_EQ(info.present[c][h][m], on ? 1 : 0);
                EXPECT_EQ(info.selected[c][h][m], on ? 1 : 0);
                EXPECT_EQ(info.samplesperframe[c][h][m], on ? 1600 : 0);
            }
}

TEST(Probe, AudioModesAndQuantisation) {
    // The sample count is a minimum for the rate plus the af value. In 525/60 that is 1580 + 20 =
    // 1600 at 48 kHz, 1452 + 37 = 1489 at 44.1 kHz and 1053 + 14 = 1067 at 32 kHz. The stride is 2
    // bytes for every channel present, also for 12-bit audio, so three channels give 6.
    struct Case {
        const char *name;
        uint8_t qu, smp, af, mode0, mode1;
        int32_t count, bits, blocks, stride;
        std::array<int32_t, 4> present;  // DIF channel 0: [0][0], [0][1], [1][0], [1][1]
        int32_t samples;
    };
    // The modes decide which entries are present. A 16-bit half with mode 3 drops out; in 12-bit,
    // mode 5 leaves only the first member of its half and mode 7 leaves neither. The 20-bit row is
    // still probed successfully, with its rate and bit depth, but offers no channel.
    const Case cases[] = {
        {"16-bit stereo", 0, 0, 20, 0, 0, 2, 16, 2, 4, {1, 0, 1, 0}, 1600},
        {"16-bit mode 3 second half", 0, 0, 20, 0, 3, 1, 16, 2, 2, {1, 0, 0, 0}, 1600},
        {"16-bit mode 2 and 1", 0, 0, 20, 2, 1, 2, 16, 2, 4, {1, 0, 1, 0}, 1600},
        {"12-bit modes 0 and 5", 1, 2, 14, 0, 5, 3, 12, 4, 6, {1, 1, 1, 0}, 1067},
        {"12-bit four channels", 1, 2, 27, 0, 0, 4, 12, 4, 8, {1, 1, 1, 1}, 1080},
        {"12-bit mode 7 second half", 1, 2, 0, 6, 7, 2, 12, 4, 4, {1, 1, 0, 0}, 1053},
        {"20-bit", 2, 0, 20, 0, 0, 0, 20, 2, 0, {0, 0, 0, 0}, 0},
        {"44.1 kHz", 0, 1, 37, 0, 0, 2, 16, 2, 4, {1, 0, 1, 0}, 1489},
    };
    for (const Case &c : cases) {
        ChannelPlan plan = consumer();
        SourcePack p;
        p.qu = c.qu, p.smp = c.smp, p.af_size = c.af, p.chn = c.qu == 1 ? 1 : 0;
        // One pack serves both halves: its bytes are taken once per mode, so the halves differ in
        // nothing but the audio mode.
        p.audio_mode = c.mode0;
        plan.source[0] = p.bytes();
        p.audio_mode = c.mode1;
        plan.source[1] = p.bytes();
        int32_t rc;
        const dv_audioinfo info = probe(build_frame({plan}), &rc);
        ASSERT_EQ(rc, DV_OK) << c.name;
        EXPECT_EQ(info.tag, 4) << c.name;
        EXPECT_EQ(info.channelcount, c.count) << c.name;
        EXPECT_EQ(info.bitspersample, c.bits) << c.name;
        EXPECT_EQ(info.audioblocks, c.blocks) << c.name;
        EXPECT_EQ(info.stride, c.stride) << c.name;
        EXPECT_EQ(info.sampleframesize, c.stride) << c.name;
        EXPECT_EQ(info.samplerate, c.smp == 0 ? 48000 : c.smp == 1 ? 44100 : 32000) << c.name;
        EXPECT_EQ(info.selectall, 1) << c.name;
        // Seen as a flat array, entry i of DIF channel 0 is half i / 2, member i % 2; entry 2, for
        // example, is the first member of the second half.
        const int32_t *present = &info.present[0][0][0];
        const int32_t *samples = &info.samplesperframe[0][0][0];
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(present[i], c.present[i]) << c.name << " entry " << i;
            EXPECT_EQ(samples[i], c.present[i] ? c.samples : 0) << c.name << " entry " << i;
        }
        // This compares all sixteen entries, so it also covers DIF channels 1 to 3, which the loop
        // above leaves out.
        EXPECT_EQ(std::memcmp(info.present, info.selected, sizeof info.present), 0) << c.name;
    }
}

TEST(Probe, LayoutsOf625And50And100Mbits) {
    int32_t rc;
    dv_audioinfo info = probe(build_frame({consumer(1)}), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.samplesperframe[0][0][0], 1920);
    EXPECT_EQ(info.channelcount, 2);

    // Two DIF channels with two halves each give four 16-bit channels, hence a stride of 4 * 2 = 8
    // bytes.
    info = probe(build_frame({dv50(0), dv50(1)}), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.channelcount, 4);
    EXPECT_EQ(info.stride, 8);
    EXPECT_EQ(info.audioblocks, 4);
    EXPECT_EQ(info.present[1][1][0], 1);

    info = probe(build_frame({dv100(0, 1), dv100(1, 1), dv100(2, 1), dv100(3, 1)}), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.channelcount, 8);
    EXPECT_EQ(info.stride, 16);
    EXPECT_EQ(info.audioblocks, 8);
    for (int c = 0; c < 4; ++c)
        for (int h = 0; h < 2; ++h) {
            EXPECT_EQ(info.present[c][h][0], 1);
            EXPECT_EQ(info.present[c][h][1], 0);
            EXPECT_EQ(info.samplesperframe[c][h][0], 1920);
        }

    // STYPE 2 in a four-DIF-channel frame: refused.
    probe(build_frame({dv50(0), dv50(1), dv50(2), dv50(3)}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
    // Consumer packs (12-bit) in a two-DIF-channel frame: refused.
    ChannelPlan twelve = camcorder12(0, 14);
    // The copy gets number 1 so that the DIF channels are in valid order; otherwise the frame
    // would be refused for its numbering and the packs would not be what is tested.
    ChannelPlan twelve1 = twelve;
    twelve1.number = 1;
    probe(build_frame({twelve, twelve1}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
}

// A DIF channel with TF1 set counts as having no audio, which is not an error: the probe succeeds.
// If no other DIF channel has audio, the whole record stays zero, tag included; the loop starts at
// field 1 because field 0 is the caller's size.
TEST(Probe, Tf1ChannelsAreNotRead) {
    int32_t rc;
    ChannelPlan off = consumer();
    off.tf1 = 1;
    const std::array<int32_t, 79> cleared = fields(probe(build_frame({off}), &rc));
    EXPECT_EQ(rc, DV_OK);
    for (size_t i = 1; i < cleared.size(); ++i) EXPECT_EQ(cleared[i], 0) << "field " << i;

    // DIF channel 0 off, DIF channel 1 on: only DIF channel 1 is present.
    ChannelPlan off0 = dv50(0);
    off0.tf1 = 1;
    dv_audioinfo info = probe(build_frame({off0, dv50(1)}), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.tag, 4);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channelcount, 2);
    EXPECT_EQ(info.present[0][0][0], 0);
    EXPECT_EQ(info.present[1][0][0], 1);
    EXPECT_EQ(info.present[1][1][0], 1);
}

TEST(Probe, LockedFlagAndAudioBlocksFromThePacks) {
    int32_t rc;
    ChannelPlan c0 = consumer();
    SourcePack p;
    p.lf = 1;
    // The block count follows the pack's STYPE and not the number of DIF channels: this frame has
    // one DIF channel, yet 4 is expected.
    p.stype = 2;
    c0.set_source(p);
    const dv_audioinfo info = probe(build_frame({c0}), &rc);
    ASSERT_EQ(rc, DV_OK);
    EXPECT_EQ(info.lockedflag, 1);
    EXPECT_EQ(info.audioblocks, 4);
}

// DIF channels must be numbered 0, 1, 2 and so on in buffer order. A lone number 1, a swapped pair
// and a repeated 0 are all format errors here, although tests/test_poison.cpp expects extraction
// to read buffers with a repeated number.
TEST(Probe, ChannelOrderAndNumbering) {
    int32_t rc;
    ChannelPlan one = consumer();
    one.number = 1;
    probe(build_frame({one}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
    probe(build_frame({dv50(1), dv50(0)}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
    probe(build_frame({dv50(0), dv50(0)}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
    // A fifth DIF channel start after four (the count rule still sees four).
    auto five = build_frame({dv100(0), dv100(1), dv100(2), dv100(3)});
    five.insert(five.end(), five.begin(), five.begin() + 100);
    probe(five, &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
}

TEST(Probe, BufferSizes) {
    int32_t rc;
    auto f = frame525();
    const std::vector<uint8_t> shortf(f.begin(), f.end() - 1);
    const std::array<int32_t, 79> cleared = fields(probe(shortf, &rc));
    EXPECT_EQ(rc, DV_ERR_SIZE);
    for (size_t i = 1; i < cleared.size(); ++i) EXPECT_EQ(cleared[i], 0);

    // 625/50 DIF channel in exactly 120000 bytes.
    auto pal = build_frame({consumer(1)});
    // 120000 bytes hold the ten DIF sequences of 525/60, but 625/50 has twelve of 12000 bytes and
    // needs 144000. The required size therefore depends on the system the data declares.
    probe(std::vector<uint8_t>(pal.begin(), pal.begin() + 120000), &rc);
    EXPECT_EQ(rc, DV_ERR_SIZE);

    // One DIF channel plus 3 bytes: too short for a further header.
    auto plus3 = f;
    plus3.insert(plus3.end(), {0x1F, 0x07, 0x00});
    probe(plus3, &rc);
    EXPECT_EQ(rc, DV_ERR_SIZE);

    // Plus 100 bytes: DIF channel 1 declared -> size; otherwise -> format.
    auto plus100 = f;
    // The appended bytes begin like DIF channel 0, so the numbering is refused first. Once they
    // declare DIF channel 1 the numbering is right, and the missing remainder is reported as a
    // size error instead.
    plus100.insert(plus100.end(), f.begin(), f.begin() + 100);
    probe(plus100, &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
    plus100[120001] = 0x0F;  // FSC 1, FSP 1: DIF channel 1
    probe(plus100, &rc);
    EXPECT_EQ(rc, DV_ERR_SIZE);

    // Three DIF channels: refused by the count rule.
    probe(build_frame({dv50(0), dv50(1), dv50(2)}), &rc);
    EXPECT_EQ(rc, DV_ERR_FORMAT);
}

TEST(Probe, BlockErrors) {
    auto f = frame525();
    // The top three bits of a block's first byte give its type: 0x97 >> 5 is 4, a video block,
    // where audio is 3. DIF sequence 7 is left with eight audio blocks instead of nine, and the
    // record must come back cleared.
    f[audio_block(7, 2)] = 0x97;
    int32_t rc;
    const dv_audioinfo info = probe(f, &rc);
    EXPECT_EQ(rc, DV_ERR_BLOCKS);
    EXPECT_EQ(info.tag, 0);
    EXPECT_EQ(info.channelcount, 0);
}

TEST(Probe, SizeGating) {
    const auto f = frame525();
    int32_t rc;
    const dv_audioinfo full = probe(f, &rc);
    ASSERT_EQ(rc, DV_OK);
    const std::array<int32_t, 79> want = fields(full);
    // The sizes sit on both sides of field boundaries. A field is written only if it fits
    // completely: the one at offset 44 needs size 48, so 47 leaves it untouched. Size 0 still
    // succeeds, and 1000 must not lead to writes beyond byte 315.
    for (uint32_t size : {0u, 1u, 7u, 8u, 28u, 47u, 48u, 251u, 252u, 255u, 256u, 315u, 316u, 1000u}) {
        // A buffer beyond the record catches writes at byte 316 and later.
        std::vector<uint8_t> mem(400, 0xAB);
        std::memcpy(mem.data(), &size, 4);
        auto *info = reinterpret_cast<dv_audioinfo *>(mem.data());
        EXPECT_EQ(dv_getaudioinfo(f.data(), uint32_t(f.size()), info), DV_OK);
        uint32_t sizeafter;
        std::memcpy(&sizeafter, mem.data(), 4);
        EXPECT_EQ(sizeafter, size);
        for (uint32_t off = 4; off < 400; off += 4) {
            int32_t got;
            std::memcpy(&got, mem.data() + off, 4);
            const bool written = off < 316 && size >= off + 4;
            int32_t expect = 0xABABABAB;
            // The four fields in bytes 28 to 43 must be written as zero, not skipped, once the
            // size reaches them.
            if (written) expect = off >= 28 && off < 44 ? 0 : want[off / 4];
            EXPECT_EQ(got, expect) << "size " << size << " offset " << off;
        }
    }
    // A failing probe clears as far as size reaches, and no further.
    std::vector<uint8_t> mem(400, 0xAB);
    const uint32_t size = 48;
    std::memcpy(mem.data(), &size, 4);
    EXPECT_EQ(dv_getaudioinfo(f.data(), 100, reinterpret_cast<dv_audioinfo *>(mem.data())),
              DV_ERR_SIZE);
    for (uint32_t i = 4; i < 48; ++i) EXPECT_EQ(mem[i], 0) << i;
    for (uint32_t i = 48; i < 400; ++i) EXPECT_EQ(mem[i], 0xAB) << i;
}

// The 12-bit frame in between has a different format, so anything the probe kept from it would
// show up in the second reading of the first frame.
TEST(Probe, ResultDoesNotDependOnEarlierCalls) {
    int32_t rc1, rc2, rc3;
    const auto a = frame525();
    ChannelPlan twelve = camcorder12(0, 14);
    const auto b = build_frame({twelve});
    const auto first = fields(probe(a, &rc1));
    probe(b, &rc2);
    const auto again = fields(probe(a, &rc3));
    EXPECT_EQ(first, again);
}
