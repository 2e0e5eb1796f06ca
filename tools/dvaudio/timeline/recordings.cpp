/*
 * Turns per-frame metadata into a list of recordings. Each frame passes through RecordingLog::feed
 * to the splitter, which compares it with the last known timecode and clock and reports which
 * split reasons hold. The log then opens a new summary if needed and adds the frame to the latest
 * one. Both timecode and date/time are reduced to plain counts first, so jumps are found by
 * subtraction. Frames must come in increasing order, since elapsed time is a difference of frame
 * numbers.
 */
#include "timeline/recordings.h"

#include <algorithm>
#include <cmath>

#include "core/system.h"

namespace dvaudio {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_since_epoch(int year, int month, int day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Years are counted from March, so a leap day falls at a year's end. 1970-01-01 gives y 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Recording date and time in seconds (with the frames when known), or
// nullopt when either is unknown.
std::optional<double> clock_seconds(const FrameMeta &m, uint8_t dsf) {
    if (!m.date || !m.time) return std::nullopt;
    const int64_t days = days_since_epoch(m.date->year, m.date->month, m.date->day);
    double s = double(days * 86400 + m.time->hours * 3600 + m.time->minutes * 60 + m.time->seconds);
    // Negative frames mean unknown; the clock then stays at the whole second.
    if (m.time->frames >= 0) s += m.time->frames / frame_rate(dsf);
    return s;
}

}  // namespace

uint64_t timecode_to_frame_count(const Timecode &tc, uint8_t dsf) {
    const uint64_t minutes = uint64_t(tc.hours) * 60 + tc.minutes;
    const uint64_t seconds = minutes * 60 + tc.seconds;
    uint64_t frames = seconds * timecode_rate(dsf) + tc.frames;
    // Two labels go for each minute not divisible by ten: 00:10:00 gives 18000 - 2 * (10 - 1) =
    // 17982.
    if (!dsf && tc.drop_frame) frames -= 2 * (minutes - minutes / 10);
    return frames;
}

uint64_t timecode_day_frames(bool drop_frame, uint8_t dsf) {
    const uint64_t day = 24 * 3600 * timecode_rate(dsf);
    return !dsf && drop_frame ? day - 2 * (24 * 60 - 24 * 6) : day;
}

uint64_t time_reference_samples(const Timecode &tc, uint8_t dsf, uint32_t rate) {
    return nominal_samples(dsf, rate, timecode_to_frame_count(tc, dsf));
}

const char *split_reason_name(SplitReason reason) {
    switch (reason) {
    case SplitReason::first: return "first";
    case SplitReason::rec_start: return "rec-start";
    case SplitReason::timecode_jump: return "timecode-jump";
    case SplitReason::date_jump: return "date-jump";
    case SplitReason::config_change: return "config-change";
    }
    return "unknown";
}

RecordingSplitter::RecordingSplitter(std::optional<double> split_gap) : gap_(split_gap) {
    if (gap_) gap_ = std::max(*gap_, 1.0);
}

Split RecordingSplitter::feed(uint64_t frame, const FrameMeta &meta, uint8_t dsf,
                              bool config_changed) {
    Split s;
    auto add = [&](SplitReason r) { s.reasons = uint8_t(s.reasons | 1u << unsigned(r)); };
    if (!started_) add(SplitReason::first);
    started_ = true;
    if (meta.rec_start && !marked_) add(SplitReason::rec_start);
    // Updated on every frame, so a run of marks splits once and a later run can split again.
    marked_ = meta.rec_start;

    if (meta.timecode) {
        const int64_t now = int64_t(timecode_to_frame_count(*meta.timecode, dsf));
        if (timecode_) {
            const int64_t elapsed = int64_t(frame - timecode_->frame);
            int64_t diff = now - int64_t(timecode_->value);
            // tcday_ still belongs to the previous timecode here. At 25 a second, 2159999 followed
            // by 0 gives -2159999, which becomes 1.
            if (diff < -tcday_ / 2) diff += tcday_;  // past midnight
            // A repeated timecode (diff 0) passes, while any smaller step back splits.
            if (diff < 0 || diff - elapsed > int64_t(timecode_->rate)) add(SplitReason::timecode_jump);
        }
        // The reference moves even after a jump, so one jump splits only once.
        timecode_ = Known{frame, double(now), double(timecode_rate(dsf))};
        tcday_ = int64_t(timecode_day_frames(meta.timecode->drop_frame, dsf));
    }

    if (gap_) {
        if (const std::optional<double> now = clock_seconds(meta, dsf)) {
            if (clock_) {
                const double expected =
                    clock_->value + double(frame - clock_->frame) / clock_->rate;
                if (std::fabs(*now - expected) > *gap_) add(SplitReason::date_jump);
            }
            clock_ = Known{frame, *now, frame_rate(dsf)};
        }
    }

    if (config_changed) add(SplitReason::config_change);
    s.starts = s.reasons != 0;
    // The lowest set bit is the reason of highest precedence: 0b1010 gives rec_start. Zero is
    // excluded because __builtin_ctz is undefined for it.
    if (s.starts) s.reason = SplitReason(__builtin_ctz(s.reasons));
    return s;
}

void RecordingSummary::begin(uint64_t frame, SplitReason why) {
    *this = RecordingSummary{};
    first_frame = last_frame = frame;
    reason = why;
}

void RecordingSummary::add(uint64_t frame, const FrameMeta &meta) {
    last_frame = frame;
    auto keep = [](auto &first, auto &last, const auto &value) {
        if (!value) return;
        if (!first) first = value;
        last = value;
    };
    keep(start_date, end_date, meta.date);
    keep(start_time, end_time, meta.time);
    keep(first_timecode, last_timecode, meta.timecode);
}

Split RecordingLog::feed(uint64_t frame, const FrameMeta &meta, uint8_t dsf, bool config_changed) {
    const Split s = splitter_.feed(frame, meta, dsf, config_changed);
    if (s.starts) {
        recordings_.emplace_back();
        recordings_.back().begin(frame, s.reason);
    }
    // The list can't be empty here: the splitter's first call always reports a start.
    recordings_.back().add(frame, meta);
    return s;
}

}  // namespace dvaudio
