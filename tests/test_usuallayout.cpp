// The collection confirms the usual audio block positions in one pass and
// searches only when they do not hold, and takes the nine blocks whole when
// their IDs are the usual ones; all must give exactly what the plain search
// gives. Every block of a DIF sequence in the usual layout takes every value
// of byte 0 in turn (section types 0..7 with any low bits), every audio block
// every value of its ID bytes 1 and 2 (dseq, FSC, FSP; dbn), and the
// collected state must equal that of a search handling block by block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dif/collect.h"
#include "dvbuilder.h"

using namespace dvtest;

namespace {

// The plain search: every block from the first, the first nine with section
// type 3 handled in order.
uint8_t searched(const uint8_t *sequence, dv_channelstate *state, uint8_t half) {
    uint8_t handled = 0;
    for (uint32_t at = dv_findaudioblock(sequence, 0, DV_SEQUENCEBYTES); at < DV_SEQUENCEBYTES;
         at = dv_findaudioblock(sequence, at + DV_BLOCKBYTES, DV_SEQUENCEBYTES)) {
        dv_readaudioblock(sequence + at, state, half);
        if (++handled == DV_AUDIOBLOCKS) break;
    }
    return handled;
}

void expect_same(const std::vector<uint8_t> &seq, const char *what, uint32_t block, uint32_t value,
                 uint32_t byte = 0) {
    auto fast = std::make_unique<dv_channelstate>(), plain = std::make_unique<dv_channelstate>();
    std::memset(fast.get(), 0, sizeof *fast);
    std::memset(plain.get(), 0, sizeof *plain);
    const uint8_t a = dv_collectsequence(seq.data(), fast.get(), 1);
    const uint8_t b = searched(seq.data(), plain.get(), 1);
    ASSERT_EQ(a, b) << what << ": block " << block << " byte " << byte << " = " << value;
    ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof *fast), 0)
        << what << ": block " << block << " byte " << byte << " = " << value;
}

}  // namespace

TEST(UsualLayout, EveryByteZeroOfEveryBlockAgreesWithTheSearch) {
    ChannelPlan plan = consumer();
    plan.sample16 = [](int h, uint32_t n) { return int16_t(h * 300 + int(n)); };
    const auto channel = build_channel(plan);
    for (uint32_t s : {0u, 3u}) {  // an even and an odd DIF sequence
        const std::vector<uint8_t> usual(channel.begin() + long(s * DV_SEQUENCEBYTES),
                                         channel.begin() + long((s + 1) * DV_SEQUENCEBYTES));
        expect_same(usual, "usual layout", 0, usual[0]);
        for (uint32_t block = 0; block < DV_SEQUENCEBLOCKS; ++block)
            for (uint32_t value = 0; value < 256; ++value) {
                std::vector<uint8_t> seq = usual;
                seq[block * DV_BLOCKBYTES] = uint8_t(value);
                expect_same(seq, "one block changed", block, value);
            }
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
            for (uint32_t byte : {1u, 2u})
                for (uint32_t value = 0; value < 256; ++value) {
                    std::vector<uint8_t> seq = usual;
                    seq[(6 + 16 * k) * DV_BLOCKBYTES + byte] = uint8_t(value);
                    expect_same(seq, "an audio block's ID changed", 6 + 16 * k, value, byte);
                }
    }
}

// All nine audio blocks name one other dseq, 0..15 (12..15 have no payload
// row), keeping FSC and FSP.
TEST(UsualLayout, NineBlocksNamingOneDseqAgreeWithTheSearch) {
    const auto channel = build_channel(consumer());
    const std::vector<uint8_t> usual(channel.begin(), channel.begin() + DV_SEQUENCEBYTES);
    for (uint32_t dseq = 0; dseq < 16; ++dseq) {
        std::vector<uint8_t> seq = usual;
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
            uint8_t &id = seq[(6 + 16 * k) * DV_BLOCKBYTES + 1];
            id = uint8_t((id & 0x0F) | dseq << 4);
        }
        expect_same(seq, "nine blocks naming one dseq", 6, dseq, 1);
    }
}

// Two audio blocks trade places with their neighbours, or move together.
TEST(UsualLayout, MovedAudioBlocksAgreeWithTheSearch) {
    const auto channel = build_channel(consumer());
    const std::vector<uint8_t> usual(channel.begin(), channel.begin() + DV_SEQUENCEBYTES);
    for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k)
        for (int shift : {-6, -1, 1, 15}) {
            std::vector<uint8_t> seq = usual;
            const uint32_t from = 6 + 16 * k, to = uint32_t(int(from) + shift);
            std::swap_ranges(seq.begin() + long(from * DV_BLOCKBYTES), seq.begin() + long((from + 1) * DV_BLOCKBYTES),
                             seq.begin() + long(to * DV_BLOCKBYTES));
            expect_same(seq, "an audio block moved", to, seq[to * DV_BLOCKBYTES]);
        }
}
