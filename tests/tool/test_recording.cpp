// Recording metadata of dvaudio: pack decoding (on streams from a real
// encoder and on built frames), recording splits, timecode arithmetic, the
// bext chunk (read back by hand and by the sound-file library) and output
// names.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/recording.h"
#include "dv_internal.h"
#include "dvbuilder.h"
#include "frames.h"
#include "sink/bext.h"
#include "sink/names.h"
#include "timeline/recordings.h"

using namespace dvaudio;
using dvtest::Pack;

namespace {

// ---- Packs written here, independently of the decoder ----

uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Timecode pack with the polarity and binary-group bits set, as tape
// signals leave them.
Pack tc_pack(int h, int m, int s, int f, bool df = false, bool cf = false) {
    // Two BCD digits share a byte with flags above them: tc_pack(1, 2, 3, 4) gives 13 04 83 82 C1,
    // where 0x80 and 0xC0 are the extra bits the decoder has to mask off. Values are not checked
    // here, so 24 hours or 60 seconds can be written on purpose for the rejection cases.
    return {0x13, uint8_t((cf ? 0x80 : 0) | (df ? 0x40 : 0) | bcd(f)), uint8_t(0x80 | bcd(s)),
            uint8_t(0x80 | bcd(m)), uint8_t(0xC0 | bcd(h))};
}
// The weekday shares a byte with the month, in the top three bits: week 4 and month 5 give 0x85.
// The default week 7 decodes to weekday -1 and the default tz 0xFF to no time zone. The year has
// two digits; the century is left to the decoder.
Pack date_pack(int yy, int month, int day, uint8_t id = 0x62, int week = 7, uint8_t tz = 0xFF) {
    return {id, tz, uint8_t(0xC0 | bcd(day)), uint8_t(week << 5 | bcd(month)), bcd(yy)};
}
// A negative frames value writes 0xFF, whose digits are above 9, and the decoder reports it as
// frames -1 while hours, minutes and seconds still count. The default id suits VAUX and subcode;
// 0x53 is the id used for the pack's audio form.
Pack time_pack(int h, int m, int s, uint8_t id = 0x63, int frames = -1) {
    return {id, uint8_t(frames < 0 ? 0xFF : 0xC0 | bcd(frames)), uint8_t(0x80 | bcd(s)),
            uint8_t(0x80 | bcd(m)), uint8_t(0xC0 | bcd(h))};
}

// ---- Pack positions in a built DIF channel ----

enum class Area { subcode, vaux, aaux };
// A spot for one five-byte pack. The channel comes last and has a default, so single-channel tests
// can leave it out of the braces. For audio blocks the slot is ignored, since such a block carries
// one pack.
struct Place {
    Area area;
    uint32_t seq, block, slot;  // block: subcode 0..1, VAUX 0..2, audio 0..8; slot: sync block / pack
    Pack pack;
    uint32_t channel = 0;       // DIF channel of the frame
};

// Byte offset of a pack from the start of the frame. A DIF sequence is 150 blocks of 80 bytes,
// 12000 in all, and each block opens with a 3-byte ID. For example vaux(2, 1, 7) lands at 24000 +
// 4 * 80 + 3 + 35 = 24358.
uint32_t pack_offset(const Place &p, uint8_t dsf) {
    // The channel stride depends on the system: 12 sequences in 625/50 make 144000 bytes, 10 in
    // 525/60 make 120000. A wrong dsf shifts packs of every channel but the first.
    const uint32_t base = p.channel * (dsf ? 144000 : 120000) + p.seq * 12000;
    switch (p.area) {
    // Block 0 of the sequence is its header, so subcode starts at block 1. A subcode sync block
    // takes 8 bytes, its own 3-byte ID and then the pack, which is why 3 is added a second time.
    case Area::subcode: return base + (1 + p.block) * 80 + 3 + 8 * p.slot + 3;
    // VAUX blocks follow at 3 to 5. Their 15 packs lie back to back, so the step is 5 bytes with
    // no ID in between.
    case Area::vaux: return base + (3 + p.block) * 80 + 3 + 5 * p.slot;
    // From block 6 on, one audio block is followed by 15 video blocks, hence the step of 16. The
    // pack comes directly after the block ID, ahead of the samples: audio block 4 has it at 70 *
    // 80 + 3 = 5603 within the sequence.
    case Area::aaux: return base + (6 + 16 * p.block) * 80 + 3;
    }
    return 0;
}

// Overwrites what the builder put there, without a range check. The sequence must stay below 10 in
// 525/60 and below 12 in 625/50, or the write lands in the next channel or past the frame. The dsf
// must match the one the frame was built with.
void put(std::vector<uint8_t> &frame, const Place &p, uint8_t dsf = 0) {
    std::memcpy(frame.data() + pack_offset(p, dsf), p.pack.data(), 5);
}

// Places are applied in order, so a later one at the same position wins. The built frame carries
// control packs of its own but no timecode, as the "none" vote case shows, so timecode counts in
// the tests come from the places alone.
std::vector<uint8_t> frame_with(const std::vector<Place> &places, uint8_t dsf = 0) {
    std::vector<uint8_t> f = dvtest::build_frame({dvtest::consumer(dsf)});
    for (const Place &p : places) put(f, p, dsf);
    return f;
}

// The metadata of a frame as the decode stage reads it: the packs of the
// audio blocks from the library probe's block report.
FrameMeta meta_of(const uint8_t *data, uint32_t length) {
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_blockreport blocks;
    // The result is not checked: OnlyWholeSequencesAreRead passes as little as 0 bytes and still
    // needs read_frame_meta to run on them.
    dv_probeframe(data, length, &info, DV_POLICY_STRUCTURAL, nullptr, &blocks);
    return read_frame_meta(data, length, blocks);
}
FrameMeta meta_of(const std::vector<uint8_t> &f) { return meta_of(f.data(), uint32_t(f.size())); }

// These overloads turn a missing value into "unknown", so that tables can hold the expected result
// as one string for both outcomes.
std::string text(const std::optional<Timecode> &v) { return v ? format_timecode(*v) : "unknown"; }
std::string text(const std::optional<RecDate> &v) { return v ? format_date(*v) : "unknown"; }
// format_time leaves the frames out, so tests that care about them look at the field itself.
std::string text(const std::optional<RecTime> &v) { return v ? format_time(*v) : "unknown"; }

// ---- Streams from a real encoder (tests/data/make_recording.sh) ----

struct EncodedCase {
    const char *file;
    uint32_t frame;
    uint8_t dsf;
    const char *timecode, *date, *time;
    // Timecode and control copies must all be seen, valid and agreeing. For date and time the
    // count covers packs seen, valid or not: the placeholder row expects 86 of each although
    // neither yields a value.
    uint16_t tc_copies, date_copies, time_copies, controls;
};

class Encoded : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(Encoded, DecodesWhatTheEncoderWrote) {
    const EncodedCase &c = GetParam();
    const std::vector<uint8_t> dv = dvtest::read_fixture(c.file);
    const uint32_t size = c.dsf ? 144000 : 120000;
    // Stops the test before the pointer below can run past a short or missing fixture. Frame 1 of
    // a 625/50 file needs at least 288000 bytes.
    ASSERT_GE(dv.size(), size_t(size) * (c.frame + 1));
    const FrameMeta m = meta_of(dv.data() + size_t(size) * c.frame, size);
    EXPECT_EQ(m.dsf, c.dsf);
    EXPECT_EQ(text(m.timecode), c.timecode);
    EXPECT_EQ(text(m.date), c.date);
    EXPECT_EQ(text(m.time), c.time);
    // Votes lists the copies seen, the copies that decoded to a valid value, the copies that back
    // the chosen value, and whether valid copies disagreed. With all copies good and equal the
    // three counts are the same.
    EXPECT_EQ(m.timecode_votes, (Votes{c.tc_copies, c.tc_copies, c.tc_copies, false}));
    EXPECT_EQ(m.date_votes.seen, c.date_copies);
    EXPECT_EQ(m.time_votes.seen, c.time_copies);
    EXPECT_FALSE(m.date_votes.disagree || m.time_votes.disagree);
    // Votes for "not marked" count as well, so a clear mark still has full votes behind it: 10
    // control packs in 525/60, 12 in 625/50.
    EXPECT_EQ(m.rec_start_votes, (Votes{c.controls, c.controls, c.controls, false}));
    EXPECT_FALSE(m.rec_start || m.rec_end);
    if (m.date) {
        EXPECT_EQ(m.date->weekday, 0);  // the encoder writes 0 whatever the day
        EXPECT_FALSE(m.date->tz);       // and no time zone
    }
    if (m.time) {
        // -1 stands for frames not recorded; the whole seconds are valid without them.
        EXPECT_EQ(m.time->frames, -1);
    }
}

// Copies per frame as the encoder lays them out (525/60; 625/50 in
// brackets): the timecode in all six sync blocks of both subcode blocks of
// the first six DIF sequences and in two of each of the rest, 88 (96); the
// date and the time each in two sync blocks of both subcode blocks of the
// second half, 16 (24), in two of the fifteen packs of every VAUX block, 60
// (72), and in one audio block of every DIF sequence, 10 (12).
INSTANTIATE_TEST_SUITE_P(
    Recording, Encoded,
    ::testing::Values(
        EncodedCase{"rec_ntsc_df.dv", 0, 0, "00:00:59;29", "2004-05-06", "07:08:09", 88, 86, 86, 10},
        EncodedCase{"rec_ntsc_df.dv", 1, 0, "00:01:00;02", "2004-05-06", "07:08:09", 88, 86, 86, 10},
        EncodedCase{"rec_pal_wrap.dv", 0, 1, "23:59:59:24", "1999-12-31", "23:59:59", 96, 108, 108, 12},
        EncodedCase{"rec_pal_wrap.dv", 1, 1, "00:00:00:00", "1999-12-31", "23:59:59", 96, 108, 108, 12},
        // No creation time given: the encoder writes the epoch, which is no date.
        EncodedCase{"ntsc_48k.dv", 0, 0, "00:00:00:00", "unknown", "unknown", 88, 86, 86, 10}));

// ---- Single packs ----

struct PackCase {
    const char *name;
    Pack pack;
    // Decides the frame limit and whether the drop-frame bit has a meaning. The date cases carry
    // it too, but a date does not depend on the system and their test does not read it.
    uint8_t dsf;
    const char *expected;  // formatted value or "unknown"
};

// Without this operator the test framework would print a failing parameter as raw bytes; the case
// name says which row failed.
std::ostream &operator<<(std::ostream &os, const PackCase &c) { return os << c.name; }

class TimecodePack : public ::testing::TestWithParam<PackCase> {};
TEST_P(TimecodePack, Decodes) {
    EXPECT_EQ(text(decode_timecode_pack(GetParam().pack.data(), GetParam().dsf)), GetParam().expected);
}
// Frames must stay below 30 in 525/60 and below 25 in 625/50, and one bad field rejects the whole
// pack. Drop-frame counting skips labels 00 and 01 at the start of each minute not divisible by
// ten: 00:01:00;01 does not exist and is rejected, while 00:01:00;02 and 00:10:00;00 do exist.
INSTANTIATE_TEST_SUITE_P(
    Recording, TimecodePack,
    ::testing::Values(PackCase{"drop_frame", tc_pack(1, 0, 0, 0, true), 0, "01:00:00;00"},
                      PackCase{"non_drop", tc_pack(1, 0, 0, 0), 0, "01:00:00:00"},
                      PackCase{"df_bit_means_nothing_in_625", tc_pack(1, 0, 0, 0, true), 1, "01:00:00:00"},
                      PackCase{"last_of_day", tc_pack(23, 59, 59, 29, true, true), 0, "23:59:59;29"},
                      PackCase{"frames_30_in_525", tc_pack(0, 0, 0, 30), 0, "unknown"},
                      PackCase{"frames_24_in_625", tc_pack(0, 0, 0, 24), 1, "00:00:00:24"},
                      PackCase{"frames_25_in_625", tc_pack(0, 0, 0, 25), 1, "unknown"},
                      PackCase{"hours_24", tc_pack(24, 0, 0, 0), 0, "unknown"},
                      PackCase{"minutes_60", tc_pack(0, 60, 0, 0), 0, "unknown"},
                      PackCase{"seconds_60", tc_pack(0, 0, 60, 0), 0, "unknown"},
                      PackCase{"units_above_9", Pack{0x13, 0x0A, 0x80, 0x80, 0xC0}, 0, "unknown"},
                      PackCase{"fill", Pack{0x13, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "unknown"},
                      PackCase{"dropped_label", tc_pack(0, 1, 0, 1, true), 0, "unknown"},
                      PackCase{"first_label_of_minute", tc_pack(0, 1, 0, 2, true), 0, "00:01:00;02"},
                      PackCase{"tenth_minute_keeps_00", tc_pack(0, 10, 0, 0, true), 0, "00:10:00;00"}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares whole structures because the formatted text has no place for the colour-frame flag.
// With both flags set the second byte is 0xC7, that is 0x80, 0x40 and frames 07.
TEST(TimecodePack, Flags) {
    const Pack p = tc_pack(12, 34, 56, 7, true, true);
    const auto tc = decode_timecode_pack(p.data(), 0);
    ASSERT_TRUE(tc);
    EXPECT_EQ(*tc, (Timecode{12, 34, 56, 7, true, true}));
    const Pack q = tc_pack(12, 34, 56, 7);
    EXPECT_EQ(*decode_timecode_pack(q.data(), 0), (Timecode{12, 34, 56, 7, false, false}));
}

class DatePack : public ::testing::TestWithParam<PackCase> {};
TEST_P(DatePack, Decodes) { EXPECT_EQ(text(decode_date_pack(GetParam().pack.data())), GetParam().expected); }
// Two-digit years split at 70: 70 to 99 belong to the 1900s and 00 to 69 to the 2000s. The day is
// checked against the real calendar, so 29 February passes in 2000 and fails in 2001. 1970-01-01
// is refused as an encoder's placeholder, while the day after it is a date like others.
INSTANTIATE_TEST_SUITE_P(
    Recording, DatePack,
    ::testing::Values(PackCase{"plain", date_pack(4, 5, 6), 0, "2004-05-06"},
                      PackCase{"year_70_is_1970", date_pack(70, 1, 2), 0, "1970-01-02"},
                      PackCase{"year_69_is_2069", date_pack(69, 12, 31), 0, "2069-12-31"},
                      PackCase{"year_99", date_pack(99, 12, 31), 0, "1999-12-31"},
                      PackCase{"leap_day", date_pack(0, 2, 29), 0, "2000-02-29"},
                      PackCase{"no_leap_day", date_pack(1, 2, 29), 0, "unknown"},
                      PackCase{"april_31", date_pack(4, 4, 31), 0, "unknown"},
                      PackCase{"day_0", date_pack(4, 5, 0), 0, "unknown"},
                      PackCase{"day_32", date_pack(4, 5, 32), 0, "unknown"},
                      PackCase{"month_0", date_pack(4, 0, 6), 0, "unknown"},
                      PackCase{"month_13", date_pack(4, 13, 6), 0, "unknown"},
                      PackCase{"2000_00_00", date_pack(0, 0, 0), 0, "unknown"},
                      PackCase{"2037_02_00", date_pack(37, 2, 0), 0, "unknown"},
                      PackCase{"epoch", date_pack(70, 1, 1), 0, "unknown"},
                      PackCase{"year_digit_above_9", Pack{0x62, 0xFF, 0xC6, 0x05, 0xA4}, 0, "unknown"},
                      PackCase{"fill", Pack{0x62, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "unknown"}),
    [](const auto &info) { return std::string(info.param.name); });

// Weekday and time zone are extras: when they are unusable the date itself must still decode,
// which the ASSERT in the loop holds for each row.
TEST(DatePack, WeekdayAndTimeZone) {
    struct Row {
        Pack pack;
        int8_t weekday;
        std::optional<TimeZone> tz;
    };
    // The time zone byte holds BCD hours below two flags: 0xC9 is 9 hours with both set, 0x63 is
    // 23 hours with just the 0x40 flag, the last field of TimeZone. Hours above 23 give no zone.
    // Both ids, 0x62 and 0x52, must decode alike.
    const Row rows[] = {
        {date_pack(4, 5, 6, 0x62, 4, 0xC9), 4, TimeZone{9, true, true}},
        {date_pack(4, 5, 6, 0x52, 0, 0x09), 0, TimeZone{9, false, false}},
        {date_pack(4, 5, 6, 0x62, 6, 0x63), 6, TimeZone{23, false, true}},
        {date_pack(4, 5, 6, 0x62, 7, 0x24), -1, std::nullopt},  // hours 24
        {date_pack(4, 5, 6, 0x62, 7, 0xFF), -1, std::nullopt},
    };
    for (const Row &r : rows) {
        const auto d = decode_date_pack(r.pack.data());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->weekday, r.weekday);
        EXPECT_EQ(d->tz, r.tz);
    }
}

class TimePack : public ::testing::TestWithParam<PackCase> {};
TEST_P(TimePack, Decodes) {
    const auto t = decode_time_pack(GetParam().pack.data(), GetParam().dsf);
    // The frames are appended by hand since format_time drops them, so "07:08:09.-1" means a valid
    // time with unknown frames.
    EXPECT_EQ(t ? format_time(*t) + "." + std::to_string(t->frames) : "unknown", GetParam().expected);
}
// Unlike in a timecode, frames out of range do not spoil the pack: 30 in 525/60 or 25 in 625/50
// just become -1. Hours, minutes or seconds out of range do reject it.
INSTANTIATE_TEST_SUITE_P(
    Recording, TimePack,
    ::testing::Values(PackCase{"frames_unknown", time_pack(7, 8, 9), 0, "07:08:09.-1"},
                      PackCase{"frames", time_pack(7, 8, 9, 0x53, 15), 0, "07:08:09.15"},
                      PackCase{"frames_30_in_525", time_pack(7, 8, 9, 0x63, 30), 0, "07:08:09.-1"},
                      PackCase{"frames_25_in_625", time_pack(7, 8, 9, 0x63, 25), 1, "07:08:09.-1"},
                      PackCase{"frames_24_in_625", time_pack(7, 8, 9, 0x63, 24), 1, "07:08:09.24"},
                      PackCase{"last_second", time_pack(23, 59, 59), 0, "23:59:59.-1"},
                      PackCase{"hours_24", time_pack(24, 0, 0), 0, "unknown"},
                      PackCase{"minutes_60", time_pack(0, 60, 0), 0, "unknown"},
                      PackCase{"seconds_60", time_pack(0, 0, 60), 0, "unknown"},
                      PackCase{"fill", Pack{0x63, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "unknown"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Votes over the copies of a frame ----

struct VoteCase {
    const char *name;
    // Places are listed in the order they occur in the frame, because a tie goes to the value that
    // is read first.
    std::vector<Place> places;
    const char *expected;
    // Expected counts in the order seen, valid, for the winner, disagreement. Four copies of which
    // three are damaged give 4, 1, 1, false: damage is not disagreement.
    Votes votes;
    uint8_t dsf = 0;
};
std::ostream &operator<<(std::ostream &os, const VoteCase &c) { return os << c.name; }

// Blocks run from 0 to 1 and slots from 0 to 5; larger numbers would write into a neighbouring
// block.
Place sub(uint32_t seq, uint32_t block, uint32_t slot, Pack p) { return {Area::subcode, seq, block, slot, p}; }
// Blocks run from 0 to 2 and slots from 0 to 14.
Place vaux(uint32_t seq, uint32_t block, uint32_t slot, Pack p) { return {Area::vaux, seq, block, slot, p}; }
// An audio block whose pack the builder leaves free (not source or control).
Place aaux(uint32_t seq, uint32_t k, Pack p) { return {Area::aaux, seq, (seq & 1) ? k + 2 : k + 5, 0, p}; }

class TimecodeVotes : public ::testing::TestWithParam<VoteCase> {};
TEST_P(TimecodeVotes, Majority) {
    const FrameMeta m = meta_of(frame_with(GetParam().places, GetParam().dsf));
    EXPECT_EQ(text(m.timecode), GetParam().expected);
    EXPECT_EQ(m.timecode_votes, GetParam().votes);
}

// Both valid and sharing no field, so a result mixed from the two could not pass for either. A is
// the bytes 13 04 83 82 C1, which some cases below write out with other flag bits.
const Pack A = tc_pack(1, 2, 3, 4), B = tc_pack(5, 6, 7, 8);
// The id is right, so the copy counts as seen, but the units digits are 0xF and it has no valid
// value.
const Pack bad = Pack{0x13, 0x3F, 0x7F, 0x7F, 0x3F};

// n distinct timecodes (valid ones, or with hours 24) before two copies of A.
std::vector<Place> distinct_then_a(int n, bool valid) {
    std::vector<Place> out;
    // Fills the subcode positions in reading order: 12 per sequence, 6 per block. Copy 20 goes to
    // sequence 1, block 1, slot 2. The index is also the seconds value, so n must not exceed 60 if
    // the copies are to be valid.
    for (int i = 0; i < n; ++i)
        out.push_back(sub(uint32_t(i / 12), uint32_t(i / 6 % 2), uint32_t(i % 6), tc_pack(valid ? 0 : 24, 0, i, 0)));
    // Sequence 9 comes after all the copies above, so A is the last value to be met and has to
    // earn its win by count.
    out.push_back(sub(9, 1, 0, A));
    out.push_back(sub(9, 1, 1, A));
    return out;
}

// Flag bits without meaning must not split the vote: 0x44 equals A's 0x04 in 625/50 but is a
// second value in 525/60, where bit 0x40 is drop-frame. Twelve distinct values plus A are 13 and A
// wins with 2 votes. With 20 before it A finds no room, so the first value stays with its single
// vote. The 40 invalid copies take up no room, and A still wins with 2 of 42.
INSTANTIATE_TEST_SUITE_P(
    Recording, TimecodeVotes,
    ::testing::Values(
        VoteCase{"none", {}, "unknown", Votes{0, 0, 0, false}},
        VoteCase{"one", {sub(0, 0, 0, A)}, "01:02:03:04", Votes{1, 1, 1, false}},
        VoteCase{"majority", {sub(0, 0, 0, B), sub(1, 0, 0, A), sub(2, 1, 5, A), sub(3, 0, 2, B), sub(4, 0, 0, A)},
                 "01:02:03:04", Votes{5, 5, 3, true}},
        VoteCase{"tie_first_seen", {sub(0, 0, 0, B), sub(1, 0, 0, A)}, "05:06:07:08", Votes{2, 2, 1, true}},
        VoteCase{"tie_first_seen_other_order", {sub(0, 0, 0, A), sub(1, 0, 0, B)}, "01:02:03:04",
                 Votes{2, 2, 1, true}},
        VoteCase{"invalid_copies_do_not_vote",
                 {sub(0, 0, 0, bad), sub(0, 0, 1, bad), sub(0, 0, 2, bad), sub(5, 1, 3, A)}, "01:02:03:04",
                 Votes{4, 1, 1, false}},
        VoteCase{"tape_flags_do_not_split_votes",
                 {sub(0, 0, 0, A), sub(1, 0, 0, Pack{0x13, 0x04, 0x03, 0x02, 0x01})}, "01:02:03:04",
                 Votes{2, 2, 2, false}},
        VoteCase{"df_bit_does_not_split_votes_in_625",
                 {sub(0, 0, 0, A), sub(1, 0, 0, Pack{0x13, 0x44, 0x83, 0x82, 0xC1})}, "01:02:03:04",
                 Votes{2, 2, 2, false}, 1},
        VoteCase{"df_bit_is_a_value_in_525",
                 {sub(0, 0, 0, A), sub(1, 0, 0, Pack{0x13, 0x44, 0x83, 0x82, 0xC1})}, "01:02:03:04",
                 Votes{2, 2, 1, true}, 0},
        VoteCase{"colour_frame_is_a_value",
                 {sub(0, 0, 0, A), sub(1, 0, 0, tc_pack(1, 2, 3, 4, false, true))}, "01:02:03:04",
                 Votes{2, 2, 1, true}},
        VoteCase{"many_values", distinct_then_a(12, true), "01:02:03:04", Votes{14, 14, 2, true}},
        VoteCase{"damage_does_not_crowd_out", distinct_then_a(40, false), "01:02:03:04", Votes{42, 2, 2, false}},
        // Beyond the distinct values told apart the first of them stays.
        VoteCase{"too_many_values", distinct_then_a(20, true), "00:00:00:00", Votes{22, 22, 1, true}},
        VoteCase{"in_vaux_and_aaux_too", {vaux(2, 1, 7, A), aaux(3, 0, A)}, "01:02:03:04", Votes{2, 2, 2, false}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DateVotes, EveryAreaVotes) {
    // One date in VAUX twice, another in subcode and AAUX three times.
    const Pack d1 = date_pack(4, 5, 6), d2 = date_pack(5, 6, 7, 0x62), d2a = date_pack(5, 6, 7, 0x52);
    // Votes are pooled over the areas: VAUX gives d1 two copies, first in reading order, while
    // subcode and audio together give the other date three. That works only if ids 0x62 and 0x52
    // with the same date count as one value.
    const FrameMeta m = meta_of(frame_with({vaux(0, 0, 0, d1), vaux(0, 0, 14, d1), sub(6, 1, 1, d2),
                                            aaux(7, 0, d2a), aaux(8, 1, d2a)}));
    EXPECT_EQ(text(m.date), "2005-06-07");
    EXPECT_EQ(m.date_votes, (Votes{5, 5, 3, true}));
}

TEST(TimeVotes, ThePlaceholderDatesTimeIsNoTime) {
    // An encoder's epoch placeholder: its time (seconds since the encoder
    // started) is unknown with it, at midnight and after; a real date's
    // midnight stays.
    FrameMeta m = meta_of(frame_with({vaux(0, 0, 0, date_pack(70, 1, 1)), vaux(0, 0, 1, time_pack(0, 0, 0))}));
    EXPECT_EQ(text(m.time), "unknown");
    m = meta_of(frame_with({vaux(0, 0, 0, date_pack(70, 1, 1)), vaux(0, 0, 1, time_pack(0, 0, 1))}));
    EXPECT_EQ(text(m.time), "unknown");
    EXPECT_FALSE(m.date);
    m = meta_of(frame_with({vaux(0, 0, 0, date_pack(4, 5, 6)), vaux(0, 0, 1, time_pack(0, 0, 0))}));
    EXPECT_EQ(text(m.time), "00:00:00");
}

// The bundled sample, written by ffmpeg without a creation time: the epoch
// placeholder as the date and the encoder's seconds as the time, in every
// frame; neither is a recording date or time.
TEST(TimeVotes, AnEncodersPlaceholderIsUnknownInEveryFrame) {
    std::ifstream in(DV_SAMPLES "/sample.dv", std::ios::binary);
    const std::vector<uint8_t> dv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An unreadable file gives an empty vector and stops here, before frame 89 is addressed at 89
    // * 120000.
    ASSERT_EQ(dv.size(), 90u * 120000);
    for (uint32_t frame : {0u, 30u, 89u}) {
        const FrameMeta m = meta_of(dv.data() + size_t(frame) * 120000, 120000);
        EXPECT_EQ(text(m.date), "unknown") << frame;
        EXPECT_EQ(text(m.time), "unknown") << frame;
        // Separates a rejected placeholder from missing packs, as both come out as "unknown".
        EXPECT_GT(m.date_votes.seen, 0u) << frame;  // the packs are there
    }
}

// REC START / REC END marked in the control packs of the first n DIF
// sequences of ten.
struct MarkCase {
    // The marked sequences are the first ones, so with 5 of 10 marked the marked value is also the
    // one met first.
    unsigned marked;
    bool set;
    Votes votes;
};

// The limit is inclusive: 4 marks of 10 leave it clear with 6 votes against, while 5 set it with 5
// votes. The third count belongs to the outcome, so it falls from 10 to 5 and then rises again.
TEST(RecMarks, AtLeastHalfOfTheCopies) {
    const MarkCase cases[] = {{0, false, {10, 10, 10, false}}, {1, false, {10, 10, 9, true}},
                              {4, false, {10, 10, 6, true}},   {5, true, {10, 10, 5, true}},
                              {9, true, {10, 10, 9, true}},    {10, true, {10, 10, 10, false}}};
    for (int which = 0; which < 2; ++which)
        for (const MarkCase &c : cases) {
            std::vector<uint8_t> f = dvtest::build_frame({dvtest::consumer()});
            // The marks are active low: a control pack with the field at 0 has the mark set. The
            // rest of the pack keeps the builder's defaults.
            dvtest::ControlPack cp;
            (which == 0 ? cp.rec_st : cp.rec_end) = 0;
            // The writes replace the builder's own control packs, which sit in audio block 4 of
            // even sequences and block 1 of odd ones. The total therefore stays at 10 copies.
            for (uint32_t s = 0; s < c.marked; ++s)
                put(f, Place{Area::aaux, s, (s & 1) ? 1u : 4u, 0, cp.bytes()});
            const FrameMeta m = meta_of(f);
            SCOPED_TRACE(std::to_string(which) + " marked " + std::to_string(c.marked));
            EXPECT_EQ(which == 0 ? m.rec_start : m.rec_end, c.set);
            EXPECT_EQ(which == 0 ? m.rec_start_votes : m.rec_end_votes, c.votes);
            // The other mark must stay clear, which would catch the two bits being mixed up.
            EXPECT_FALSE(which == 0 ? m.rec_end : m.rec_start);
        }
}

// ---- Where the packs sit ----

TEST(Positions, EveryPackPositionIsRead) {
    // The positions add up to 12 subcode, 45 VAUX and 10 audio packs, 67 copies in 525/60 and 68
    // in 625/50. All hold A, so a position that is skipped shows up as a lower count.
    std::vector<Place> places;
    // Sequence 9 is used because it is the last of a 525/60 frame, where a loop that ends too
    // early would miss it.
    for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t k = 0; k < 6; ++k) places.push_back(sub(9, b, k, A));
    for (uint32_t b = 0; b < 3; ++b)
        for (uint32_t k = 0; k < 15; ++k) places.push_back(vaux(9, b, k, A));
    for (uint32_t s = 0; s < 10; ++s) places.push_back(aaux(s, 0, A));
    for (uint8_t dsf : {0, 1}) {
        std::vector<Place> here = places;
        if (dsf) here.push_back(aaux(11, 1, A));  // the last sequence of 625/50
        const FrameMeta m = meta_of(frame_with(here, dsf));
        EXPECT_EQ(m.dsf, dsf);
        EXPECT_EQ(m.timecode_votes, (Votes{uint16_t(here.size()), uint16_t(here.size()),
                                           uint16_t(here.size()), false}));
    }
}

TEST(Positions, EveryDifChannel) {
    std::vector<uint8_t> f = dvtest::build_frame({dvtest::dv50(0), dvtest::dv50(1)});
    Place p = sub(3, 1, 2, A);
    // Moves the pack into the second half of the 240000-byte frame: 120000 + 36000 + 160 + 22 =
    // 156182. Reading the first channel alone would find no timecode.
    p.channel = 1;
    put(f, p);
    const FrameMeta m = meta_of(f);
    EXPECT_EQ(text(m.timecode), "01:02:03:04");
    EXPECT_EQ(m.rec_start_votes.seen, 20);  // both DIF channels' control packs
}

TEST(Positions, AudioBlockOutOfPlace) {
    // The first audio block of DIF sequence 2 swapped with the video block after it.
    std::vector<uint8_t> f = frame_with({aaux(2, 0, A)});
    // The moved block is audio block 0, while the timecode sits in block 5 of this sequence and
    // the control pack in block 4. Both must be found as before, so one misplaced block may not
    // upset the reading of its neighbours.
    const uint32_t a = dvtest::audio_block(2, 0);
    std::vector<uint8_t> tmp(f.begin() + a, f.begin() + a + 80);
    // The audio block has been saved in tmp, so it can be overwritten first. The two 80-byte
    // ranges touch but do not overlap, as memcpy requires.
    std::memcpy(f.data() + a, f.data() + a + 80, 80);
    std::memcpy(f.data() + a + 80, tmp.data(), 80);
    const FrameMeta m = meta_of(f);
    EXPECT_EQ(text(m.timecode), "01:02:03:04");
    EXPECT_EQ(m.rec_start_votes.seen, 10);
}

TEST(Positions, OnlyWholeSequencesAreRead) {
    std::vector<uint8_t> f = frame_with({sub(0, 0, 0, A), sub(9, 0, 0, B)});
    // Cut inside the last DIF sequence: its packs are not read.
    std::vector<uint8_t> cut(f.begin(), f.begin() + 9 * 12000 + 500);
    // B lies at 108086 and the cut is at 108500, so its bytes are all present. It is still ignored
    // because its sequence is incomplete, and A remains as the single copy.
    FrameMeta m = meta_of(cut);
    EXPECT_EQ(text(m.timecode), "01:02:03:04");
    EXPECT_EQ(m.timecode_votes.seen, 1);
    // The sizes cover no data, a fragment of a block, a cut subcode area and one byte short of a
    // sequence. At 100 and 11999 bytes the pack A, at offset 86, is there in full and still must
    // not be read.
    for (uint32_t n : {0u, 7u, 100u, 11999u}) {
        std::vector<uint8_t> tiny(f.begin(), f.begin() + n);
        m = meta_of(tiny.data(), n);
        EXPECT_FALSE(m.timecode || m.date || m.time || m.rec_start || m.rec_end);
        EXPECT_EQ(m.timecode_votes.seen + m.rec_start_votes.seen, 0);
    }
}

// A semicolon before the frames marks drop-frame, a colon the rest. The 12 frames of the time do
// not appear in its text.
TEST(Formatting, Values) {
    EXPECT_EQ(format_timecode({1, 0, 0, 0, true, false}), "01:00:00;00");
    EXPECT_EQ(format_timecode({23, 59, 59, 24, false, false}), "23:59:59:24");
    EXPECT_EQ(format_date({2004, 5, 6, -1, std::nullopt}), "2004-05-06");
    EXPECT_EQ(format_time({7, 8, 9, 12}), "07:08:09");
}

// ---- Timecode arithmetic ----

struct ArithmeticCase {
    Timecode tc;
    uint8_t dsf;
    uint32_t rate;
    uint64_t frames, samples;
};

// A drop-frame label first loses the labels skipped before it: 00:01:00;02 is label 1802 and frame
// 1800. Frames then become samples at 30000/1001 or 25 per second, 1800 * 1601.6 = 2882880 at 48
// kHz, rounded to the nearest sample with halves going up.
TEST(TimecodeArithmetic, FramesAndSamplesSinceMidnight) {
    const ArithmeticCase cases[] = {
        // 107892 frames of 1001/30000 s: 3599.9964 s, 172799827.2 samples.
        {{1, 0, 0, 0, true}, 0, 48000, 107892, 172799827},
        {{23, 59, 59, 29, true}, 0, 48000, 2589407, 4147194251},
        {{0, 10, 0, 0, true}, 0, 48000, 17982, 28799971},
        {{0, 1, 0, 2, true}, 0, 48000, 1800, 2882880},
        {{0, 0, 59, 29, true}, 0, 48000, 1799, 2881278},  // 2881278.4
        {{1, 0, 0, 0, false}, 0, 48000, 108000, 172972800},
        {{0, 0, 0, 1, false}, 0, 32000, 1, 1068},    // 1067.73
        {{0, 0, 0, 1, false}, 0, 44100, 1, 1471},    // 1471.47
        {{0, 0, 1, 20, false}, 0, 44100, 50, 73574},  // 73573.5, half up
        {{1, 0, 0, 0, false}, 1, 48000, 90000, 172800000},
        {{23, 59, 59, 24, false}, 1, 48000, 2159999, 4147198080},
        {{0, 0, 0, 1, false}, 1, 44100, 1, 1764},
        {{0, 0, 0, 1, false}, 1, 32000, 1, 1280},
    };
    for (const ArithmeticCase &c : cases) {
        SCOPED_TRACE(format_timecode(c.tc) + " dsf " + std::to_string(c.dsf) + " " + std::to_string(c.rate));
        EXPECT_EQ(timecode_to_frame_count(c.tc, c.dsf), c.frames);
        EXPECT_EQ(time_reference_samples(c.tc, c.dsf, c.rate), c.samples);
    }
    // A drop-frame day is 24 * 107892 = 2589408 frames, one more than the count for 23:59:59;29
    // above. The drop-frame flag makes no difference in 625/50, where a day is 24 * 3600 * 25
    // frames.
    EXPECT_EQ(timecode_day_frames(true, 0), 2589408u);
    EXPECT_EQ(timecode_day_frames(false, 0), 2592000u);
    EXPECT_EQ(timecode_day_frames(false, 1), 2160000u);
    EXPECT_EQ(timecode_day_frames(true, 1), 2160000u);
}

// ---- Recording splits ----

struct Step {
    std::optional<Timecode> tc;
    std::optional<RecDate> date;
    std::optional<RecTime> time;
    bool rec_start = false;
    bool config = false;
    const char *expect = "";  // "" no split, else the reasons joined by '+'
    // Skipped frames still advance the frame number, so they count as elapsed time when the next
    // timecode is judged.
    uint32_t skip = 0;        // frames without metadata before this one
};

struct SplitCase {
    const char *name;
    uint8_t dsf;
    // The date gap allowed, in seconds. Without a value date jumps are not looked for at all, and
    // a jump of almost two hours does not split.
    std::optional<double> gap;
    std::vector<Step> steps;
};
std::ostream &operator<<(std::ostream &os, const SplitCase &c) { return os << c.name; }

// The reasons are walked in a fixed order, so a split with several of them has one spelling, such
// as "rec-start+config-change", for the tables to compare with.
std::string reasons(const Split &s) {
    std::string out;
    for (SplitReason r : {SplitReason::first, SplitReason::rec_start, SplitReason::timecode_jump,
                          SplitReason::date_jump, SplitReason::config_change})
        if (s.has(r)) {
            if (!out.empty()) out += '+';
            out += split_reason_name(r);
        }
    return out;
}

Timecode T(int h, int m, int s, int f, bool df = false) {
    return {uint8_t(h), uint8_t(m), uint8_t(s), uint8_t(f), df, false};
}
RecDate D(int y, int mo, int d) { return {y, uint8_t(mo), uint8_t(d), -1, std::nullopt}; }
RecTime H(int h, int m, int s) { return {uint8_t(h), uint8_t(m), uint8_t(s), -1}; }

// Gives a frame with nothing but a timecode; clock and rec do the same for date with time and for
// the marks. A step thus tests one source of splits while the others stay unknown.
Step tc(Timecode t, const char *expect = "", uint32_t skip = 0) { return {t, {}, {}, false, false, expect, skip}; }
Step clock(RecDate d, RecTime t, const char *expect = "", uint32_t skip = 0) {
    return {{}, d, t, false, false, expect, skip};
}
Step rec(bool start, bool config, const char *expect) { return {{}, {}, {}, start, config, expect, 0}; }

class Splits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splits, Decisions) {
    const SplitCase &c = GetParam();
    // One splitter serves the whole case, because each decision depends on the frames fed before
    // it. Frames must go in with rising numbers.
    RecordingSplitter splitter(c.gap);
    uint64_t frame = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        // Empty frames must not start a recording. This holds because no case skips before its
        // first step; the very first frame fed starts one whatever it contains.
        for (uint32_t k = 0; k < s.skip; ++k)
            EXPECT_FALSE(splitter.feed(frame++, FrameMeta{}, c.dsf, false).starts) << "skipped before " << i;
        FrameMeta m;
        m.timecode = s.tc, m.date = s.date, m.time = s.time, m.rec_start = s.rec_start;
        const Split got = splitter.feed(frame++, m, c.dsf, s.config);
        EXPECT_EQ(reasons(got), s.expect) << "step " << i;
        EXPECT_EQ(got.starts, *s.expect != 0) << "step " << i;
        if (got.starts) {
            // Several reasons can apply at once, and the one reported as the main reason must be
            // among them.
            EXPECT_TRUE(got.has(got.reason)) << "step " << i;
        }
    }
}

// A timecode may run ahead by a second before it splits: 10:00 to 11:01 is 31 frames in 525/60 and
// passes, the next step of 33 does not. Missing frames count as elapsed: after 39 of them an
// advance of 40 fits, but after 8 an advance of 49 is 40 too many. Midnight wraps, and a repeated
// label is tolerated. REC START splits when it appears, not while it lasts. The clock has whole
// seconds, so a one-second step passes even with a gap of 0.1.
INSTANTIATE_TEST_SUITE_P(
    Recording, Splits,
    ::testing::Values(
        SplitCase{"continuous", 0, {}, {tc(T(0, 0, 0, 0), "first"), tc(T(0, 0, 0, 1)), tc(T(0, 0, 0, 2))}},
        SplitCase{"drop_frame_minute", 0, {},
                  {tc(T(0, 0, 59, 28, true), "first"), tc(T(0, 0, 59, 29, true)), tc(T(0, 1, 0, 2, true))}},
        SplitCase{"drop_frame_tenth_minute", 0, {}, {tc(T(0, 9, 59, 29, true), "first"), tc(T(0, 10, 0, 0, true))}},
        SplitCase{"non_drop_minute", 0, {}, {tc(T(0, 0, 59, 29), "first"), tc(T(0, 1, 0, 0))}},
        SplitCase{"midnight_625", 1, {}, {tc(T(23, 59, 59, 24), "first"), tc(T(0, 0, 0, 0))}},
        SplitCase{"midnight_drop_frame", 0, {}, {tc(T(23, 59, 59, 29, true), "first"), tc(T(0, 0, 0, 0, true))}},
        SplitCase{"backwards", 0, {}, {tc(T(0, 0, 10, 5), "first"), tc(T(0, 0, 10, 4), "timecode-jump")}},
        SplitCase{"repeated_is_no_jump", 0, {}, {tc(T(0, 0, 10, 5), "first"), tc(T(0, 0, 10, 5))}},
        SplitCase{"forward_one_second_525", 0, {},
                  {tc(T(0, 0, 10, 0), "first"), tc(T(0, 0, 11, 1)), tc(T(0, 0, 12, 4), "timecode-jump")}},
        SplitCase{"forward_one_second_625", 1, {},
                  {tc(T(0, 0, 10, 0), "first"), tc(T(0, 0, 11, 1)), tc(T(0, 0, 12, 4), "timecode-jump")}},
        SplitCase{"forward_over_drop_frame_labels", 0, {},
                  // 00:00:59;29 to 00:01:01;02 is 31 frames: one second and one frame
                  {tc(T(0, 0, 59, 29, true), "first"), tc(T(0, 1, 1, 1, true)),
                   tc(T(0, 1, 0, 0, false), "timecode-jump")}},
        SplitCase{"frames_without_timecode_count", 0, {},
                  {tc(T(0, 0, 10, 0), "first"), tc(T(0, 0, 11, 10), "", 39), tc(T(0, 0, 11, 11)),
                   tc(T(0, 0, 13, 0), "timecode-jump", 8)}},
        SplitCase{"rec_start_edge", 0, {},
                  {rec(true, false, "first+rec-start"), rec(true, false, ""), rec(false, false, ""),
                   rec(true, false, "rec-start"), rec(true, false, ""), rec(false, false, "")}},
        SplitCase{"config_change", 0, {},
                  {rec(false, false, "first"), rec(false, true, "config-change"),
                   rec(true, true, "rec-start+config-change")}},
        SplitCase{"config_change_on_first_frame", 0, {}, {rec(false, true, "first+config-change")}},
        SplitCase{"date_jump_off_without_gap", 0, {},
                  {clock(D(2004, 5, 6), H(7, 8, 9), "first"), clock(D(2004, 5, 6), H(9, 0, 0))}},
        SplitCase{"date_jump", 0, 60.0,
                  {clock(D(2004, 5, 6), H(7, 8, 9), "first"), clock(D(2004, 5, 6), H(7, 8, 9), "", 28),
                   clock(D(2004, 5, 6), H(7, 8, 10)), clock(D(2004, 5, 6), H(7, 9, 9), "", 900),
                   clock(D(2004, 5, 6), H(7, 10, 20), "date-jump"),
                   clock(D(2004, 5, 6), H(7, 9, 0), "date-jump")}},
        SplitCase{"date_jump_across_midnight", 1, 5.0,
                  {clock(D(1999, 12, 31), H(23, 59, 59), "first"), clock(D(2000, 1, 1), H(0, 0, 0), "", 24),
                   clock(D(2000, 1, 2), H(0, 0, 0), "date-jump")}},
        SplitCase{"date_gap_below_the_packs_resolution", 0, 0.1,
                  {clock(D(2004, 5, 6), H(7, 8, 9), "first"), clock(D(2004, 5, 6), H(7, 8, 10)),
                   clock(D(2004, 5, 6), H(7, 8, 12), "date-jump")}},
        SplitCase{"time_without_date", 0, 1.0,
                  {{{}, {}, H(7, 8, 9), false, false, "first", 0}, {{}, {}, H(9, 0, 0), false, false, "", 0}}},
        SplitCase{"unknown_values_never_split", 0, 1.0,
                  {tc(T(5, 0, 0, 0), "first"), clock(D(2004, 5, 6), H(7, 8, 9)), rec(false, false, ""),
                   tc(T(5, 0, 0, 3))}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecordingLog, Summaries) {
    // Two seconds of date gap are allowed, so the step from 07:08:09 to 07:08:10 two frames later
    // stays in one recording.
    RecordingLog log(2.0);
    auto meta = [](std::optional<Timecode> t, std::optional<RecDate> d, std::optional<RecTime> h, bool start) {
        FrameMeta m;
        m.timecode = t, m.date = d, m.time = h, m.rec_start = start;
        return m;
    };
    // The first recording begins on a frame without metadata. Its first timecode, date and time
    // must then come from the next frame that has them, not stay unknown.
    log.feed(0, meta({}, {}, {}, false), 1, false);
    log.feed(1, meta(T(1, 0, 0, 0), D(2004, 5, 6), H(7, 8, 9), false), 1, false);
    log.feed(2, meta(T(1, 0, 0, 1), D(2004, 5, 6), {}, false), 1, false);
    // This frame has a time but no date. The end time still moves on to 07:08:10.
    log.feed(3, meta({}, {}, H(7, 8, 10), false), 1, false);
    // Three reasons meet here: the mark, an hour's jump in timecode and a new day. One new
    // recording results, not three.
    log.feed(4, meta(T(2, 0, 0, 0), D(2004, 5, 7), H(8, 0, 0), true), 1, false);
    log.feed(5, meta({}, {}, {}, false), 1, true);
    ASSERT_EQ(log.recordings().size(), 3u);
    // The references point into the log, so nothing more may be fed while they are in use.
    const RecordingSummary &a = log.recordings()[0], &b = log.recordings()[1], &c = log.recordings()[2];
    EXPECT_EQ(a.first_frame, 0u);
    EXPECT_EQ(a.last_frame, 3u);
    EXPECT_EQ(a.reason, SplitReason::first);
    EXPECT_EQ(text(a.first_timecode), "01:00:00:00");
    EXPECT_EQ(text(a.last_timecode), "01:00:00:01");
    EXPECT_EQ(text(a.start_date), "2004-05-06");
    EXPECT_EQ(text(a.start_time), "07:08:09");
    EXPECT_EQ(text(a.end_time), "07:08:10");
    EXPECT_EQ(b.first_frame, 4u);
    EXPECT_EQ(b.last_frame, 4u);
    // When reasons coincide REC START takes precedence over the jumps.
    EXPECT_EQ(b.reason, SplitReason::rec_start);  // also a timecode and a date jump
    EXPECT_EQ(text(b.start_date), "2004-05-07");
    EXPECT_EQ(text(b.end_date), "2004-05-07");
    EXPECT_EQ(c.reason, SplitReason::config_change);
    // Values must not be carried over from the recording before: the third one has a single frame
    // without metadata, so everything stays unknown.
    EXPECT_FALSE(c.first_timecode || c.start_date || c.start_time);
}

// ---- bext ----

struct Reader {
    // Held by reference, so the bytes must outlive the reader. There is no bounds check; callers
    // ask for no more than the chunk holds.
    const std::vector<uint8_t> &b;
    size_t at = 0;
    std::string text(size_t n) {
        std::string s(reinterpret_cast<const char *>(b.data() + at), n);
        at += n;
        return s;
    }
    // Reads an n-byte little-endian number, n up to 8, lowest byte first, and moves on past it.
    uint64_t le(unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
        at += n;
        return v;
    }
};

// The text must not be longer than width, since the unsigned difference would wrap to a huge
// count.
std::string padded(const std::string &s, size_t width) { return s + std::string(width - s.size(), '\0'); }

TEST(Bext, ChunkFieldByField) {
    BextFields f;
    f.description = "Tape 3, recording 2";
    f.originator_reference = "tape3.dv";
    f.origination_date = "2004-05-06";
    f.origination_time = "07:08:09";
    // More than 32 bits, so that the low and high halves both have content: 0x3456789A and 0x12.
    f.time_reference = 0x123456789AULL;
    f.coding_history = coding_history_line(48000, 16, 2, "DV") + "\n" + "A=PCM,F=48000,W=16,M=stereo,T=dvaudio";
    const std::vector<uint8_t> c = bext_chunk(f);
    Reader r{c};
    EXPECT_EQ(r.text(4), "bext");
    const uint64_t size = r.le(4);
    // The size field leaves out the 8 bytes of tag and size. It is even here because the chunk
    // pads its text and counts the padding.
    EXPECT_EQ(size + 8, c.size());
    EXPECT_EQ(size % 2, 0u);
    EXPECT_EQ(r.text(256), padded(f.description, 256));
    // The originator was not set, so this is the default of BextFields.
    EXPECT_EQ(r.text(32), padded("dvaudio", 32));
    EXPECT_EQ(r.text(32), padded("tape3.dv", 32));
    EXPECT_EQ(r.text(10), "2004-05-06");
    EXPECT_EQ(r.text(8), "07:08:09");
    EXPECT_EQ(r.le(4), 0x3456789Au);
    EXPECT_EQ(r.le(4), 0x12u);
    EXPECT_EQ(r.le(2), 1u);
    EXPECT_EQ(r.text(64 + 10 + 180), std::string(254, '\0'));
    // The fixed part adds up to 256 + 32 + 32 + 10 + 8 + 4 + 4 + 2 + 254 = 602 bytes, with the
    // coding history after it.
    EXPECT_EQ(r.at, 8u + 602u);
    const std::string history =
        "A=PCM,F=48000,W=16,M=stereo,T=DV\r\nA=PCM,F=48000,W=16,M=stereo,T=dvaudio\r\n";
    // Both lines end in CR LF, the last one too, although the input had a single LF between them.
    // That makes 34 + 39 = 73 bytes, so one zero is added to reach an even length.
    EXPECT_EQ(r.text(c.size() - r.at), padded(history, history.size() + history.size() % 2));
}

TEST(Bext, TextFields) {
    struct Row {
        std::string in, description, originator, history;
    };
    const std::string a31(31, 'a'), b300(300, 'b');
    // One character outside printable ASCII becomes one '?', however many UTF-8 bytes it has, and
    // a stray byte counts as one. The replacement comes before the cut, so a 32-byte field cannot
    // end inside a sequence. Line breaks survive just in the coding history, as CR LF; elsewhere
    // CR and LF become a '?' each. Text gets a closing CR LF there, an empty history stays empty.
    const Row rows[] = {
        {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "Caf? ??", "Caf? ??", "Caf? ??\r\n"},
        {"tab\there", "tab?here", "tab?here", "tab?here\r\n"},
        {a31 + "\xC3\xA9xyz", a31 + "?xyz", a31 + "?", a31 + "?xyz\r\n"},  // cut after the '?'
        {b300, std::string(256, 'b'), std::string(32, 'b'), b300 + "\r\n"},
        {"\x80stray", "?stray", "?stray", "?stray\r\n"},
        {"one\r\ntwo\nthree\n", "one??two?three?", "one??two?three?", "one\r\ntwo\r\nthree\r\n"},
        {"", "", "", ""},
    };
    for (const Row &row : rows) {
        BextFields f;
        f.description = f.originator = f.coding_history = row.in;
        const std::vector<uint8_t> c = bext_chunk(f);
        // Starts behind the tag and the size, which the test above covers.
        Reader r{c, 8};
        EXPECT_EQ(r.text(256), padded(row.description, 256)) << row.in;
        EXPECT_EQ(r.text(32), padded(row.originator, 32)) << row.in;
        r.at = 8 + 602;
        const std::string expect = row.history.size() % 2 ? row.history + '\0' : row.history;
        EXPECT_EQ(r.text(c.size() - r.at), expect) << row.in;
    }
}

// The mode follows the channel count: 1 is mono, 2 stereo, 4 multichannel. The line comes without
// a line end; bext_chunk adds that.
TEST(Bext, CodingHistoryLine) {
    EXPECT_EQ(coding_history_line(48000, 16, 2, "DV"), "A=PCM,F=48000,W=16,M=stereo,T=DV");
    EXPECT_EQ(coding_history_line(32000, 16, 1, "DV"), "A=PCM,F=32000,W=16,M=mono,T=DV");
    EXPECT_EQ(coding_history_line(32000, 12, 4, "DV 12-bit"), "A=PCM,F=32000,W=12,M=multichannel,T=DV 12-bit");
}

TEST(Bext, VorbisComments) {
    BextFields f;
    f.description = "Tape 3";
    f.origination_date = "2004-05-06";
    f.origination_time = "07:08:09";
    f.time_reference = 172799827;
    f.coding_history = "A=PCM,F=48000,W=16,M=stereo,T=DV\r\nsecond";
    using P = std::vector<std::pair<std::string, std::string>>;
    // The order of the comments is part of the check. Date and time merge into one DATE, and the
    // CR LF of the history becomes a plain LF.
    EXPECT_EQ(vorbis_comments(f), (P{{"DESCRIPTION", "Tape 3"},
                                     {"ORIGINATOR", "dvaudio"},
                                     {"DATE", "2004-05-06T07:08:09"},
                                     {"TIME_REFERENCE", "172799827"},
                                     {"CODING_HISTORY", "A=PCM,F=48000,W=16,M=stereo,T=DV\nsecond"}}));
    BextFields g;
    // Clears the default originator. Empty fields produce no comment, whereas TIME_REFERENCE is
    // written even when it is 0. UTF-8 stays as it is here, unlike in the bext chunk.
    g.originator = "";
    g.originator_reference = "t\xC3\xA9.dv";
    g.origination_time = "07:08:09";  // no date: no DATE
    EXPECT_EQ(vorbis_comments(g), (P{{"ORIGINATOR_REFERENCE", "t\xC3\xA9.dv"}, {"TIME_REFERENCE", "0"}}));
}

// A tiny WAV or RF64 as the tool's writer lays it out: fmt, then bext, then data.
std::vector<uint8_t> tiny_wav(const std::vector<uint8_t> &bext, bool rf64, const std::vector<int16_t> &pcm) {
    std::vector<uint8_t> out;
    auto tag = [&](const char *t) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(t[i]));
    };
    auto le = [&](uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    const uint64_t data = pcm.size() * 2;
    // Counts what follows the RIFF size field: "WAVE", the ds64 chunk of 8 + 28 bytes for RF64,
    // fmt with 8 + 16, bext including its own header, then the data header and the samples. With a
    // 644-byte bext and 6 samples that is 692, or 728 for RF64.
    const uint64_t riff = 4 + (rf64 ? 36 : 0) + 24 + bext.size() + 8 + data;
    tag(rf64 ? "RF64" : "RIFF");
    // In RF64 the 32-bit size fields hold all ones, and a reader takes the real sizes from ds64.
    // The data chunk below does the same.
    le(rf64 ? 0xFFFFFFFFu : riff, 4);
    tag("WAVE");
    if (rf64) {
        tag("ds64");
        // The 28 bytes are the RIFF size, the data size and the sample count in 64 bits each, plus
        // an empty table's length. The count is per channel, hence half of the stereo samples.
        le(28, 4), le(riff, 8), le(data, 8), le(pcm.size() / 2, 8), le(0, 4);
    }
    tag("fmt ");
    // 16-bit stereo PCM at 48 kHz: 192000 bytes per second and 4 bytes per sample frame.
    le(16, 4), le(1, 2), le(2, 2), le(48000, 4), le(48000 * 4, 4), le(4, 2), le(16, 2);
    out.insert(out.end(), bext.begin(), bext.end());
    tag("data");
    le(rf64 ? 0xFFFFFFFFu : data, 4);
    for (int16_t s : pcm) le(uint16_t(s), 2);
    return out;
}

TEST(Bext, SoundFileLibraryReadsTheChunk) {
    BextFields f;
    f.description = "Tape 3, recording 2";
    f.originator_reference = "tape3.dv";
    f.origination_date = "2004-05-06";
    f.origination_time = "07:08:09";
    // Gives 1 in the high half and 5 in the low one, so swapped or lost halves would show.
    f.time_reference = (uint64_t(1) << 32) + 5;
    f.coding_history = coding_history_line(48000, 16, 2, "DV");
    const std::vector<int16_t> pcm = {1, -2, 300, -400, 32767, -32768};
    for (bool rf64 : {false, true}) {
        SCOPED_TRACE(rf64 ? "RF64" : "WAV");
        // The process id keeps test runs side by side from sharing a file.
        const auto path = std::filesystem::temp_directory_path() /
                          ("dvaudio_bext_" + std::to_string(::getpid()) + (rf64 ? ".rf64" : ".wav"));
        const std::vector<uint8_t> file = tiny_wav(bext_chunk(f), rf64, pcm);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before sf_open reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                                    std::streamsize(file.size()));
        SF_INFO info{};
        SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        SF_BROADCAST_INFO bi{};
        ASSERT_EQ(sf_command(sf, SFC_GET_BROADCAST_INFO, &bi, sizeof bi), SF_TRUE);
        EXPECT_EQ(std::string(bi.description), f.description);
        EXPECT_EQ(std::string(bi.originator), "dvaudio");
        EXPECT_EQ(std::string(bi.originator_reference), "tape3.dv");
        // Date and time fill their fields to the last byte without a closing zero, so the length
        // has to be given. The texts above are shorter than their fields and end at a zero.
        EXPECT_EQ(std::string(bi.origination_date, 10), "2004-05-06");
        EXPECT_EQ(std::string(bi.origination_time, 8), "07:08:09");
        EXPECT_EQ(bi.time_reference_low, 5u);
        EXPECT_EQ(bi.time_reference_high, 1u);
        EXPECT_EQ(bi.version, 1);
        // Compares the 32 characters of the line and its CR LF, and leaves open what the library
        // may report after them.
        EXPECT_EQ(std::string(bi.coding_history, bi.coding_history_size).substr(0, 34),
                  "A=PCM,F=48000,W=16,M=stereo,T=DV\r\n");
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.frames, 3);
        std::vector<int16_t> back(6);
        EXPECT_EQ(sf_readf_short(sf, back.data(), 3), 3);
        // The samples come back unchanged, which shows that the bext chunk before them did not
        // shift the data.
        EXPECT_EQ(back, pcm);
        sf_close(sf);
        std::filesystem::remove(path);
    }
}

// ---- Output names ----

NameFields known_fields() {
    NameFields f;
    f.recdate = RecDate{2004, 5, 6, -1, std::nullopt};
    f.rectime = RecTime{7, 8, 9, -1};
    f.tc = Timecode{1, 0, 0, 12, true, false};
    f.part = 3;
    f.name = "tape3";
    return f;
}

TEST(Names, Expansion) {
    // All but the name is left unset, to get the fallback words such as "unknown-date".
    NameFields unknown;
    unknown.name = "tape3";
    NameFields hostile = known_fields();
    hostile.name = "../a b/\xC3\xA9t\xC3\xA9";
    NameFields dotted = known_fields();
    dotted.name = ".hidden";
    NameFields empty = known_fields();
    empty.name = "";
    struct Row {
        const char *tmpl;
        const NameFields *fields;
        const char *expected;
    };
    const NameFields known = known_fields();
    // Values are made fit for a file name, the template is not: a slash in the template makes a
    // directory, one in the name becomes '_'. A dot is replaced where it would open a path
    // component, so ".hidden" turns into "_hidden" after "/abs/" but is kept after "x". Time
    // separators become '-', an empty name becomes '_', and doubled braces give a literal one.
    const Row rows[] = {
        {"{name}-{recdate}_{rectime}.wav", &known, "tape3-2004-05-06_07-08-09.wav"},
        {"{name}-{part}-{tc}.flac", &known, "tape3-3-01-00-00-12.flac"},
        {"out/{recdate}/{name}.wav", &known, "out/2004-05-06/tape3.wav"},
        {"{recdate} {rectime} {tc}", &unknown, "unknown-date unknown-time unknown-tc"},
        {"{name}.wav", &hostile, "_._a_b__t_.wav"},
        {"/abs/{name}.wav", &dotted, "/abs/_hidden.wav"},
        {"x{name}.wav", &dotted, "x.hidden.wav"},
        {"{name}.wav", &empty, "_.wav"},
        {"{{{name}}}.wav", &known, "{tape3}.wav"},
        {"plain.wav", &known, "plain.wav"},
    };
    for (const Row &r : rows) EXPECT_EQ(expand_name_template(r.tmpl, *r.fields), r.expected) << r.tmpl;
}

TEST(Names, TemplateErrors) {
    struct Row {
        const char *tmpl, *message;
    };
    // Placeholders are case-sensitive, and offsets count bytes of the template from 0. A second
    // '{' before the closing brace blames the first one, as in "{na{me}".
    const Row rows[] = {
        {"{date}.wav", "unknown placeholder {date} at offset 0"},
        {"a-{Name}.wav", "unknown placeholder {Name} at offset 2"},
        {"{}.wav", "unknown placeholder {} at offset 0"},
        {"{name.wav", "unmatched '{' at offset 0"},
        {"{na{me}.wav", "unmatched '{' at offset 0"},
        {"name}.wav", "unmatched '}' at offset 4"},
    };
    for (const Row &r : rows) {
        try {
            expand_name_template(r.tmpl, known_fields());
            // Reached when nothing was thrown; without it a template wrongly accepted would pass
            // unnoticed.
            ADD_FAILURE() << r.tmpl << " accepted";
        } catch (const std::invalid_argument &e) {
            // Searches for the message within the exception text, so wording around it does not
            // matter.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Drops the directory and the last extension alone, so "tape.1" keeps its dot. A leading dot does
// not start an extension, and dots in directory names do not count.
TEST(Names, InputStem) {
    EXPECT_EQ(input_stem("dir/tape.1.dv"), "tape.1");
    EXPECT_EQ(input_stem("tape"), "tape");
    EXPECT_EQ(input_stem("/x.y/.hidden"), ".hidden");
    EXPECT_EQ(input_stem("a/b.dv"), "b");
}

TEST(Names, Allocator) {
    NameAllocator names;
    // Reserved names count as taken although allocate did not hand them out, so the first request
    // for this one gets "-2".
    names.reserve("taken.wav");
    // The order matters, as each result depends on the names given before. The number goes ahead
    // of the extension, starting at 2. A requested "x-2.wav" that numbering has already used
    // becomes "x-2-2.wav". In "d.v/x" the dot belongs to the directory and in ".rc" it opens the
    // name, so there the number goes at the end.
    const std::pair<const char *, const char *> steps[] = {
        {"x.wav", "x.wav"},         {"x.wav", "x-2.wav"},     {"x.wav", "x-3.wav"},
        {"x-2.wav", "x-2-2.wav"},   {"taken.wav", "taken-2.wav"}, {"d.v/x", "d.v/x"},
        {"d.v/x", "d.v/x-2"},       {".rc", ".rc"},           {".rc", ".rc-2"},
        {"y.wav", "y.wav"},
    };
    for (const auto &[in, out] : steps) EXPECT_EQ(names.allocate(in), out) << in;
    // A name made by numbering is as taken as a requested one. Asking about a free name is
    // answered with false.
    EXPECT_TRUE(names.taken("x-3.wav"));
    EXPECT_FALSE(names.taken("x-4.wav"));
}

}  // namespace
