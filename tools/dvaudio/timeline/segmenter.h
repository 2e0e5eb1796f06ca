// The timeline of one input, built once from the decoded frames in stream
// order and shared by every command: the positions of the frames (lost
// frames included), configuration runs, segments (a run, or a recording of
// it when recordings are split), the recordings and why each begins, and
// the one cadence that gives every position its sample count.
//
// Rules:
//   - A frame without audio before the first configuration, or of another
//     system than the current segment's, waits (pending) and goes to the
//     next segment that begins, whose cadence it shares; at the end of the
//     input the pending frames go to the last segment.
//   - A segment begins at a frame whose configuration differs from the
//     current segment's, and, when recordings are split, at the first frame
//     with audio from a frame on where a recording starts.
//   - Bytes that are not DV between two frames stand for lost frames:
//     as many as the span holds frames of the system when it is a whole
//     number of them; otherwise as many as the timecode on either side says
//     are missing when that fits the span, else the span rounded to whole
//     frames. Lost frames take their positions and silence of the cadence
//     length. Spans before the first or after the last frame are reported,
//     not filled (there is nothing on their other side to keep in step).
//   - A frame's timecode that is not the one before it advanced by the
//     positions between them is a timecode break (it may or may not start
//     a recording).
#ifndef DVAUDIO_TIMELINE_SEGMENTER_H
#define DVAUDIO_TIMELINE_SEGMENTER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_kind.h"
#include "decode/decode.h"
#include "source/frame_source.h"
#include "timeline/cadence.h"
#include "timeline/recordings.h"
#include "timeline/skipped.h"

namespace dvaudio {

// "skipped 600000 bytes at offset 4800000: no DV data; frames 40-44 lost
// (5 frames by the span's size), filled with silence".
std::string skipped_text(const SkippedSpan &span);
// The spans as message lines: runs of spans of one reason that lost no
// frames become one summary line ("skipped 53760 bytes in 70 spans from
// offset 36 to 1161960: no DV data"; "467 times from offset 5000 to
// 9000000: ..." for notes of no bytes), unless `each` asks for a line per span.
std::vector<std::string> skipped_lines(const std::vector<SkippedSpan> &spans, bool each);

// One position of the timeline, as it arrives.
struct Placed {
    uint64_t position = 0;
    FrameKind kind = FrameKind::lost;
    const Frame *frame = nullptr;           // null for a lost frame
    const DecodedFrame *decoded = nullptr;  // null for a lost frame
    Split split;                            // a recording starts here, and why
    bool timecode_break = false;            // its timecode does not follow the one before
};

// A segment begins: every later position up to the next segment goes to
// it.
struct SegmentStart {
    size_t index = 0;        // segments before it
    size_t run = 0;          // configuration runs before it (its run's index)
    bool new_run = false;    // the configuration changes here (else a new recording of the run)
    SplitReason reason = SplitReason::first;  // why the recording starts, when !new_run
    Config config;
    uint32_t difchannels = 0;
    uint64_t first = 0;      // its first position (a pending frame, or the frame at `at`)
    FrameMeta first_meta;    // of that position
    uint64_t at = 0;         // the frame with audio that began it
};

// A position with its sample count, in timeline order, once each.
struct Samples {
    uint64_t position = 0;
    int run = -1;              // configuration run, -1 when the input has none
    const int16_t *pcm = nullptr;  // count sample frames of the run's channels (null unless the samples are kept)
    uint32_t count = 0;
    bool silence = false;      // silence of the cadence length (the frame had no usable audio)
    const FrameMeta *meta = nullptr;  // the frame's recording metadata (empty for a lost frame)
};

class TimelineListener {
public:
    virtual ~TimelineListener() = default;
    virtual void skipped(const SkippedSpan &) {}
    virtual void frame(const Placed &) {}
    virtual void segment_begins(const SegmentStart &) {}
    virtual void samples(const Samples &) {}
    virtual void segment_ends() {}
};

struct SegmenterOptions {
    bool split_recordings = false;
    std::optional<double> split_gap;
    bool keep_samples = false;  // hand on the PCM (extract); else counts only
};

class Segmenter {
public:
    Segmenter(const SegmenterOptions &options, std::vector<TimelineListener *> listeners);
    ~Segmenter();
    void skipped(const Skipped &s);
    // Frames in stream order.
    void frame(const Frame &frame, const DecodedFrame &decoded);
    void finish();

    uint64_t positions() const { return next_; }
    size_t segments() const { return segments_; }
    size_t runs() const { return runs_; }
    const std::vector<RecordingSummary> &recordings() const { return recordings_.recordings(); }
    const std::vector<SkippedSpan> &spans() const { return spans_; }
    // Seconds of audio placed: the length of what extract writes.
    double duration() const { return duration_; }

private:
    struct Pending {
        uint64_t position;
        std::optional<uint8_t> dsf;
        FrameMeta meta;
    };
    void place_lost(const Frame &next, const DecodedFrame &d);
    void position(const Placed &p, const DecodedFrame *d, const FrameMeta &meta, std::optional<uint8_t> dsf);
    void begin_segment(const Placed &p, const DecodedFrame &d, bool new_run);
    void end_segment();
    void place_pending();
    void missing(uint64_t position, const FrameMeta &meta);
    void emit(const int16_t *pcm, uint32_t count, bool silence);

    SegmenterOptions options_;
    std::vector<TimelineListener *> listeners_;
    RecordingLog recordings_;
    std::unique_ptr<Cadence> cadence_;
    std::optional<Config> config_;     // of the open segment
    std::optional<Config> last_config_;  // of the last frame with audio
    size_t segments_ = 0, runs_ = 0;
    bool split_pending_ = false;
    std::deque<Pending> pending_;
    std::deque<std::pair<uint64_t, FrameMeta>> queued_;  // positions in the cadence, awaiting their count
    std::vector<Skipped> held_;  // spans before the next frame
    std::vector<SkippedSpan> spans_;
    uint64_t next_ = 0;  // the next position
    bool any_frame_ = false;
    // The last frame's system and size, and the last timecode with its position.
    std::optional<uint8_t> last_dsf_;
    uint32_t last_difchannels_ = 0;
    std::optional<std::pair<uint64_t, Timecode>> last_tc_;
    double duration_ = 0;
    int32_t rate_ = 0;
};

}  // namespace dvaudio

#endif
