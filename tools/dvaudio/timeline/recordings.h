// Recordings of a stream: where one recording ends and the next begins,
// decided frame by frame from the recording metadata (REC START marks,
// timecode and recording date/time jumps) and from configuration changes;
// a summary of each recording; and the timecode arithmetic behind it.
#ifndef DVAUDIO_TIMELINE_RECORDINGS_H
#define DVAUDIO_TIMELINE_RECORDINGS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "decode/recording.h"

namespace dvaudio {

// Frames since midnight that the timecode names: 30 labels a second in
// 525/60 (drop-frame skips frames 0 and 1 of every minute except every
// tenth), 25 in 625/50.
uint64_t timecode_to_frame_count(const Timecode &tc, uint8_t dsf);
// Frames of a whole day of such timecodes.
uint64_t timecode_day_frames(bool drop_frame, uint8_t dsf);

// Position of the first sample of the timecode's frame, in samples since
// midnight: frame count × rate / frame rate, the frame rate of 525/60
// being exactly 30000/1001 (for drop-frame and non-drop timecode alike),
// rounded to the nearest sample (halves up).
uint64_t time_reference_samples(const Timecode &tc, uint8_t dsf, uint32_t rate);

// Why a recording starts at a frame, in order of precedence.
enum class SplitReason : uint8_t { first, rec_start, timecode_jump, date_jump, config_change };
const char *split_reason_name(SplitReason reason);  // "first", "rec-start", ...

struct Split {
    bool starts = false;
    SplitReason reason = SplitReason::first;  // the first of `reasons` in precedence
    uint8_t reasons = 0;                      // bit 1 << SplitReason of every reason that holds
    bool has(SplitReason r) const { return (reasons >> unsigned(r)) & 1u; }
};

// Fed every frame in order. A new recording starts at the first frame, on
// the first frame of a run of REC START marks, where the timecode goes
// backwards or forwards by more than one second beyond the frames
// elapsed since the last frame with a timecode (a day's wrap at midnight
// is no jump), where the recording date/time departs by more than
// split_gap seconds from the last known one advanced by the frames
// elapsed (when split_gap is set; at least one second, the pack's own
// resolution), and where the caller reports a configuration change. A
// frame's unknown values never split; the last known ones stay the
// reference.
class RecordingSplitter {
public:
    explicit RecordingSplitter(std::optional<double> split_gap = std::nullopt);
    Split feed(uint64_t frame, const FrameMeta &meta, uint8_t dsf, bool config_changed);

private:
    struct Known {
        uint64_t frame;
        double value;  // timecode frames since midnight, or date/time in seconds
        double rate;
    };
    std::optional<double> gap_;
    bool started_ = false;
    bool marked_ = false;  // the previous frame carried REC START
    std::optional<Known> timecode_;
    std::optional<Known> clock_;
    int64_t tcday_ = 0;  // frames of a day of the last timecode
};

// One recording: its frames, why it began, and the metadata at its ends
// (the first and last known value of each field).
struct RecordingSummary {
    uint64_t first_frame = 0, last_frame = 0;
    SplitReason reason = SplitReason::first;
    std::optional<RecDate> start_date, end_date;
    std::optional<RecTime> start_time, end_time;
    std::optional<Timecode> first_timecode, last_timecode;

    void begin(uint64_t frame, SplitReason why);
    void add(uint64_t frame, const FrameMeta &meta);
};

// The splitter and the summaries together: feed every frame, read the
// recordings at the end (or the last one at any time).
class RecordingLog {
public:
    explicit RecordingLog(std::optional<double> split_gap = std::nullopt) : splitter_(split_gap) {}
    Split feed(uint64_t frame, const FrameMeta &meta, uint8_t dsf, bool config_changed);
    const std::vector<RecordingSummary> &recordings() const { return recordings_; }

private:
    RecordingSplitter splitter_;
    std::vector<RecordingSummary> recordings_;
};

}  // namespace dvaudio

#endif
