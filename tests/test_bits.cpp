/*
 * Pins the lowest layer of the parser: bit fields, block identification, header flags and the
 * formulas that place blocks in a channel. Most expected values are literal numbers, independent
 * of the helpers under test. The geometry checks also tie the formulas to each other, so that the
 * blocks of a sequence leave no gap or overlap.
 */
#include <gtest/gtest.h>

#include "dif/bits.h"
#include "dv_internal.h"

TEST(GetBits, FieldsAndRefusedArguments) {
    struct Case {
        uint8_t byte, a, b, want;
    };
    // The third argument is the top bit, counted 8 down to 1, and the fourth is the width: 0xD8
    // from bit 6, 6 wide, is 011000 = 24. A start above 8, a zero width or a width larger than the
    // start gives 0.
    const Case cases[] = {
        {0xA5, 8, 8, 0xA5}, {0x80, 8, 1, 1},  {0x7F, 8, 1, 0},   {0xFF, 8, 0, 0},
        {0xFF, 9, 1, 0},    {0xFF, 8, 9, 0},  {0xFF, 3, 4, 0},   {0xD8, 6, 6, 24},
        {0xBF, 7, 2, 1},    {0xFF, 0, 0, 0},  {0x0F, 4, 4, 15},  {0x3C, 6, 4, 15},
    };
    for (const Case &c : cases) {
        const uint8_t block[2] = {0, c.byte};
        EXPECT_EQ(dv_getbits(block, 1, c.a, c.b), c.want)
            << "byte " << int(c.byte) << " a " << int(c.a) << " b " << int(c.b);
    }
}

TEST(BlockId, DecodesFieldsAndChannelNumber) {
    const uint8_t block[3] = {0x7F, 0x5C, 0x03};
    dv_blockid id{};
    dv_readblockid(block, &id);
    EXPECT_EQ(id.sct, 3);
    EXPECT_EQ(id.dseq, 5);
    EXPECT_EQ(id.fsc, 1);
    EXPECT_EQ(id.fsp, 1);
    EXPECT_EQ(id.dbn, 3);
    EXPECT_EQ(dv_channelindex(block), 1);
    // The number is fsc, plus 2 when fsp is 0: 0x08 has fsc 1 and fsp 0, giving 3. 0xF7 and 0xF3
    // show that the other bits do not count.
    const struct {
        uint8_t byte1, channel;
    } numbers[] = {{0x08, 3}, {0x04, 0}, {0x00, 2}, {0x0C, 1}, {0xF7, 0}, {0xF3, 2}};
    for (auto n : numbers) {
        const uint8_t b[3] = {0, n.byte1, 0};
        EXPECT_EQ(dv_channelindex(b), n.channel) << int(n.byte1);
    }
}

TEST(HeaderFlags, TopBitOfBytes3To7) {
    uint8_t block[8] = {0, 0, 0, 0xBF, 0xFF, 0x7F, 0x80, 0x00};
    dv_headerflags f{};
    dv_readheaderflags(block, &f);
    EXPECT_EQ(f.dsf, 1);
    EXPECT_EQ(f.tf1, 0);
    EXPECT_EQ(f.tf2, 1);
    EXPECT_EQ(f.tf3, 0);
    block[3] = 0x7F;
    block[5] = 0x80;
    dv_readheaderflags(block, &f);
    EXPECT_EQ(f.dsf, 0);
    EXPECT_EQ(f.tf1, 1);
}

TEST(OddSequence, BitZero) {
    for (uint8_t d = 0; d < 16; ++d) EXPECT_EQ(dv_oddsequence(d), d % 2 == 1) << int(d);
}

TEST(Geometry, SystemsBlocksAndHalves) {
    const struct {
        uint8_t dsf;
        // Half bytes are sequences * 9 audio blocks * 72 payload bytes: 5 * 9 * 72 = 3240. A
        // 16-bit sample takes 2 of them, giving 1620 positions; a pair of 12-bit samples takes 3,
        // giving 1080.
        uint32_t channel, sequences, half, halfbytes, positions16, positions12;
    } systems[] = {{0, 120000, 10, 5, 3240, 1620, 1080}, {1, 144000, 12, 6, 3888, 1944, 1296}};
    for (auto s : systems) {
        EXPECT_EQ(dv_channelsize(s.dsf), s.channel);
        EXPECT_EQ(dv_sequencecount(s.dsf) * DV_SEQUENCEBYTES, s.channel);
        EXPECT_EQ(dv_halfsequences(s.dsf), s.half);
        for (uint32_t q = 0; q < s.sequences; ++q) EXPECT_EQ(dv_sequencehalf(s.dsf, q), q < s.half ? 0 : 1);
        EXPECT_EQ(dv_halfbytes(s.dsf), s.halfbytes);
        EXPECT_EQ(dv_heldpositions(s.dsf, 16), s.positions16);
        EXPECT_EQ(dv_heldpositions(s.dsf, 12), s.positions12);
    }
    EXPECT_EQ(DV_PLANESAMPLES, 1944u);
    // The usual block layout of a DIF sequence: header, subcode, VAUX, then
    // audio blocks 6, 22, ..., 134, each followed by 15 video blocks.
    EXPECT_EQ(DV_HEADERBLOCK, 0u);
    EXPECT_EQ(DV_SUBCODEBLOCK + DV_SUBCODEBLOCKS, DV_VAUXBLOCK);
    EXPECT_EQ(DV_VAUXBLOCK + DV_VAUXBLOCKS, dv_audioblockindex(0));
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
        EXPECT_EQ(dv_audioblockindex(k), 6 + 16 * k);
        EXPECT_EQ(dv_videoblockindex(k, 0), dv_audioblockindex(k) + 1);
        // The last run ends with block 149, so the expected successor is 150, the block count of a
        // 12000-byte sequence.
        EXPECT_EQ(dv_videoblockindex(k, DV_VIDEORUN - 1) + 1, k + 1 < DV_AUDIOBLOCKS ? dv_audioblockindex(k + 1) : 150u);
    }
    EXPECT_EQ(dv_audioblockoffset(3, 4), 3 * 12000u + 70 * 80u);
}
