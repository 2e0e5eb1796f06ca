// Recording metadata of one frame: the timecode, the recording date and time
// and the REC START / REC END marks, read from the packs of the subcode
// blocks and the VAUX blocks of every DIF sequence of every DIF channel, and
// from the packs of the audio blocks that the library's walk collected and
// reports. Every copy of a pack votes; the value most copies
// agree on wins and disagreement is kept beside it. Values a pack cannot
// hold (BCD digits above 9, fill bytes, impossible dates and times) are
// unknown, never a wrong value.
#ifndef DVAUDIO_DECODE_RECORDING_H
#define DVAUDIO_DECODE_RECORDING_H

#include <cstdint>
#include <optional>
#include <string>

struct dv_blockreport;

namespace dvaudio {

struct Timecode {
    uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool drop_frame = false;    // 525/60 only; always false in 625/50
    bool colour_frame = false;  // CF flag of the pack
    bool operator==(const Timecode &) const = default;
};

// Time zone of a recording date: hours 0..23 and the DS and TM flags as
// the pack stores them (like the pack's other flags, 0 marks: DS 0 is
// daylight-saving time, TM 0 adds thirty minutes).
struct TimeZone {
    uint8_t hours = 0;
    bool ds = true, tm = true;
    bool operator==(const TimeZone &) const = default;
};

struct RecDate {
    int year = 0;          // 1970..2069 from the pack's two digits
    uint8_t month = 0;     // 1..12
    uint8_t day = 0;       // 1..31, valid for the month
    int8_t weekday = -1;   // 0..6 as stored (0 Sunday), -1 unknown
    std::optional<TimeZone> tz;
    bool operator==(const RecDate &) const = default;
};

struct RecTime {
    uint8_t hours = 0, minutes = 0, seconds = 0;
    int8_t frames = -1;  // -1 unknown (the pack's all-ones fill)
    bool operator==(const RecTime &) const = default;
};

// Emphasis as the AAUX source pack (0x50) states it: EF (0: the audio was
// recorded with emphasis) and TC (1: the 50/15 us time constant).
struct Emphasis {
    bool on = false;          // EF 0
    bool fifty_fifteen = false;  // TC 1: 50/15 us
    bool operator==(const Emphasis &) const = default;
};

// How the copies of one value voted. seen: copies of the pack found;
// valid: copies holding a valid value; agreed: copies of the winning value;
// disagree: the valid copies hold more than one value (or so many
// different ones that they were not all told apart).
struct Votes {
    uint16_t seen = 0, valid = 0, agreed = 0;
    bool disagree = false;
    bool operator==(const Votes &) const = default;
};

struct FrameMeta {
    uint8_t dsf = 0;  // of the frame's first header block; 0 when there is none
    std::optional<Timecode> timecode;  // subcode pack 0x13
    std::optional<RecDate> date;       // packs 0x62 (subcode, VAUX) and 0x52 (AAUX)
    std::optional<RecTime> time;       // packs 0x63 and 0x53
    // AAUX source-control pack 0x51: REC ST / REC END 0 marks this frame as
    // the start / end of a recording. Set when at least half of the copies
    // mark it: a damaged copy alone neither makes nor hides a mark, and a
    // frame whose marks sit in one half of its DIF sequences still counts.
    bool rec_start = false, rec_end = false;
    // The first AAUX source pack's EF and TC (read_emphasis, set by the
    // decode stage); nullopt when none is found.
    std::optional<Emphasis> emphasis;
    Votes timecode_votes, date_votes, time_votes;
    Votes rec_start_votes, rec_end_votes;  // seen: control packs; agreed: with the result
};

// Reads the frame's packs (length bytes at frame; only whole DIF sequences
// are read). Looks only at pack positions: the six sync blocks of each
// subcode block and the fifteen packs of each VAUX block; the packs of the
// audio blocks are those of `audio`, the block report of the library's probe
// of the same bytes (audio blocks away from their usual places included, as
// the walk found them; none of a DIF channel whose audio it did not read).
FrameMeta read_frame_meta(const uint8_t *frame, uint32_t length, const dv_blockreport &audio);

// One pack (ID byte then four data bytes) decoded; nullopt when its values
// are not valid. The pack ID itself is not checked. dsf sets the frame rate
// the frames digits must stay below, and whether DF means anything.
std::optional<Timecode> decode_timecode_pack(const uint8_t *pack, uint8_t dsf);
std::optional<RecDate> decode_date_pack(const uint8_t *pack);
std::optional<RecTime> decode_time_pack(const uint8_t *pack, uint8_t dsf);

// "01:00:00;00" (';' before the frames of a drop-frame timecode),
// "2004-05-06", "07:08:09".
std::string format_timecode(const Timecode &tc);
std::string format_date(const RecDate &date);
std::string format_time(const RecTime &time);

}  // namespace dvaudio

#endif
