// The audio quality report of `dvaudio report`: what the pipeline tells per
// frame, the streaming builder that writes one CSV row per frame and folds
// the frame into aggregates of bounded size, the finished report and its
// JSON and HTML writers.
//
// Rules the report applies:
//   - Error-coded samples are counted by the parity of the DIF sequence they
//     came from (sequence number within the DIF channel). The two heads of a
//     deck write alternate DIF sequences: errors that sit at least 90 % on
//     one parity, over at least 3 frames, read as one head; a more even
//     split reads as both heads (tape damage).
//   - Constant blocks are counted by the decode stage (decode/measure.h).
//   - Recordings start where the timeline's recording splitter says
//     (ReportFrame::recording; timeline/recordings.h has the rule), and at
//     the first frame.
//   - Bytes that are not DV are findings; the frames they stood for are
//     frames of kind "lost" (the timeline places them, timeline/segmenter.h).
//   - Drift of a configuration run: samples delivered minus the nominal
//     count (rate x 1001 / 30000 per frame in 525/60, rate / 25 in 625/50)
//     accumulated over the run's frames. The verdict names drift whose
//     largest absolute value reaches 1 ms.
#ifndef DVAUDIO_REPORT_REPORT_H
#define DVAUDIO_REPORT_REPORT_H

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/system.h"
#include "core/text.h"
#include "core/frame_kind.h"
#include "decode/measure.h"
#include "timeline/conceal.h"
#include "timeline/drift.h"
#include "timeline/recordings.h"
#include "timeline/skipped.h"

namespace dvaudio {

// ---------------------------------------------------------------- input

struct ReportFrame {
    using Kind = FrameKind;
    uint64_t frame = 0;          // frame number in the input (0-based)
    uint64_t byte_position = 0;  // offset of the frame in the file
    double pts = 0;              // presentation time in seconds
    std::string timecode;        // "01:00:00;00" or empty when unknown
    std::string rec_date, rec_time;  // "2004-05-06", "07:08:09" or empty
    bool rec_start = false, rec_end = false;
    bool timecode_jump = false, date_jump = false;  // any timecode break; a date jump
    std::optional<SplitReason> recording;  // a recording starts here, and why
    Kind kind = Kind::audio;
    std::string reason;  // for non-audio kinds
    int config = -1;     // index of the configuration run, -1 none
    uint32_t samples = 0;  // sample frames delivered for this frame (silence included)
    bool silence_filled = false;
    bool locked = true;
    uint32_t damaged_blocks = 0;  // audio blocks of the frame out of place or misnamed (each once)
    std::optional<Emphasis> emphasis;    // EF and TC of its AAUX source pack, when read
    std::vector<ChannelFrame> channels;  // per output channel of the frame's configuration
    // A merged result (dvaudio merge): the error-coded samples of each
    // pass's copy of the frame, -1 where the pass lacks it; empty otherwise.
    std::vector<int64_t> pass_errors;
};


struct ReportConfig {
    uint8_t dsf = 0;
    int32_t rate = 0;
    int32_t bits = 0;
    unsigned channels = 0;
    std::vector<std::string> channel_names;
    std::string layout;
};

struct ReportInput {
    std::string file;
    uint64_t size = 0;
    std::string system;     // "525/60"
    std::string layout;     // "25 Mbit/s (1 DIF channel)"
    std::string container;  // "raw DIF stream"
};

// ---------------------------------------------------------------- report

enum class MarkerKind { configuration_change, recording_start, timecode_jump, date_jump };
inline constexpr unsigned marker_kinds = 4;
const char *marker_name(MarkerKind k);        // "configuration_change"

struct ReportLimits {
    uint32_t bins = 2000;  // timeline bins (even, at least 2)
    uint32_t runs = 1000;  // per list of runs
    uint32_t markers = 1000;
    uint32_t recordings = 1000;
    uint32_t configurations = 1000;
    uint32_t cadence_values = 64;  // distinct samples-per-frame counts per configuration run
};

// Frames with some property: how many, the first and the last.
struct FrameSpan {
    uint64_t frames = 0;
    std::optional<uint64_t> first, last;
    void add(uint64_t frame);
    bool contiguous() const { return frames && *last - *first + 1 == frames; }
};

struct ReportTotals {
    uint64_t frames = 0, audio_frames = 0, unlocked_frames = 0, samples = 0;
    std::optional<uint64_t> first_frame, last_frame;
    double first_pts = 0, last_pts = 0;
    FrameSpan refused, damaged, no_audio, gap, lost, silence_filled;
    uint64_t skipped_bytes = 0;
    double duration_seconds = 0;  // of the audio delivered (silence included): what extract writes
    FrameSpan with_errors, with_constant_blocks, with_damaged_blocks;
    uint64_t error_samples_even = 0, error_samples_odd = 0, concealed = 0, damaged_blocks = 0,
             constant_blocks = 0;
    uint64_t error_samples() const { return error_samples_even + error_samples_odd; }
};

struct ChannelTotals {
    std::string name;
    uint64_t error_samples_even = 0, error_samples_odd = 0, concealed = 0, damaged_blocks = 0,
             constant_blocks = 0, measured = 0;
    int32_t peak = 0;
    double sum_squares = 0;
    bool nonzero = false;
    void add(const ChannelFrame &c);
    uint64_t error_samples() const { return error_samples_even + error_samples_odd; }
    std::optional<double> rms_dbfs() const;   // none when nothing measured or silent
    std::optional<double> peak_dbfs() const;  // none when silent
};

struct ConfigRun {
    unsigned index = 0;
    ReportConfig config;
    uint64_t frames = 0, locked_frames = 0, unlocked_frames = 0;
    std::optional<uint64_t> first_frame, last_frame;
    std::map<uint32_t, uint64_t> cadence;  // samples per frame -> frames
    uint64_t cadence_other_frames = 0;     // frames whose count did not fit the bounded map
    uint64_t samples_delivered = 0;
    int64_t drift_units = 0;      // delivered - nominal, in 1/drift_denominator() samples
    int64_t drift_max_units = 0;  // the value of largest magnitude reached
    uint64_t drift_max_frame = 0;
    // Frames recorded with emphasis (EF 0), and whether the last of them
    // had the 50/15 us time constant (TC 1).
    uint64_t emphasis_frames = 0;
    bool emphasis_fifty_fifteen = false;
    std::vector<ChannelTotals> channels;

