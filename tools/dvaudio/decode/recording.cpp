#include "decode/recording.h"

#include <fmt/format.h>

#include <array>

#include "dv_internal.h"

namespace dvaudio {

namespace {

constexpr uint8_t kTimecodePack = 0x13;
constexpr uint8_t kAauxControlPack = 0x51;
constexpr uint8_t kAauxDatePack = 0x52;
constexpr uint8_t kAauxTimePack = 0x53;
constexpr uint8_t kVauxDatePack = 0x62;
constexpr uint8_t kVauxTimePack = 0x63;

constexpr uint32_t kSubcodeSyncBlocks = 6;   // per subcode block
constexpr uint32_t kSyncBlockBytes = 8;      // ID0, ID1, parity, pack
constexpr uint32_t kSyncBlockPack = 3;       // pack offset in a sync block
constexpr uint32_t kVauxPacks = 15;          // per VAUX block
constexpr uint32_t kPackBytes = 5;
constexpr uint32_t kHeaderAreaBlocks = 6;    // header, 2 subcode, 3 VAUX
constexpr uint8_t kSctHeader = 0, kSctSubcode = 1, kSctVaux = 2;

// The four data bytes of a pack with the bits that carry no value (flags
// of the tape's signal, reserved ones) cleared, as one number: copies of
// the same value give the same key.
uint32_t pack_key(const uint8_t *pack, uint32_t mask) {
    const uint32_t raw = uint32_t(pack[1]) << 24 | uint32_t(pack[2]) << 16 |
                         uint32_t(pack[3]) << 8 | uint32_t(pack[4]);
    return raw & mask;
}

void key_bytes(uint32_t key, uint8_t id, uint8_t *pack) {
    pack[0] = id;
    pack[1] = uint8_t(key >> 24), pack[2] = uint8_t(key >> 16);
    pack[3] = uint8_t(key >> 8), pack[4] = uint8_t(key);
}

// Timecode: CF and DF (525/60), then the digits; BGF and polarity bits go.
constexpr uint32_t kTimecodeMask525 = 0xFF7F7F3F;
constexpr uint32_t kTimecodeMask625 = 0xBF7F7F3F;
// Date: the two reserved bits above the day go.
constexpr uint32_t kDateMask = 0xFF3FFFFF;
// Time: the reserved top bits go.
constexpr uint32_t kTimeMask = 0x3F7F7F3F;
// The Unix epoch, 1970-01-01, written by encoders that had no creation time.
constexpr uint32_t kEpochDateKey = 0x00010170, kEpochDateMask = 0x003F1FFF;

// Digits of a BCD field; -1 when a digit is above 9.
int bcd(uint8_t tens, uint8_t units) {
    if (tens > 9 || units > 9) return -1;
    return tens * 10 + units;
}

// A key's value, through the pack decoders.
std::optional<Timecode> timecode_of(uint32_t key, uint8_t dsf) {
    uint8_t pack[kPackBytes];
    key_bytes(key, kTimecodePack, pack);
    return decode_timecode_pack(pack, dsf);
}
std::optional<RecDate> date_of(uint32_t key) {
    uint8_t pack[kPackBytes];
    key_bytes(key, kVauxDatePack, pack);
    return decode_date_pack(pack);
}
std::optional<RecTime> time_of(uint32_t key, uint8_t dsf) {
    uint8_t pack[kPackBytes];
    key_bytes(key, kVauxTimePack, pack);
    return decode_time_pack(pack, dsf);
}

// What a pack ID holds: a table rather than a switch, as the packs of a
// block follow each other in patterns that branch predictors learn.
enum Kind : uint8_t { kNone, kTimecode, kDate, kTime, kControl };
constexpr std::array<uint8_t, 256> kKinds = [] {
    std::array<uint8_t, 256> k{};
    k[kTimecodePack] = kTimecode;
    k[kAauxDatePack] = k[kVauxDatePack] = kDate;
    k[kAauxTimePack] = k[kVauxTimePack] = kTime;
    k[kAauxControlPack] = kControl;
    return k;
}();

bool valid_key(uint8_t kind, uint32_t key, uint8_t dsf) {
    switch (kind) {
    case kTimecode: return timecode_of(key, dsf).has_value();
    case kDate: return date_of(key).has_value();
    case kTime: return time_of(key, dsf).has_value();
    default: return false;
    }
}

// The distinct valid keys and how many copies hold each, in the order
// first seen. A key is checked once, when first seen; invalid copies are
// only counted, so damage cannot crowd out the real value.
struct Tally {
    static constexpr unsigned kSlots = 16;
    uint32_t keys[kSlots];
    uint16_t counts[kSlots];
    unsigned used = 0;
    uint16_t invalid = 0;
    uint16_t untold = 0;  // valid copies of values beyond the slots
    uint32_t last_invalid = 0;

