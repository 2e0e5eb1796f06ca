/*
 * Follows audio data from pack bytes to a filled channel state: first the decoders and slot rules
 * alone, then the search for audio blocks, then whole channels from the builder. The channel tests
 * start from a zeroed state and alter a few bytes of a regular channel, so what the collector
 * stored or left alone can be read off the state. Position in the buffer picks the half a pack
 * belongs to, while a block's own identification picks its payload slot and the kind of pack.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dif/collect.h"
#include "dvbuilder.h"

using namespace dvtest;

namespace {

// An audio block with the given pack bytes at 3..7.
std::array<uint8_t, 80> pack_block(std::array<uint8_t, 5> pack) {
    std::array<uint8_t, 80> b{};
    std::memcpy(b.data() + 3, pack.data(), 5);
    return b;
}

std::unique_ptr<dv_channelstate> fresh_state() {
    auto s = std::make_unique<dv_channelstate>();
    // memset clears padding as well, which matters because all_zero compares raw bytes of whole
    // structures.
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST(SourcePack, DecodesEveryField) {
    dv_aauxsource s;
    // A nonzero fill, so a field the decoder failed to set would not pass for a decoded 0.
    std::memset(&s, 0xCC, sizeof s);
    // 0xD4 ends in 010100, which is af_size 20; 0x30 splits into 0 01 1 0000 for sm 0, chn 1, pa 1
    // and audio_mode 0.
    const auto b = pack_block({0x50, 0xD4, 0x30, 0xC0, 0xC0});
    dv_readsourcepack(b.data() + DV_PACKOFFSET, &s);
    EXPECT_EQ(s.pc0, 80);
    EXPECT_EQ(s.lf, 1);
    EXPECT_EQ(s.af_size, 20u);
    EXPECT_EQ(s.sm, 0);
    EXPECT_EQ(s.chn, 1);
    EXPECT_EQ(s.pa, 1);
    EXPECT_EQ(s.audio_mode, 0);
    EXPECT_EQ(s.ml, 1);
    EXPECT_EQ(s.fiftysixty, 0);
    EXPECT_EQ(s.stype, 0);
    EXPECT_EQ(s.ef, 1);
    EXPECT_EQ(s.tc, 1);
    EXPECT_EQ(s.smp, 0u);
    EXPECT_EQ(s.qu, 0);

    const auto ff = pack_block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    dv_readsourcepack(ff.data() + DV_PACKOFFSET, &s);
    EXPECT_EQ(s.af_size, 63u);
    EXPECT_EQ(s.chn, 3);
    EXPECT_EQ(s.audio_mode, 15);
    EXPECT_EQ(s.stype, 31);
    EXPECT_EQ(s.smp, 7u);
    EXPECT_EQ(s.qu, 7);
    for (uint8_t bit : {s.lf, s.sm, s.pa, s.ml, s.fiftysixty, s.ef, s.tc}) EXPECT_EQ(bit, 1);
}

TEST(ControlPack, DecodesEveryField) {
    dv_aauxcontrol c;
    std::memset(&c, 0xCC, sizeof c);
    const auto b = pack_block({0x51, 0x03, 0xFF, 0x20, 0xFF});
    dv_readcontrolpack(b.data() + DV_PACKOFFSET, &c);
    EXPECT_EQ(c.pc0, 81);
    EXPECT_EQ(c.cgms, 0);
    EXPECT_EQ(c.isr, 0);
    EXPECT_EQ(c.cmp, 0);
    EXPECT_EQ(c.ss, 3);
    EXPECT_EQ(c.rec_st, 1);
    EXPECT_EQ(c.rec_end, 1);
    EXPECT_EQ(c.rec_mode, 7);
    EXPECT_EQ(c.insert_ch, 7);
    EXPECT_EQ(c.drf, 0);
    EXPECT_EQ(c.speed, 32);
    EXPECT_EQ(c.genre, 127);
    EXPECT_EQ(c.efc, 3);
    EXPECT_EQ(c.fade_st, 1);
    EXPECT_EQ(c.fade_end, 1);
    // 0xE6 splits into 11 10 01 10 for cgms, isr, cmp and ss; in 0x2A, bits 5..3 are 101 for
    // rec_mode and bits 2..0 are 010 for insert_ch. With the last two bytes 0, fade_st comes from
    // a bit that another field uses too.
    const auto d = pack_block({0x51, 0xE6, 0x2A, 0x00, 0x00});
    dv_readcontrolpack(d.data() + DV_PACKOFFSET, &c);
    EXPECT_EQ(c.cgms, 3);
    EXPECT_EQ(c.isr, 2);
    EXPECT_EQ(c.cmp, 1);
    EXPECT_EQ(c.ss, 2);
    EXPECT_EQ(c.rec_mode, 5);
    EXPECT_EQ(c.fade_st, 1);
    EXPECT_EQ(c.fade_end, 0);
    EXPECT_EQ(c.insert_ch, 2);
}

// Odd sequences carry source and control at dbn 0 and 1, even ones at 3 and 4.
TEST(AauxPack, PositionDecidesTheKind) {
    // (dseq, dbn) -> 0 none, 1 source, 2 control
    const struct {
        uint8_t dseq, dbn, kind;
    } cases[] = {{1, 0, 1}, {1, 1, 2}, {1, 3, 0}, {1, 4, 0}, {0, 3, 1}, {0, 4, 2},
                 {0, 0, 0}, {0, 1, 0}, {2, 5, 0}, {13, 0, 1}, {14, 4, 2}, {3, 8, 0}};
    // One pack serves all cases: the same 0x50 is stored as source or as control, so the pack's
    // own first byte does not decide the kind.
    const auto b = pack_block({0x50, 0xD4, 0x30, 0xC0, 0xC0});
    for (auto c : cases) {
        dv_aauxinfo a;
        std::memset(&a, 0, sizeof a);
        const dv_blockid id{3, 0, 1, c.dseq, c.dbn};
        dv_readaauxpack(b.data(), &id, &a);
        EXPECT_EQ(a.source.pc0, c.kind == 1 ? 0x50 : 0) << int(c.dseq) << "/" << int(c.dbn);
        EXPECT_EQ(a.control.pc0, c.kind == 2 ? 0x50 : 0) << int(c.dseq) << "/" << int(c.dbn);
    }
}

TEST(ValueDecoders, Tables) {
    const int32_t rates[] = {48000, 44100, 32000, 0, 0, 0, 0, 0};
    const int32_t bits[] = {16, 12, 20, 0, 0, 0, 0, 0};
    for (uint8_t code = 0; code < 8; ++code) {
        EXPECT_EQ(dv_samplerate(code), rates[code]);
        EXPECT_EQ(dv_quantbits(code), bits[code]);
    }
    EXPECT_EQ(dv_samplerate(255), 0);
    const int32_t blocks[] = {2, 0, 4, 8, 0};
    for (uint8_t code = 0; code < 5; ++code) EXPECT_EQ(dv_audioblocks(code), blocks[code]);
    EXPECT_EQ(dv_audioblocks(31), 0);

    // The count is a base for system and rate plus af_size: 1580 + 20 = 1600 here, and 1580 + 40 =
    // 1620 further down.
    EXPECT_EQ(dv_samplesperframe(0, 0, 20), 1600u);
    EXPECT_EQ(dv_samplesperframe(1, 0, 24), 1920u);
    EXPECT_EQ(dv_samplesperframe(0, 2, 27), 1080u);
    EXPECT_EQ(dv_samplesperframe(1, 2, 32), 1296u);
    EXPECT_EQ(dv_samplesperframe(0, 0, 40), 1620u);
    EXPECT_EQ(dv_samplesperframe(0, 1, 0), 1452u);
    EXPECT_EQ(dv_samplesperframe(1, 1, 0), 1742u);
    EXPECT_EQ(dv_samplesperframe(1, 2, 0), 1264u);
    // Codes without an entry give no samples and read nothing outside the table.
    for (uint32_t smp = 3; smp < 8; ++smp) EXPECT_EQ(dv_samplesperframe(0, smp, 20), 0u);
    EXPECT_EQ(dv_samplesperframe(0, 0xFFFFFFFF, 20), 0u);
}

TEST(StorePayload, SlotByOwnIdAndDropWithoutSlot) {
    auto st = fresh_state();
    std::array<uint8_t, 80> b{};
    // Each payload byte holds its own offset, so the slot must run from 8 to 79; a copy from a
    // wrong start would show.
    for (int i = 8; i < 80; ++i) b[i] = uint8_t(i);
    const dv_blockid ok{3, 0, 1, 11, 8};
    dv_storepayload(b.data(), &ok, st->payload);
    EXPECT_EQ(st->payload[11][8][0], 8);
    EXPECT_EQ(st->payload[11][8][71], 79);
    // dseq 12..15 or dbn 9..255 have no slot: nothing is written anywhere.
    auto other = fresh_state();
    for (auto id : {dv_blockid{3, 0, 1, 12, 0}, dv_blockid{3, 0, 1, 15, 8},
                    dv_blockid{3, 0, 1, 0, 9}, dv_blockid{3, 0, 1, 11, 255}}) {
        dv_storepayload(b.data(), &id, other->payload);
    }
    // The whole state is compared, so a write that strays into a neighbouring field is caught too.
    EXPECT_TRUE(all_zero(other.get(), sizeof *other));
}

TEST(FindAudioBlock, ReadsSectionTypeOnly) {
    std::vector<uint8_t> seq(12000, 0xFF);  // sct 7 everywhere
    EXPECT_EQ(dv_findaudioblock(seq.data(), 0, 12000), 12000u);
    seq[80 * 7] = 0x7F;  // sct 3
    EXPECT_EQ(dv_findaudioblock(seq.data(), 0, 12000), 560u);
    // The start offset itself is searched; when nothing is found, the end offset comes back, as
    // from 640.
    EXPECT_EQ(dv_findaudioblock(seq.data(), 560, 12000), 560u);
    EXPECT_EQ(dv_findaudioblock(seq.data(), 640, 12000), 12000u);
}

TEST(Collect, UsualLayoutFillsBothHalvesAndPayload) {
    ChannelPlan plan = consumer();
    SourcePack second;
    second.audio_mode = 1;
    plan.source[1] = second.bytes();
    plan.sample16 = [](int half, uint32_t n) { return int16_t(half * 1000 + n); };
    const auto ch = build_channel(plan);
    auto st = fresh_state();
    EXPECT_EQ(dv_collectaudio(ch.data(), 0, st.get()), DV_OK);
    EXPECT_EQ(st->aaux[0].source.audio_mode, 0);
    EXPECT_EQ(st->aaux[1].source.audio_mode, 1);
    EXPECT_EQ(st->aaux[0].control.genre, 127);
    // The last audio block read: ninth of sequence 9, block 134.
    EXPECT_EQ(st->audioid.dseq, 9);
    EXPECT_EQ(st->audioid.dbn, 8);
    // Sample 1 of the first half lies in sequence 2, block 3, bytes 0..1.
    EXPECT_EQ(st->payload[2][3][0], 0);
    // Samples lie high byte first, so the value 1 appears as 0, 1.
    EXPECT_EQ(st->payload[2][3][1], 1);
    // 525/60 has ten sequences, so rows 10 and 11 of the twelve stay zero.
    EXPECT_TRUE(all_zero(st->payload[10], sizeof st->payload[10] * 2));
}

TEST(Collect, BlocksAfterTheNinthAreNotExamined) {
    ChannelPlan plan = consumer();
    auto ch = build_channel(plan);
    // Blocks 135..149 of sequence 0 become audio blocks with a different pack.
    for (int blk = 135; blk < 150; ++blk) {
        // 0x7F gives sct 3, and byte 2 below gives dbn 0: had one of these blocks been read last,
        // audioid.dbn would be 0 instead of 8.
        ch[blk * 80] = 0x7F;
        ch[blk * 80 + 2] = 0;
        ch[blk * 80 + 3] = 0x42;
    }
    auto st = fresh_state();
    EXPECT_EQ(dv_collectsequence(ch.data(), st.get(), 0), 9);
    EXPECT_EQ(st->audioid.dbn, 8);
    EXPECT_EQ(st->aaux[0].source.pc0, 0x50);
}

TEST(Collect, EightAudioBlocksFailAndLaterSequencesStayUnread) {
    ChannelPlan plan = consumer();
    auto ch = build_channel(plan);
    ch[audio_block(3, 4)] = 0x97;  // sct 4: sequence 3 keeps only eight
    auto st = fresh_state();
    EXPECT_EQ(dv_collectaudio(ch.data(), 0, st.get()), DV_ERR_BLOCKS);
    // The walk stops in sequence 3, and the packs of the second half only start with sequence 5.
    EXPECT_TRUE(all_zero(&st->aaux[1], sizeof st->aaux[1]));
    EXPECT_EQ(st->audioid.dseq, 3);
    // A tenth audio block in a sequence is ignored; the sequence passes.
    auto ch2 = build_channel(plan);
    // Block 140 comes after the ninth audio block at 134, where reading of the sequence has
    // already ended.
    ch2[12000 * 2 + 140 * 80] = 0x7F;
    auto st2 = fresh_state();
    EXPECT_EQ(dv_collectaudio(ch2.data(), 0, st2.get()), DV_OK);
}

TEST(Collect, HalfFromPositionSlotFromOwnId) {
    ChannelPlan plan = consumer();
    SourcePack marked;
    marked.audio_mode = 2;
    auto ch = build_channel(plan);
    // Audio blocks of sequence 3 declare dseq 5 (odd like 3: packs at dbn 0, 1).
    for (uint32_t k = 0; k < 9; ++k) {
        uint8_t *a = ch.data() + audio_block(3, k);
        // Only the upper four bits, dseq, change; the channel bits below them stay, and so does
        // dbn in byte 2.
        a[1] = uint8_t((a[1] & 0x0F) | 5 << 4);
        a[8] = 0x5A;
    }
    // The block claims dseq 5 and dbn 0, a source position, yet it lies in sequence 3, so its pack
    // belongs to record 0.
    std::memcpy(ch.data() + audio_block(3, 0) + 3, marked.bytes().data(), 5);
    // Sequence 4 would overwrite record 0; give it the same marked pack.
    std::memcpy(ch.data() + audio_block(4, 3) + 3, marked.bytes().data(), 5);
    auto st = fresh_state();
    ASSERT_EQ(dv_collectaudio(ch.data(), 0, st.get()), DV_OK);
    EXPECT_EQ(st->aaux[0].source.audio_mode, 2);
    EXPECT_EQ(st->aaux[1].source.audio_mode, 0);
    // The 0x5A bytes went to row 5, where sequence 5 later stores its own blocks; row 3 receives
    // nothing and stays zero.
    EXPECT_EQ(st->payload[3][0][0], 0);
    // In 525/60 a block declaring dseq 11 lands in row 11, which no reader uses.
    auto ch3 = build_channel(plan);
    uint8_t *a = ch3.data() + audio_block(0, 0);
    // An odd dseq with dbn 0 also makes this a source position, so record 0 is written from here
    // until audio block 3 of the same sequence replaces it.
    a[1] = uint8_t((a[1] & 0x0F) | 11 << 4);
    a[8] = 0x77;
    auto st3 = fresh_state();
    ASSERT_EQ(dv_collectaudio(ch3.data(), 0, st3.get()), DV_OK);
    EXPECT_EQ(st3->payload[11][0][0], 0x77);
    EXPECT_EQ(st3->payload[0][0][0], 0);
}