    int64_t drift_denominator() const { return int64_t(samples_per_frame(config.dsf, uint64_t(config.rate)).den); }
    double samples_nominal() const;
    double drift_samples() const { return double(drift_units) / double(drift_denominator()); }
    double drift_max_samples() const { return double(drift_max_units) / double(drift_denominator()); }
    double drift_ms() const;
    double drift_max_ms() const;
    double measured_rate() const;  // samples delivered over the run's duration, to 0.01 Hz
    const char *lock() const;  // "locked", "unlocked", "mixed", "none"
};

// A run of error-coded samples in one channel of a configuration run, as
// extract conceals it (timeline/conceal.h): its first sample counted from
// the configuration run's first.
struct ReportConcealedRun {
    unsigned config = 0;
    ConcealedRun run;
};

struct Recording {
    uint64_t first_frame = 0, last_frame = 0, frames = 0;
    double start_pts = 0, end_pts = 0;
    std::string began_with;  // split_reason_name: "first", "rec-start", "timecode-jump", "date-jump", "config-change"
    std::string start_date, start_time, end_date, end_time;
    std::string first_timecode, last_timecode;
    bool recording_end_seen = false;
    int config = -1;  // configuration run of its first frame with one
    uint64_t error_samples_even = 0, error_samples_odd = 0, frames_without_audio = 0,
             silence_filled_frames = 0;
};

// Consecutive frames without audio of one kind and reason.
struct FrameRun {
    ReportFrame::Kind kind = ReportFrame::Kind::refused;
    uint64_t first = 0, last = 0, frames = 0, silence_filled = 0;
    std::string reason;
};

// Consecutive audio frames with error-coded samples, damaged or constant blocks.
struct ErrorRun {
    uint64_t first = 0, last = 0, frames = 0;
    uint64_t error_samples_even = 0, error_samples_odd = 0, damaged_blocks = 0, constant_blocks = 0;
};

struct Marker {
    MarkerKind kind;
    uint64_t frame = 0;
    double pts = 0;
    std::string timecode;
    std::string detail;
};

struct TimelineBin {
    uint64_t first_frame = 0, frames = 0;
    double pts = 0;
    std::string timecode;  // of the first frame that had one
    uint64_t error_samples_even = 0, error_samples_odd = 0, constant_blocks = 0, damaged_blocks = 0;
    uint64_t silence_filled = 0, refused = 0, damaged = 0, no_audio = 0, gap = 0, lost = 0;
    uint8_t markers = 0;  // bit per MarkerKind
    // A merged result: per pass, the error-coded samples of its copies of
    // the bin's frames and the frames it lacks (empty otherwise).
    std::vector<uint64_t> pass_errors, pass_missing;
    void merge(const TimelineBin &b);
};

struct Timeline {
    uint64_t frames_per_bin = 1;
    uint32_t bin_limit = 0;
    std::vector<TimelineBin> bins;
};

// What the report finds, each with its words for the verdict.
struct Finding {
    std::string what;  // "errors", "constant_blocks", "damaged_blocks", "refused", "damaged", "gap", "lost", "no_audio", "silence_filled", "skipped", "drift"
    bool damage = true;
    std::string text;
};

// What merging several captures did (dvaudio merge), for the report of
// the merged result.
struct MergePass {
    std::string file;
    uint64_t frames = 0;   // frames read
    uint64_t matched = 0;  // of them, aligned with a merged frame
    uint64_t blocks = 0;   // audio blocks of the merged frames taken from it
};
struct MergeSummary {
    std::vector<MergePass> passes;  // the primary first
    uint64_t merged = 0, repaired = 0, inserted = 0, lost_filled = 0, repeats = 0, missing = 0, disagreements = 0;
    uint64_t errors_before = 0, errors_after = 0;  // error-coded samples: the primary alone, the merged frames
    std::vector<std::string> notes;
};

struct Report {
    ReportInput input;
    std::string status;   // "clean", "damaged", "attention"
    std::string verdict;  // one line
    std::vector<Finding> findings;
    ReportTotals totals;
    std::vector<Recording> recordings;
    uint64_t recordings_omitted = 0;
    std::vector<ConfigRun> configurations;
    uint64_t configurations_omitted = 0;
    std::vector<ErrorRun> error_runs;
    uint64_t error_runs_omitted = 0;
    std::vector<FrameRun> frame_runs;  // without audio
    uint64_t frame_runs_omitted = 0;
    std::vector<Marker> markers;
    uint64_t markers_omitted = 0;
    std::vector<SkippedSpan> skipped;
    uint64_t skipped_omitted = 0;
    // Per recording and configuration run: samples delivered against the
    // nominal count (timeline/drift.h).
    std::vector<Drift> drift;
    uint64_t drift_omitted = 0;
    std::vector<ReportConcealedRun> concealed_runs;
    uint64_t concealed_runs_omitted = 0;
    Timeline timeline;
    std::optional<MergeSummary> merge;  // a merged result's
};

// Streams frames into a report. Memory stays within the limits whatever the
// number of frames.
class ReportBuilder {
public:
    // csv: where the per-frame rows go (header at once), or null for none.
    ReportBuilder(ReportInput meta, std::ostream *csv, ReportLimits limits = {});
    // At the start of each configuration run: its index is the number of
    // runs added before.
    void add_config(const ReportConfig &config);
    void add_frame(const ReportFrame &frame);
    void add_skipped(const SkippedSpan &span);
    // A concealed run of configuration run `config` (any order; kept in
    // the order given, up to the limit of runs).
    void add_concealed(unsigned config, const ConcealedRun &run);
    Report finish();

private:
    void fold_recording(const ReportFrame &f, const ChannelTotals &sum);
    void fold_config(const ReportFrame &f);
    void fold_runs(const ReportFrame &f, const ChannelTotals &sum);
    void fold_bin(const ReportFrame &f, const ChannelTotals &sum, uint8_t marks);
    static void fold_passes(TimelineBin &b, const ReportFrame &f);
    void add_marker(MarkerKind kind, const ReportFrame &f, std::string detail);