    uint16_t seen() const {
        unsigned n = invalid + untold;
        for (unsigned i = 0; i < used; ++i) n += counts[i];
        return uint16_t(n);
    }

    void add(uint32_t key, uint8_t kind, uint8_t dsf) {
        for (unsigned i = 0; i < used; ++i)
            if (keys[i] == key) {
                ++counts[i];
                return;
            }
        if ((invalid > 0 && key == last_invalid) || !valid_key(kind, key, dsf)) {
            ++invalid;
            last_invalid = key;
        } else if (used < kSlots) {
            keys[used] = key;
            counts[used++] = 1;
        } else {
            ++untold;
        }
    }
};

struct Collector {
    explicit Collector(uint8_t system) : dsf(system) {
        masks[kTimecode] = dsf ? kTimecodeMask625 : kTimecodeMask525;
        masks[kDate] = kDateMask;
        masks[kTime] = kTimeMask;
    }
    uint8_t dsf;
    uint32_t masks[4] = {};
    Tally tallies[4];  // by kind; [kNone] unused
    uint16_t epoch = 0;  // date copies holding the epoch
    uint16_t controls = 0, starts = 0, ends = 0;

    void pack(const uint8_t *p) {
        const uint8_t kind = kKinds[p[0]];
        if (kind == kNone) return;
        if (kind == kControl) {
            dv_aauxcontrol control;
            dv_readcontrolpack(p, &control);
            ++controls;
            starts += control.rec_st == 0;
            ends += control.rec_end == 0;
            return;
        }
        const uint32_t key = pack_key(p, masks[kind]);
        tallies[kind].add(key, kind, dsf);
        epoch += kind == kDate && (key & kEpochDateMask) == kEpochDateKey;
    }
    void subcode(const uint8_t *block) {
        for (uint32_t k = 0; k < kSubcodeSyncBlocks; ++k)
            pack(block + DV_PACKOFFSET + kSyncBlockBytes * k + kSyncBlockPack);
    }
    void vaux(const uint8_t *block) {
        for (uint32_t k = 0; k < kVauxPacks; ++k) pack(block + DV_PACKOFFSET + kPackBytes * k);
    }

