/*
 * Checks how a set of candidate DV layouts is narrowed by a frame's size, its block IDs and its
 * audio packs. The tests open or preset three layout flags, run a check on them and compare which
 * flags stay open. The pack tables start from a conformant pack and change a field or two, so a
 * row shows which layouts one rule closes. The last two tests run the combined check on a whole
 * channel state, where a layout has to survive both halves of the audio.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dif/format.h"

namespace {

// The three flags stand in the fixed order consumer, 25/50, 100, so an expectation of {1, 1, 0}
// means that consumer and 25/50 are still possible and 100 is closed.
struct Flags {
    uint8_t iec, s314, s370;
    bool operator==(const Flags &) const = default;
};

Flags flags_of(const dv_formatflags &f) { return {f.open[DV_LAYOUT_CONSUMER], f.open[DV_LAYOUT_25_50], f.open[DV_LAYOUT_100]}; }

// Without the casts the uint8_t flags would be streamed as control characters; as int, a failed
// comparison prints something like 110.
std::ostream &operator<<(std::ostream &os, const Flags &f) {
    return os << int(f.iec) << int(f.s314) << int(f.s370);
}

// A conformant pack pair for 25/50 Mbit/s (and consumer DV).
dv_aauxinfo good_aaux() {
    dv_aauxinfo a;
    // An all-zero pack is not conformant: the "no pack" rows below clear a pack entirely and leave
    // only consumer open. The fields that 25/50 insists on are therefore set after this.
    std::memset(&a, 0, sizeof a);
    a.source.af_size = 20;
    a.source.pa = 1;
    a.source.ml = 1;
    a.source.ef = 1;
    a.source.tc = 1;
    a.control.isr = 3;
    a.control.cmp = 3;
    a.control.insert_ch = 7;
    a.control.genre = 127;
    return a;
}

}  // namespace

TEST(FrameCount, NarrowsByWholeDifChannels) {
    const struct {
        // The number of DIF channels is length divided by size, rounded down, and the rows accept
        // 1, 2 and 4. 300000 / 120000 gives 2 and keeps 25/50, 719999 / 144000 gives 4 and keeps
        // 100, while 360000 / 120000 gives 3 and 119999 / 120000 gives 0, both errors.
        uint32_t size, length;
        Flags want;
        int32_t rc;
    } cases[] = {
        {144000, 144000, {1, 1, 0}, DV_OK},       {120000, 120000, {1, 1, 0}, DV_OK},
        {120000, 300000, {0, 1, 0}, DV_OK},       {120000, 240000, {0, 1, 0}, DV_OK},
        {120000, 480000, {0, 0, 1}, DV_OK},       {144000, 576000 + 143999, {0, 0, 1}, DV_OK},
        {120000, 360000, {0, 0, 0}, DV_ERR_FORMAT}, {120000, 119999, {0, 0, 0}, DV_ERR_FORMAT},
        {120000, 600000, {0, 0, 0}, DV_ERR_FORMAT}, {144000, 0xFFFFFFFF, {0, 0, 0}, DV_ERR_FORMAT},
    };
    for (auto c : cases) {
        dv_formatflags f;
        dv_setformats(&f);
        EXPECT_EQ(dv_checkframecount(c.size, c.length, &f), c.rc) << c.length;
        EXPECT_EQ(flags_of(f), c.want) << c.length;
    }
}

TEST(BlockIdRules, Table) {
    const struct {
        // The rows bracket the limits from both sides. The fourth value may reach 10 under dsf 0
        // and 12 under dsf 1, and one more closes all three layouts; the last value passes at 134
        // and fails at 135.
        dv_blockid id;
        uint8_t dsf;
        Flags want;
    } cases[] = {
        {{3, 0, 1, 9, 8}, 0, {1, 1, 1}},   {{2, 0, 1, 9, 8}, 0, {0, 0, 0}},
        {{3, 0, 1, 10, 8}, 0, {1, 1, 1}},  {{3, 0, 1, 11, 8}, 0, {0, 0, 0}},
        {{3, 0, 1, 12, 8}, 1, {1, 1, 1}},  {{3, 0, 1, 13, 8}, 1, {0, 0, 0}},
        {{3, 1, 1, 9, 8}, 0, {0, 1, 1}},   {{3, 0, 0, 9, 8}, 0, {0, 0, 1}},
        {{3, 1, 0, 9, 8}, 0, {0, 0, 1}},   {{3, 0, 1, 9, 134}, 0, {1, 1, 1}},
        {{3, 0, 1, 9, 135}, 0, {0, 0, 0}},
    };
    for (auto c : cases) {
        dv_formatflags f;
        dv_setformats(&f);
        dv_checkblockid(c.dsf, &c.id, &f);
        EXPECT_EQ(flags_of(f), c.want) << int(c.id.sct) << " " << int(c.id.dseq) << " "
                                       << int(c.id.fsc) << int(c.id.fsp) << " " << int(c.id.dbn);
    }
}

TEST(SourcePackRules, Table) {
    using Edit = void (*)(dv_aauxsource &);
    // Some rows change two fields because the highest af_size that consumer accepts depends on
    // smp: 40 with the pack's own smp of 0, 37 with smp 1 and 27 with smp 2. The conformant row
    // already has 100 closed, since that layout needs stype 3.
    const struct {
        const char *name;
        Edit edit;
        Flags want;
    } cases[] = {
        {"conformant", [](dv_aauxsource &) {}, {1, 1, 0}},
        {"stype 3", [](dv_aauxsource &s) { s.stype = 3; }, {0, 0, 1}},
        {"stype 2", [](dv_aauxsource &s) { s.stype = 2; }, {1, 1, 0}},
        {"stype 1", [](dv_aauxsource &s) { s.stype = 1; }, {0, 0, 0}},
        {"lf 1", [](dv_aauxsource &s) { s.lf = 1; }, {1, 0, 0}},
        {"smp 1", [](dv_aauxsource &s) { s.smp = 1; }, {1, 0, 0}},
        {"smp 2 af 27", [](dv_aauxsource &s) { s.smp = 2, s.af_size = 27; }, {1, 0, 0}},
        {"smp 2 af 28", [](dv_aauxsource &s) { s.smp = 2, s.af_size = 28; }, {0, 0, 0}},
        {"smp 1 af 37", [](dv_aauxsource &s) { s.smp = 1, s.af_size = 37; }, {1, 0, 0}},
        {"smp 1 af 38", [](dv_aauxsource &s) { s.smp = 1, s.af_size = 38; }, {0, 0, 0}},
        {"smp 3", [](dv_aauxsource &s) { s.smp = 3; }, {0, 0, 0}},
        {"af 22", [](dv_aauxsource &s) { s.af_size = 22; }, {1, 1, 0}},
        {"af 24", [](dv_aauxsource &s) { s.af_size = 24; }, {1, 1, 0}},
        {"af 21", [](dv_aauxsource &s) { s.af_size = 21; }, {1, 0, 0}},
        {"af 40", [](dv_aauxsource &s) { s.af_size = 40; }, {1, 0, 0}},
        {"af 41", [](dv_aauxsource &s) { s.af_size = 41; }, {0, 0, 0}},
        {"sm 1", [](dv_aauxsource &s) { s.sm = 1; }, {1, 0, 0}},
        {"chn 1", [](dv_aauxsource &s) { s.chn = 1; }, {1, 0, 0}},
        {"chn 2", [](dv_aauxsource &s) { s.chn = 2; }, {0, 0, 0}},
        {"pa 0", [](dv_aauxsource &s) { s.pa = 0; }, {1, 0, 0}},
        {"mode 1", [](dv_aauxsource &s) { s.audio_mode = 1; }, {1, 1, 0}},
        {"mode 15", [](dv_aauxsource &s) { s.audio_mode = 15; }, {1, 1, 0}},
        {"mode 2", [](dv_aauxsource &s) { s.audio_mode = 2; }, {1, 0, 0}},
        {"ml 0", [](dv_aauxsource &s) { s.ml = 0; }, {1, 0, 0}},
        {"ef 0", [](dv_aauxsource &s) { s.ef = 0; }, {1, 0, 0}},
        {"tc 0", [](dv_aauxsource &s) { s.tc = 0; }, {1, 0, 0}},
        {"qu 1", [](dv_aauxsource &s) { s.qu = 1; }, {1, 0, 0}},
        {"qu 2", [](dv_aauxsource &s) { s.qu = 2; }, {1, 0, 0}},
        {"qu 3", [](dv_aauxsource &s) { s.qu = 3; }, {0, 0, 0}},
        {"no pack", [](dv_aauxsource &s) { std::memset(&s, 0, sizeof s); }, {1, 0, 0}},
    };
    for (auto c : cases) {
        // A new pack for each row keeps one row's edit from leaking into the next.
        dv_aauxinfo a = good_aaux();
        c.edit(a.source);
        dv_formatflags f;
        dv_setformats(&f);
        dv_checksourcepack(&a.source, &f);
        EXPECT_EQ(flags_of(f), c.want) << c.name;
    }
}

TEST(ControlPackRules, Table) {
    using Edit = void (*)(dv_aauxcontrol &);
    const struct {
        const char *name;
        // The speed limit depends on dsf, hence this column: 127 passes under dsf 0, while under
        // dsf 1 the value 100 passes and 101 leaves only consumer.
        uint8_t dsf;
        Edit edit;
        Flags want;
    } cases[] = {
        {"conformant", 0, [](dv_aauxcontrol &) {}, {1, 1, 1}},
        {"cgms 1", 0, [](dv_aauxcontrol &c) { c.cgms = 1; }, {1, 0, 0}},
        {"isr 1", 0, [](dv_aauxcontrol &c) { c.isr = 1; }, {1, 0, 0}},
        {"isr 2", 0, [](dv_aauxcontrol &c) { c.isr = 2; }, {0, 0, 0}},
        {"cmp 0", 0, [](dv_aauxcontrol &c) { c.cmp = 0; }, {1, 0, 0}},
        {"efc 1", 0, [](dv_aauxcontrol &c) { c.efc = 1; }, {1, 1, 1}},
        {"efc 2", 0, [](dv_aauxcontrol &c) { c.efc = 2; }, {1, 0, 0}},
        {"ss 3 not tested", 0, [](dv_aauxcontrol &c) { c.ss = 3; }, {1, 1, 1}},
        {"insert 6", 0, [](dv_aauxcontrol &c) { c.insert_ch = 6; }, {1, 0, 0}},
        {"speed 127 dsf 0", 0, [](dv_aauxcontrol &c) { c.speed = 127; }, {1, 1, 1}},
        {"speed 100 dsf 1", 1, [](dv_aauxcontrol &c) { c.speed = 100; }, {1, 1, 1}},
        {"speed 101 dsf 1", 1, [](dv_aauxcontrol &c) { c.speed = 101; }, {1, 0, 0}},
        {"genre 126", 0, [](dv_aauxcontrol &c) { c.genre = 126; }, {1, 0, 0}},
        {"no pack", 0, [](dv_aauxcontrol &c) { std::memset(&c, 0, sizeof c); }, {1, 0, 0}},
    };
    for (auto c : cases) {
        dv_aauxinfo a = good_aaux();
        c.edit(a.control);
        dv_formatflags f;
        dv_setformats(&f);
        dv_checkcontrolpack(&a.control, &f, c.dsf);
        EXPECT_EQ(flags_of(f), c.want) << c.name;
    }
}

TEST(CheckFormat, BothHalvesMustPassAndVerdictAtTheEnd) {
    auto st = std::make_unique<dv_channelstate>();
    std::memset(st.get(), 0, sizeof *st);
    st->audioid = {3, 0, 1, 9, 8};
    st->aaux[0] = st->aaux[1] = good_aaux();
    dv_formatflags f;
    dv_setformats(&f);
    EXPECT_EQ(dv_checkformat(st.get(), &f), DV_OK);
    EXPECT_EQ(flags_of(f), (Flags{1, 1, 0}));

    // Second half 12-bit 32 kHz: consumer only.
    st->aaux[1].source.qu = 1;
    // Either of these two edits alone would close 25/50, as the source pack table shows; af_size
    // 20 is within consumer's limit of 27 for smp 2, so consumer survives.
    st->aaux[1].source.smp = 2;
    dv_setformats(&f);
    EXPECT_EQ(dv_checkformat(st.get(), &f), DV_OK);
    EXPECT_EQ(flags_of(f), (Flags{1, 0, 0}));

    // ... and then isr 2 in the first half leaves nothing.
    st->aaux[0].control.isr = 2;
    // The flags have to be reopened before each run, because the checks clear flags and do not set
    // them again.
    dv_setformats(&f);
    dv_ruletrace trace{};
    EXPECT_EQ(dv_checkformat(st.get(), &f, &trace), DV_ERR_FORMAT);
    EXPECT_EQ(flags_of(f), (Flags{0, 0, 0}));
    // Each element of broken is a mask with one bit per rule. The shifted one is 64 bits wide so
    // that rule numbers above 31 still select a bit.
    EXPECT_TRUE(trace.broken[0] & (uint64_t{1} << DV_RULE_ISR2));
    EXPECT_TRUE(trace.broken[1] & (uint64_t{1} << DV_RULE_ISR3));
    EXPECT_TRUE(trace.broken[2] & (uint64_t{1} << DV_RULE_STYPE100));
}

TEST(CheckFormat, FlagsOnlyEverClear) {
    auto st = std::make_unique<dv_channelstate>();
    std::memset(st.get(), 0, sizeof *st);
    st->audioid = {3, 0, 1, 9, 8};
    st->aaux[0] = st->aaux[1] = good_aaux();
    // The packs would also pass as consumer, but that flag starts closed and has to stay closed.
    dv_formatflags f{0, 1, 0};
    EXPECT_EQ(dv_checkformat(st.get(), &f), DV_OK);
    EXPECT_EQ(flags_of(f), (Flags{0, 1, 0}));
    // With no layout open at the start, even conformant packs give an error: the verdict rests on
    // the flags that are left.
    f = {0, 0, 0};
    EXPECT_EQ(dv_checkformat(st.get(), &f), DV_ERR_FORMAT);
}
