/*
 * Checks where DV audio samples sit in a frame and how 12-bit codes are unpacked and expanded,
 * against fixed tables and rules restated here. The position tests first hold dv_audioposition to
 * known places and show that no place is used twice, then use it as the yardstick for
 * dv_eachposition. The expansion tests compare dv_expandsample12 with a segment table, then send
 * split codes through dv_expand12. The final test feeds dv_deshuffle a constant payload, so it
 * shows which planes get written but not in what order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "extract/deshuffle.h"
#include "extract/expand12.h"

namespace {

// Indexed by plane, then byte half, then sample: half 0 holds the low bytes and half 1 the high
// bytes.
struct Planes {
    uint8_t p[4][2][DV_PLANESAMPLES];
};

// Joins the two byte halves and reads the result as signed: high 0xFF and low 0xE4 give 0xFFE4,
// which is -28.
int16_t word(const Planes &pl, int s, uint32_t i) {
    return int16_t(pl.p[s][1][i] << 8 | pl.p[s][0][i]);
}

// The expansion by its segment table: each row (low code, high code, factor,
// offset) gives X = factor * Y + offset.
int32_t segment_expand(int32_t y) {
    // The rows cover -2048 to 2047 without gaps. Code 1792 gives 64 * 1792 - 98304 = 16384, and
    // -513 gives 2 * -513 + 513 = -513, so the curve continues smoothly from the factor 1 row.
    const struct {
        int32_t lo, hi, factor, offset;
    } rows[] = {
        {1792, 2047, 64, -1536 * 64}, {1536, 1791, 32, -1280 * 32}, {1280, 1535, 16, -1024 * 16},
        {1024, 1279, 8, -768 * 8},    {768, 1023, 4, -512 * 4},     {512, 767, 2, -256 * 2},
        {-512, 511, 1, 0},            {-768, -513, 2, 513},         {-1024, -769, 4, 2051},
        {-1280, -1025, 8, 6151},      {-1536, -1281, 16, 16399},    {-1792, -1537, 32, 40991},
        {-2048, -1793, 64, 98367},
    };
    for (auto r : rows)
        if (y >= r.lo && y <= r.hi) return r.factor * y + r.offset;
    // No int16_t can equal this value, so a code that fell outside the rows would fail the
    // comparison.
    return 0x7FFFFFFF;
}

}  // namespace

TEST(Positions, TellingSamplesOfBothSystems) {
    // n, then (sequence, block, first data byte) for 525/60 and 625/50.
    const struct {
        // Block offsets include 8 bytes ahead of the data, hence the - 8 in the checks. The data
        // byte first moves on once all blocks have been visited: at n = 9 * 5 = 45 for 525/60 and
        // n = 9 * 6 = 54 for 625/50.
        uint32_t n;
        uint32_t q525, b525, d525, q625, b625, d625;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},       {1, 2, 3, 0, 2, 3, 0},       {2, 4, 6, 0, 4, 6, 0},
        {3, 1, 0, 0, 1, 0, 0},       {5, 0, 6, 0, 5, 6, 0},       {15, 0, 1, 0, 5, 0, 0},
        {18, 1, 1, 0, 0, 1, 0},      {45, 0, 0, 2, 3, 2, 0},      {54, 3, 0, 2, 0, 0, 2},
        {1079, 3, 8, 46, 3, 8, 38},  {1619, 3, 8, 70, 3, 8, 58},
    };
    for (auto c : cases) {
        const dv_position a = dv_audioposition(c.n, 5), b = dv_audioposition(c.n, 6);
        EXPECT_EQ(std::tuple(a.sequence, a.block, a.offset16 - 8), std::tuple(c.q525, c.b525, c.d525))
            << "525/60 n " << c.n;
        EXPECT_EQ(std::tuple(b.sequence, b.block, b.offset16 - 8), std::tuple(c.q625, c.b625, c.d625))
            << "625/50 n " << c.n;
    }
    // A 12-bit group takes 3 bytes, so each round moves the offset by 3 instead of 2. The last
    // start is 69, and 69 + 3 = 72 fills the block's data exactly.
    EXPECT_EQ(dv_audioposition(45, 5).offset12 - 8, 3);
    EXPECT_EQ(dv_audioposition(54, 6).offset12 - 8, 3);
    EXPECT_EQ(dv_audioposition(1079, 5).offset12 - 8, 69);
    EXPECT_EQ(dv_audioposition(1295, 6).offset12 - 8, 69);
    EXPECT_EQ(std::tuple(dv_audioposition(1295, 6).sequence, dv_audioposition(1295, 6).block,
                         dv_audioposition(1295, 6).offset16 - 8), std::tuple(3, 8, 46));
    EXPECT_EQ(std::tuple(dv_audioposition(1943, 6).sequence, dv_audioposition(1943, 6).block,
                         dv_audioposition(1943, 6).offset16 - 8), std::tuple(3, 8, 70));
}

TEST(Positions, FullRatePathReadsEveryDataByteOnce) {
    for (uint32_t S : {5u, 6u}) {
        std::vector<dv_position> table;
        for (uint32_t n = 0; n < DV_PLANESAMPLES; ++n) table.push_back(dv_audioposition(n, S));
        // 36 two-byte samples fill the 72 data bytes of a block. For S = 6 this is 1944, so the
        // table must have at least that many entries.
        const uint32_t count = 9 * S * 36;
        std::set<std::tuple<int, int, int>> seen;
        for (uint32_t n = 0; n < count; ++n)
            seen.insert({table[n].sequence, table[n].block, table[n].offset16});
        EXPECT_EQ(seen.size(), count) << "S " << S;
        std::set<std::tuple<int, int, int>> groups;
        // 24 groups of 3 bytes fill the same 72 bytes, which gives 1080 groups for S = 5 and 1296
        // for S = 6.
        for (uint32_t n = 0; n < 9 * S * 24; ++n)
            groups.insert({table[n].sequence, table[n].block, table[n].offset12});
        EXPECT_EQ(groups.size(), 9 * S * 24) << "S " << S;
        EXPECT_LE(table[9 * S * 24 - 1].offset12 + 2, 79);
    }
}

TEST(Positions, GroupWalkFollowsTheRule) {
    for (uint8_t dsf : {0, 1})
        for (uint32_t bytes : {2u, 3u}) {
            const uint32_t S = dsf ? 6 : 5;
            uint32_t n = 0;
            // The walk's offsets count data bytes only: 72 per block and 9 * 72 = 648 per
            // sequence. Because n advances once per callback, the order is checked too. A failed
            // ASSERT leaves just the lambda, before ++n, so the final count then fails as well.
            dv_eachposition(dsf, bytes, DV_PLANESAMPLES, [&](uint32_t offset) {
                const dv_position p = dv_audioposition(n, S);
                const uint32_t start = bytes == 2 ? p.offset16 : p.offset12;
                ASSERT_EQ(offset, p.sequence * 648u + p.block * 72u + start - 8) << int(dsf) << " " << n;
                ++n;
            });
            EXPECT_EQ(n, DV_PLANESAMPLES);
        }
}

TEST(Expand12, AllCodesMatchTheSegmentsAndRiseStrictly) {
    // Lies below the int16_t range, so the first code passes the rising check.
    int32_t previous = -40000;
    for (int32_t y = -2048; y <= 2047; ++y) {
        const int32_t x = int16_t(dv_expandsample12(uint16_t(y)));
        ASSERT_EQ(x, segment_expand(y)) << "code " << y;
        ASSERT_GT(x, previous) << "code " << y;
        previous = x;
    }
    const struct {
        int32_t y;
        uint16_t x;
    } telling[] = {{2047, 0x7FC0}, {1792, 0x4000}, {1791, 0x3FE0}, {1024, 0x0800},
                   {513, 0x0202},  {512, 0x0200},  {511, 0x01FF},  {0, 0},
                   {-1, 0xFFFF},   {-512, 0xFE00}, {-513, 0xFDFF}, {-768, 0xFC01},
                   {-1024, 0xF803}, {-1793, 0xBFFF}, {-2048, 0x803F}, {-514, 0xFDFD}};
    for (auto t : telling) EXPECT_EQ(dv_expandsample12(uint16_t(t.y)), t.x) << t.y;
    // Words outside the placed-code range come back unchanged.
    for (uint16_t w : {uint16_t(2048), uint16_t(0x7FFF), uint16_t(0x8000), uint16_t(0xF7FF)})
        EXPECT_EQ(dv_expandsample12(w), w);
}

TEST(Expand12, GroupsSplitIntoSignExtendedCodes) {
    // b0 and b1 carry the upper 8 bits of codes A and B; b2 carries A's low 4 bits in its high
    // nibble and B's in its low nibble. So 0x12, 0xFE, 0x34 hold 0x123 = 291 and 0xFE4 = -28.
    const struct {
        uint8_t b0, b1, b2;
        uint8_t lowA, highA, lowB, highB;
        int16_t linA, linB;
    } cases[] = {
        {0x80, 0x7F, 0x0F, 0x00, 0xF8, 0xFF, 0x07, -32705, 32704},
        {0x12, 0xFE, 0x34, 0x23, 0x01, 0xE4, 0xFF, 291, -28},
    };
    for (auto c : cases) {
        EXPECT_EQ(dv_lowbytefirst12(c.b0, c.b2), c.lowA);
        EXPECT_EQ(dv_highbyte12(c.b0), c.highA);
        EXPECT_EQ(dv_lowbytesecond12(c.b1, c.b2), c.lowB);
        EXPECT_EQ(dv_highbyte12(c.b1), c.highB);
        auto pl = std::make_unique<Planes>();
        std::memset(pl.get(), 0, sizeof *pl);
        // Planes pair up as 0 with 1 and 2 with 3: the even plane takes code A, the odd one code
        // B.
        for (int s = 0; s < 4; s += 2) {
            pl->p[s][0][0] = c.lowA, pl->p[s][1][0] = c.highA;
            pl->p[s + 1][0][0] = c.lowB, pl->p[s + 1][1][0] = c.highB;
        }
        dv_expand12(pl->p, 1);
        for (int s = 0; s < 4; s += 2) {
            EXPECT_EQ(word(*pl, s, 0), c.linA);
            EXPECT_EQ(word(*pl, s + 1, 0), c.linB);
        }
    }
}

TEST(Deshuffle, UnknownRateWritesNothingAnd20BitTakesThe16BitPath) {
    auto payload = std::make_unique<uint8_t[][DV_AUDIOBLOCKS][DV_DATABYTES]>(DV_MAXSEQUENCES);
    std::memset(payload.get(), 0x5A, DV_MAXSEQUENCES * DV_AUDIOBLOCKS * DV_DATABYTES);
    auto pl = std::make_unique<Planes>();
    for (uint8_t bits : {uint8_t(16), uint8_t(12)}) {
        std::memset(pl.get(), 0, sizeof *pl);
        dv_deshuffle(0, 22050, bits, payload.get(), pl->p);
        const Planes zero{};
        EXPECT_EQ(std::memcmp(pl.get(), &zero, sizeof zero), 0);
    }
    std::memset(pl.get(), 0, sizeof *pl);
    dv_deshuffle(1, 48000, 20, payload.get(), pl->p);
    // 1944 = 6 * 9 * 36 is a full 625/50 frame. The 16-bit path fills planes 0 and 2 only, so 1
    // and 3 must keep their zeros.
    for (uint32_t i = 0; i < 1944; ++i) {
        ASSERT_EQ(word(*pl, 0, i), 0x5A5A);
        ASSERT_EQ(word(*pl, 2, i), 0x5A5A);
        ASSERT_EQ(word(*pl, 1, i), 0);
        ASSERT_EQ(word(*pl, 3, i), 0);
    }
}