    // The subcode and VAUX blocks of a DIF sequence's header area.
    void header_area(const uint8_t *seq) {
        for (uint32_t b = 1; b < kHeaderAreaBlocks; ++b) {
            const uint8_t *block = seq + DV_BLOCKBYTES * b;
            dv_blockid id;
            dv_readblockid(block, &id);
            if (id.sct == kSctSubcode) subcode(block);
            else if (id.sct == kSctVaux) vaux(block);
        }
    }
    // The packs of the audio blocks the walk collected from one DIF sequence.
    void audio(const dv_channelblocks &channel, uint32_t s) {
        if (s >= channel.sequences) return;
        for (uint32_t k = 0; k < channel.found[s]; ++k) pack(channel.blocks[s][k].pack);
    }
};

// The value most copies hold; ties go to the first seen.
template <class T, class Decode>
std::optional<T> vote(const Tally &t, Votes &v, Decode decode) {
    v.seen = t.seen();
    v.valid = uint16_t(v.seen - t.invalid);
    v.disagree = t.used > 1 || t.untold > 0;
    unsigned best = 0;
    for (unsigned i = 1; i < t.used; ++i)
        if (t.counts[i] > t.counts[best]) best = i;
    if (t.used == 0) return std::nullopt;
    v.agreed = t.counts[best];
    return decode(t.keys[best]);
}

// The mark is set when at least half of the copies carry it.
bool mark(uint16_t marked, uint16_t copies, Votes &v) {
    const bool set = copies > 0 && 2u * marked >= copies;
    v.seen = v.valid = copies;
    v.agreed = set ? marked : uint16_t(copies - marked);
    v.disagree = marked != 0 && marked != copies;
    return set;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

int frame_limit(uint8_t dsf) { return dsf ? 25 : 30; }

}  // namespace

std::optional<Timecode> decode_timecode_pack(const uint8_t *p, uint8_t dsf) {
    dv_timepack t;
    dv_readtimepack(p, &t);
    const int frames = bcd(t.frametens, t.frameunits);
    const int seconds = bcd(t.secondtens, t.secondunits);
    const int minutes = bcd(t.minutetens, t.minuteunits);
    const int hours = bcd(t.hourtens, t.hourunits);
    if (frames < 0 || frames >= frame_limit(dsf) || seconds < 0 || seconds > 59 || minutes < 0 ||
        minutes > 59 || hours < 0 || hours > 23)
        return std::nullopt;
    Timecode tc;
    tc.hours = uint8_t(hours), tc.minutes = uint8_t(minutes);
    tc.seconds = uint8_t(seconds), tc.frames = uint8_t(frames);
    tc.colour_frame = t.cf != 0;
    tc.drop_frame = !dsf && t.df != 0;
    // Drop-frame timecode has no frames 0 and 1 in minutes not divisible by 10.
    if (tc.drop_frame && tc.seconds == 0 && tc.frames < 2 && tc.minutes % 10 != 0)
        return std::nullopt;
    return tc;
}

std::optional<RecDate> decode_date_pack(const uint8_t *p) {
    dv_datepack pack;
    dv_readdatepack(p, &pack);
    const int day = bcd(pack.daytens, pack.dayunits);
    const int month = bcd(pack.monthtens, pack.monthunits);
    const int yy = bcd(pack.yeartens, pack.yearunits);
    if (yy < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
    const int year = yy >= 70 ? 1900 + yy : 2000 + yy;
    if (day > days_in_month(year, month)) return std::nullopt;
    if (year == 1970 && month == 1 && day == 1) return std::nullopt;  // an encoder's placeholder
    RecDate d;
    d.year = year, d.month = uint8_t(month), d.day = uint8_t(day);
    d.weekday = pack.week <= 6 ? int8_t(pack.week) : int8_t(-1);
    const int tz = bcd(pack.zonetens, pack.zoneunits);
    if (tz >= 0 && tz <= 23) d.tz = TimeZone{uint8_t(tz), pack.ds != 0, pack.tm != 0};
    return d;
}

std::optional<RecTime> decode_time_pack(const uint8_t *p, uint8_t dsf) {
    dv_timepack pack;
    dv_readtimepack(p, &pack);
    const int seconds = bcd(pack.secondtens, pack.secondunits);
    const int minutes = bcd(pack.minutetens, pack.minuteunits);
    const int hours = bcd(pack.hourtens, pack.hourunits);
    if (seconds < 0 || seconds > 59 || minutes < 0 || minutes > 59 || hours < 0 || hours > 23)
        return std::nullopt;
    RecTime t;
    t.hours = uint8_t(hours), t.minutes = uint8_t(minutes), t.seconds = uint8_t(seconds);
    const int frames = bcd(pack.frametens, pack.frameunits);
    if (frames >= 0 && frames < frame_limit(dsf)) t.frames = int8_t(frames);
    return t;
}

FrameMeta read_frame_meta(const uint8_t *frame, uint32_t length, const dv_blockreport &audio) {
    uint8_t dsf = 0;
    if (length >= DV_HEADERBYTES) {
        dv_blockid id;
        dv_readblockid(frame, &id);
        dv_headerflags header;
        dv_readheaderflags(frame, &header);
        if (id.sct == kSctHeader) dsf = header.dsf;
    }
    Collector c(dsf);
    // DIF sequence by DIF sequence, in buffer order: its header area, then
    // its audio blocks (the probe walks DIF channels numbered by their place).
    const uint32_t channelbytes = dv_channelsize(dsf);
    for (uint32_t at = 0; length - at >= DV_SEQUENCEBYTES; at += DV_SEQUENCEBYTES) {
        c.header_area(frame + at);
        const uint32_t channel = at / channelbytes;
        if (channel < DV_MAXCHANNELS) c.audio(audio.channels[channel], at % channelbytes / DV_SEQUENCEBYTES);
    }

    FrameMeta m;
    m.dsf = dsf;
    m.timecode = vote<Timecode>(c.tallies[kTimecode], m.timecode_votes,
                                [dsf](uint32_t key) { return timecode_of(key, dsf); });
    m.date = vote<RecDate>(c.tallies[kDate], m.date_votes, date_of);
    m.time = vote<RecTime>(c.tallies[kTime], m.time_votes,
                           [dsf](uint32_t key) { return time_of(key, dsf); });
    // An encoder without a creation time writes the epoch as the date (in
    // at least half of the copies) and the time since its start as the
    // time: neither is a recording date or time, so both are unknown.
    const bool epoch = !m.date && c.epoch > 0 && 2u * c.epoch >= m.date_votes.seen;
    if (epoch) m.time.reset();
    m.rec_start = mark(c.starts, c.controls, m.rec_start_votes);
    m.rec_end = mark(c.ends, c.controls, m.rec_end_votes);
    return m;
}

std::string format_timecode(const Timecode &tc) {
    return fmt::format("{:02}:{:02}:{:02}{}{:02}", tc.hours, tc.minutes, tc.seconds,
                       tc.drop_frame ? ';' : ':', tc.frames);
}

std::string format_date(const RecDate &d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_time(const RecTime &t) {
    return fmt::format("{:02}:{:02}:{:02}", t.hours, t.minutes, t.seconds);
}

}  // namespace dvaudio
