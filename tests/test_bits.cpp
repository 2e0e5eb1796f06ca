#include <gtest/gtest.h>

#include "dif/bits.h"

TEST(GetBits, FieldsAndRefusedArguments) {
    struct Case {
        uint8_t byte, a, b, want;
    };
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
    EXPECT_EQ(dv_readblockid(block, &id), 0);
    EXPECT_EQ(id.sct, 3);
    EXPECT_EQ(id.dseq, 5);
    EXPECT_EQ(id.fsc, 1);
    EXPECT_EQ(id.fsp, 1);
    EXPECT_EQ(id.dbn, 3);
    EXPECT_EQ(dv_channelindex(block), 1);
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
    EXPECT_EQ(dv_readheaderflags(block, &f), 0);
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