    ReportLimits limits_;
    std::ostream *csv_;
    Report report_;
    unsigned configs_added_ = 0;
    std::vector<int32_t> rates_;  // of every configuration run added
    bool any_frame_ = false;
    // the previous frame
    int last_config_ = -1;  // of the last frame that had one
    bool last_rec_start_ = false;
    std::string last_timecode_, last_date_, last_time_;  // last ones known
    bool recording_kept_ = false;
    // the run of frames with errors, and the run without audio, that the
    // previous frame belongs to (kept: in the report, not only counted)
    bool error_open_ = false, error_kept_ = false;
    uint64_t error_last_ = 0;
    bool frame_open_ = false, frame_kept_ = false;
    uint64_t frame_last_ = 0;
    ReportFrame::Kind frame_kind_ = ReportFrame::Kind::audio;
    std::string frame_reason_;
    DriftMeter drift_;
};

// ---------------------------------------------------------------- writers

void write_csv_header(std::ostream &out);
void write_csv_row(std::ostream &out, const ReportFrame &f);

nlohmann::ordered_json report_json(const Report &r);
// The report's "merge" object, and the per-pass counts of a timeline bin
// of a merged result (report/merge_json.cpp).
nlohmann::ordered_json merge_json(const MergeSummary &m);
nlohmann::ordered_json pass_bins_json(const TimelineBin &b);
void write_json(const Report &r, std::ostream &out);
void write_html(const Report &r, std::ostream &out);

// The channels of one frame added up.
ChannelTotals frame_sum(const std::vector<ChannelFrame> &channels);

// Words shared by the writers.
std::string hms(double seconds, bool millis);  // "1:02:03" or "1:02:03.250"
std::string config_summary(const ReportConfig &c);       // "525/60 48000 Hz 16-bit, 2 channels"
double rounded(double x, int decimals);

}  // namespace dvaudio

#endif
