// The report's measurements and its streaming builder: per-frame channel
// figures from PCM, the bounded aggregates, and the verdict.
#include "report.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "core/lock.h"

namespace dvaudio {

namespace {

// A share of the errors, from 0 to 1. With 95 of 100 error samples on one parity the verdict adds
// "(one head)", with 89 of 100 "(both heads)".
constexpr double one_head_share = 0.9;        // errors on one parity that point at one head
constexpr uint64_t head_least_frames = 3;     // frames with errors before heads are named
constexpr double drift_notice_ms = 1.0;       // drift the verdict names

// Takes 32768 as full scale: 32768 gives 0 dB and 16384 about -6.02. Zero would give minus
// infinity, so the callers rule out silence first.
double dbfs(double x) { return 20.0 * std::log10(x / 32768.0); }

std::string plural(uint64_t n, const char *one, const char *many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "frames 4-9"; where not contiguous "12 frames between frames 4 and 90",
// or without the count "between frames 4 and 90".
std::string span_text(const FrameSpan &s, bool count) {
    // Both ends are dereferenced here, so the span must hold at least one frame. Callers only come
    // here once the matching count is above zero.
    if (s.contiguous()) return frames_text(*s.first, *s.last);
    return fmt::format("{}between frames {} and {}", count ? fmt::format("{} frames ", s.frames) : "", *s.first,
                       *s.last);
}

// Kind number k becomes bit k, so a bin can hold a set of kinds in one byte. A kind numbered above
// 7 would be cut off by the uint8_t.
uint8_t bit(MarkerKind k) { return uint8_t(1u << unsigned(k)); }

}  // namespace

// ---------------------------------------------------------------- words

const char *marker_name(MarkerKind k) {
    // With no default case a compiler can warn when an enumerator is added and not named here. The
    // return below the switch serves values outside the listed ones.
    switch (k) {
    case MarkerKind::configuration_change: return "configuration_change";
    case MarkerKind::recording_start: return "recording_start";
    case MarkerKind::timecode_jump: return "timecode_jump";
    case MarkerKind::date_jump: return "date_jump";
    }
    return "unknown";
}

// With millis the time is rounded to whole milliseconds before it is split, so the carry reaches
// the minutes: 59.9996 gives 0:01:00.000 and 3725.5 gives 1:02:05.500. Without millis the fraction
// is dropped, so 59.9 gives 0:00:59. Hours are not wrapped at 24.
std::string hms(double seconds, bool millis) {
    const bool negative = seconds < 0;
    const double t = std::fabs(seconds);
    const uint64_t whole_ms = uint64_t(std::llround(t * 1000.0));
    const uint64_t s = millis ? whole_ms / 1000 : uint64_t(t), ms = whole_ms % 1000;
    std::string out = fmt::format(FMT_COMPILE("{}{}:{:02d}:{:02d}"), negative ? "-" : "", s / 3600, s / 60 % 60, s % 60);
    if (millis) out += fmt::format(FMT_COMPILE(".{:03d}"), ms);
    return out;
}

std::string config_summary(const ReportConfig &c) {
    return config_text(c.dsf, c.rate, c.bits, c.channels);
}

double rounded(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale + 0.0;  // + 0.0: a value that rounds to zero is 0, never -0
}

// ---------------------------------------------------------------- figures

void FrameSpan::add(uint64_t frame) {
    // Counts calls, not the distance from first to last, so a span over frames 4 and 90 can hold
    // just 2 frames. Frames have to arrive in order, since last is simply overwritten.
    ++frames;
    if (!first) first = frame;
    last = frame;
}

// Works both over the channels of one frame (frame_sum) and over the frames of one channel
// (fold_config). It keeps the sum of squares and the number of samples measured, not a level, so
// that the RMS of the whole comes out right however many samples each part had.
void ChannelTotals::add(const ChannelFrame &c) {
    error_samples_even += c.error_samples_even;
    error_samples_odd += c.error_samples_odd;
    concealed += c.concealed;
    damaged_blocks += c.damaged_blocks;
    constant_blocks += c.constant_blocks;
    measured += c.measured;
    peak = std::max(peak, c.peak);
    sum_squares += c.sum_squares;
    nonzero = nonzero || c.nonzero;
}

ChannelTotals frame_sum(const std::vector<ChannelFrame> &channels) {
    ChannelTotals sum;
    for (const ChannelFrame &c : channels) sum.add(c);
    return sum;
}

// No value stands for digital silence or for nothing measured; it avoids both the logarithm of
// zero and a division by zero.
std::optional<double> ChannelTotals::rms_dbfs() const {
    if (!nonzero || measured == 0) return std::nullopt;
    return dbfs(std::sqrt(sum_squares / double(measured)));
}

std::optional<double> ChannelTotals::peak_dbfs() const {
    if (!nonzero) return std::nullopt;
    return dbfs(double(peak));
}

// The nominal samples per frame are a ratio, not always a whole number. At 8008/5 per frame, 10
// frames should hold 16016 samples.
double ConfigRun::samples_nominal() const {
    const SamplesPerFrame per = samples_per_frame(config.dsf, uint64_t(config.rate));
    return double(frames) * (double(per.num) / double(per.den));
}

// Samples to milliseconds at the run's own rate: 48 samples at 48000 Hz are 1 ms. A rate of zero
// gives 0 rather than a division by zero.
double ConfigRun::drift_ms() const { return config.rate ? drift_samples() * 1000.0 / config.rate : 0; }

double ConfigRun::drift_max_ms() const {
    return config.rate ? drift_max_samples() * 1000.0 / config.rate : 0;
}

// Fills a temporary Drift with the run's totals so that the rate comes from the same formula as
// other users of Drift get.
double ConfigRun::measured_rate() const {
    Drift d;
    d.dsf = config.dsf, d.rate = config.rate, d.frames = frames, d.delivered = samples_delivered;
    return d.measured_rate();
}

// Rests on audio frames alone, because fold_config counts neither locked nor unlocked for a frame
// of another kind.
const char *ConfigRun::lock() const { return lock_name(lock_of(locked_frames != 0, unlocked_frames != 0)); }

// Folds in the bin that follows this one. The first frame and its pts are left alone, as they are
// already the earlier ones; the timecode is taken from the later bin only when this one has none.
// Marker bits are joined, so a kind present in either half stays visible.
void TimelineBin::merge(const TimelineBin &b) {
    frames += b.frames;
    if (timecode.empty()) timecode = b.timecode;
    error_samples_even += b.error_samples_even;
    error_samples_odd += b.error_samples_odd;
    constant_blocks += b.constant_blocks;
    damaged_blocks += b.damaged_blocks;
    silence_filled += b.silence_filled;
    refused += b.refused;
    damaged += b.damaged;
    no_audio += b.no_audio;
    gap += b.gap;
    lost += b.lost;
    markers |= b.markers;
    for (size_t q = 0; q < pass_errors.size() && q < b.pass_errors.size(); ++q) {
        pass_errors[q] += b.pass_errors[q];
        pass_missing[q] += b.pass_missing[q];
    }
}

// ---------------------------------------------------------------- builder

ReportBuilder::ReportBuilder(ReportInput meta, std::ostream *csv, ReportLimits limits)
    : limits_(limits), csv_(csv) {
    // The bin limit has to be even and at least 2, because fold_bin halves a full timeline by
    // joining neighbours in pairs and an odd bin would have no partner. Limits of 0 and 1 become
    // 2, and 5 becomes 4.
    if (limits_.bins < 2) limits_.bins = 2;
    limits_.bins -= limits_.bins % 2;
    report_.input = std::move(meta);
    report_.timeline.bin_limit = limits_.bins;
    if (csv_) write_csv_header(*csv_);
}

// Runs are numbered in the order they are added, and a run has to be added before the first frame
// that names it. Runs past the limit lose their figures, but still take a number and a rate.
void ReportBuilder::add_config(const ReportConfig &config) {
    const unsigned index = configs_added_++;
    // Once the limit is reached every later run is left out too, so the kept runs are the first
    // ones and a run's number is also its position in the vector. Other methods rely on this when
    // they index by f.config.
    if (report_.configurations.size() >= limits_.configurations) {
        rates_.push_back(config.rate);
        ++report_.configurations_omitted;
        return;
    }
    rates_.push_back(config.rate);
    ConfigRun run;
    run.index = index;
    run.config = config;
    run.channels.resize(config.channels);
    // Channels without a name of their own are numbered from 1: the third becomes "channel 3".
    for (unsigned k = 0; k < config.channels; ++k)
        run.channels[k].name = k < config.channel_names.size() ? config.channel_names[k]
                                                               : fmt::format("channel {}", k + 1);
    report_.configurations.push_back(std::move(run));
}

// Only the list is capped. add_frame sets the bit for the timeline bin on its own, so a marker
// left out here still shows in its bin.
void ReportBuilder::add_marker(MarkerKind kind, const ReportFrame &f, std::string detail) {
    if (report_.markers.size() >= limits_.markers) {
        ++report_.markers_omitted;
        return;
    }
    report_.markers.push_back({kind, f.frame, f.pts, f.timecode, std::move(detail)});
}

// Takes frames in order, one call each. The frame is checked, written to the CSV, added to the
// totals and compared with the previous frame for markers; then the drift and the four folds take
// it. The "last" fields are updated at the very end, since the steps before them need the previous
// frame's values. A frame naming an unknown run throws before anything is written or counted. A
// negative config means that the frame belongs to no run.
void ReportBuilder::add_frame(const ReportFrame &f) {
    if (f.config >= 0 && unsigned(f.config) >= configs_added_)
        throw std::logic_error(fmt::format("report: frame {} names configuration run {}, of {} added",
                                           f.frame, f.config, configs_added_));
    if (csv_) write_csv_row(*csv_, f);
    const ChannelTotals sum = frame_sum(f.channels);

    ReportTotals &t = report_.totals;
    // The first frame is recognised by the unset optional, not by the number, so a stream may
    // start at frame 0.
    if (!t.first_frame) {
        t.first_frame = f.frame;
        t.first_pts = f.pts;
    }
    t.last_frame = f.frame;
    t.last_pts = f.pts;
    ++t.frames;
    t.samples += f.samples;
    // Each frame lasts as long as its samples do at its own run's rate, so a change of rate midway
    // is counted properly: 1600 samples at 32000 Hz add 0.05 s. rates_ also covers runs left out
    // of the report, and a rate of zero adds nothing.
    if (f.config >= 0 && rates_[size_t(f.config)] > 0) t.duration_seconds += double(f.samples) / rates_[size_t(f.config)];
    if (!f.locked && f.kind == ReportFrame::Kind::audio) ++t.unlocked_frames;
    switch (f.kind) {
    case ReportFrame::Kind::audio: ++t.audio_frames; break;
    case ReportFrame::Kind::no_audio: t.no_audio.add(f.frame); break;
    case ReportFrame::Kind::refused: t.refused.add(f.frame); break;
    case ReportFrame::Kind::damaged: t.damaged.add(f.frame); break;
    case ReportFrame::Kind::gap: t.gap.add(f.frame); break;
    case ReportFrame::Kind::lost: t.lost.add(f.frame); break;
    }
    if (f.silence_filled) t.silence_filled.add(f.frame);
    if (sum.error_samples()) t.with_errors.add(f.frame);
    if (sum.constant_blocks) t.with_constant_blocks.add(f.frame);
    if (f.damaged_blocks) t.with_damaged_blocks.add(f.frame);
    t.error_samples_even += sum.error_samples_even;
    t.error_samples_odd += sum.error_samples_odd;
    t.concealed += sum.concealed;
    t.damaged_blocks += f.damaged_blocks;
    t.constant_blocks += sum.constant_blocks;

    uint8_t marks = 0;
    // Marks the change from unset to set. A flag that stays on for ten frames in a row gives one
    // marker, at the first of them.
    if (f.rec_start && !last_rec_start_) {
        marks |= bit(MarkerKind::recording_start);
        add_marker(MarkerKind::recording_start, f,
                   f.rec_date.empty() ? std::string() : "recorded " + f.rec_date + " " + f.rec_time);
    }
    // last_config_ skips frames that have no run, so runs 0, none, 0 give no marker, while 0,
    // none, 1 give one at the frame of run 1. The first run seen is not a change.
    if (f.config >= 0 && last_config_ >= 0 && f.config != last_config_) {
        marks |= bit(MarkerKind::configuration_change);
        std::string detail = fmt::format("configuration run {}", f.config);
        // A run past the limit has no stored configuration to describe, so its marker carries the
        // number alone.
        if (unsigned(f.config) < report_.configurations.size())
            detail += ": " + config_summary(report_.configurations[size_t(f.config)].config);
        add_marker(MarkerKind::configuration_change, f, std::move(detail));
    }
    if (f.timecode_jump) {
        marks |= bit(MarkerKind::timecode_jump);
        add_marker(MarkerKind::timecode_jump, f,
                   last_timecode_.empty() ? "timecode " + f.timecode
                                          : "timecode " + f.timecode + " after " + last_timecode_);
    }
    if (f.date_jump) {
        marks |= bit(MarkerKind::date_jump);
        add_marker(MarkerKind::date_jump, f,
                   fmt::format("recorded {} {} after {} {}", f.rec_date, f.rec_time, last_date_, last_time_));
    }

    // Drift per recording and configuration run, as info measures it.
    const bool starts = f.recording || !any_frame_ || (f.config >= 0 && f.config != last_config_);
    if (f.config >= 0 && unsigned(f.config) < report_.configurations.size()) {
        const ReportConfig &c = report_.configurations[size_t(f.config)].config;
        drift_.frame(f.frame, c.dsf, c.rate, f.samples, starts);
    }
    // fold_recording reads any_frame_ to see that this is the first frame, so the flag may only be
    // set after this call.
    fold_recording(f, sum);
    fold_config(f);
    fold_runs(f, sum);
    fold_bin(f, sum, marks);

    if (f.config >= 0) last_config_ = f.config;
    last_rec_start_ = f.rec_start;
    // Frames without a timecode leave the last one known in place, so a jump after a hole is still
    // described against a real timecode. The date and time below work the same way and move
    // together.
    if (!f.timecode.empty()) last_timecode_ = f.timecode;
    if (!f.rec_date.empty()) {
        last_date_ = f.rec_date;
        last_time_ = f.rec_time;
    }
    any_frame_ = true;
}

// A recording opens at a frame that carries a split reason, or at the very first frame; the frames
// after it are added to the last one in the list.
void ReportBuilder::fold_recording(const ReportFrame &f, const ChannelTotals &sum) {
    const char *began = f.recording ? split_reason_name(*f.recording)
                        : !any_frame_ ? split_reason_name(SplitReason::first)
                                      : nullptr;
    if (began) {
        // The answer holds until the next recording opens. Without it, the later frames of a
        // recording left out would be added to the last one kept.
        recording_kept_ = report_.recordings.size() < limits_.recordings;
        if (!recording_kept_) {
            ++report_.recordings_omitted;
            return;
        }
        Recording r;
        r.first_frame = f.frame;
        r.start_pts = f.pts;
        r.began_with = began;
        report_.recordings.push_back(std::move(r));
    }
    if (!recording_kept_) return;
    Recording &r = report_.recordings.back();
    r.last_frame = f.frame;
    r.end_pts = f.pts;
    ++r.frames;
    if (!f.rec_date.empty()) {
        if (r.start_date.empty()) {
            r.start_date = f.rec_date;
            r.start_time = f.rec_time;
        }
        r.end_date = f.rec_date;
        r.end_time = f.rec_time;
    }
    if (!f.timecode.empty()) {
        if (r.first_timecode.empty()) r.first_timecode = f.timecode;
        r.last_timecode = f.timecode;
    }
    r.recording_end_seen = r.recording_end_seen || f.rec_end;
    // The recording is tied to the first run any of its frames names; later changes of run do not
    // alter it.
    if (r.config < 0) r.config = f.config;
    r.error_samples_even += sum.error_samples_even;
    r.error_samples_odd += sum.error_samples_odd;
    if (f.kind != ReportFrame::Kind::audio) ++r.frames_without_audio;
    if (f.silence_filled) ++r.silence_filled_frames;
}

void ReportBuilder::fold_config(const ReportFrame &f) {
    if (f.config < 0 || unsigned(f.config) >= report_.configurations.size()) return;
    ConfigRun &run = report_.configurations[size_t(f.config)];
    ++run.frames;
    if (!run.first_frame) run.first_frame = f.frame;
    run.last_frame = f.frame;
    if (f.kind == ReportFrame::Kind::audio) ++(f.locked ? run.locked_frames : run.unlocked_frames);
    if (f.emphasis && f.emphasis->on) {
        ++run.emphasis_frames;
        run.emphasis_fifty_fifteen = f.emphasis->fifty_fifteen;
    }
    // Counts how many frames delivered each number of samples. When the table is full, known
    // values go on counting and new ones fall into a common remainder, so the map stays bounded
    // and every frame is still counted.
    auto slot = run.cadence.find(f.samples);
    if (slot != run.cadence.end()) ++slot->second;
    else if (run.cadence.size() < limits_.cadence_values) run.cadence[f.samples] = 1;
    else ++run.cadence_other_frames;
    run.samples_delivered += f.samples;
    const SamplesPerFrame per = samples_per_frame(run.config.dsf, uint64_t(run.config.rate));
    // Drift is held in whole units of 1/den sample, so no rounding builds up over a long tape. At
    // 8008/5 a frame of 1602 samples adds 1602 * 5 - 8008 = 2 units and one of 1600 takes away 8;
    // four of the first and one of the second come back to 0.
    run.drift_units += int64_t(f.samples) * int64_t(per.den) - int64_t(per.num);
    // The comparison is strict, so the frame noted is the first to reach the largest drift. The
    // sign is kept, as drift may run either way.
    if (std::llabs(run.drift_units) > std::llabs(run.drift_max_units)) {
        run.drift_max_units = run.drift_units;
        run.drift_max_frame = f.frame;
    }
    // The frame and the run may differ in their number of channels; only those both have are
    // added.
    const size_t n = std::min(f.channels.size(), run.channels.size());
    for (size_t k = 0; k < n; ++k) run.channels[k].add(f.channels[k]);
}

// Builds two separate lists of runs: frames with errors, and frames without audio. A frame can
// belong to both. Frames 4, 5 and 7 with errors make two runs, 4-5 and 7.
void ReportBuilder::fold_runs(const ReportFrame &f, const ChannelTotals &sum) {
    const bool errors = sum.error_samples() || sum.damaged_blocks || sum.constant_blocks;
    if (errors) {
        const bool extends = error_open_ && error_last_ + 1 == f.frame;
        if (!extends) {
            // Decided once per run, as in fold_recording. error_last_ below moves on even for a
            // run that is not kept, so a long one counts as one omitted run and not one per frame.
            error_kept_ = report_.error_runs.size() < limits_.runs;
            // Starts with zero counts, because the block below adds this frame for new and
            // continued runs alike.
            if (error_kept_) report_.error_runs.push_back({f.frame, f.frame, 0, 0, 0, 0, 0});
            else ++report_.error_runs_omitted;
        }
        if (error_kept_) {
            ErrorRun &r = report_.error_runs.back();
            r.last = f.frame;
            ++r.frames;
            r.error_samples_even += sum.error_samples_even;
            r.error_samples_odd += sum.error_samples_odd;
            r.damaged_blocks += sum.damaged_blocks;
            r.constant_blocks += sum.constant_blocks;
        }
        error_last_ = f.frame;
    }
    error_open_ = errors;

    const bool without = f.kind != ReportFrame::Kind::audio;
    if (without) {
        // A run also ends where the kind or the reason changes, so that each run can be given a
        // single cause.
        const bool extends = frame_open_ && frame_last_ + 1 == f.frame && frame_kind_ == f.kind &&
                             frame_reason_ == f.reason;
        if (!extends) {
            frame_kept_ = report_.frame_runs.size() < limits_.runs;
            if (frame_kept_) report_.frame_runs.push_back({f.kind, f.frame, f.frame, 0, 0, f.reason});
            else ++report_.frame_runs_omitted;
            frame_kind_ = f.kind;
            frame_reason_ = f.reason;
        }
        if (frame_kept_) {
            FrameRun &r = report_.frame_runs.back();
            r.last = f.frame;
            ++r.frames;
            if (f.silence_filled) ++r.silence_filled;
        }
        frame_last_ = f.frame;
    }
    frame_open_ = without;
}

// Keeps the timeline bounded for input of unknown length. When the last bin is full and no more
// bins are allowed, neighbours are joined and each bin covers twice as many frames. With a limit
// of 4, four full bins become two and the next frame opens a third.
void ReportBuilder::fold_bin(const ReportFrame &f, const ChannelTotals &sum, uint8_t marks) {
    Timeline &tl = report_.timeline;
    if (tl.bins.empty() || tl.bins.back().frames == tl.frames_per_bin) {
        if (tl.bins.size() == limits_.bins) {
            // Writing to i while reading 2i and 2i+1 is sound in place, as the write never gets
            // ahead of the reads. Every bin is full at this point, so each joined bin holds
            // exactly the doubled number of frames.
            for (size_t i = 0; i < tl.bins.size() / 2; ++i) {
                TimelineBin merged = tl.bins[2 * i];
                merged.merge(tl.bins[2 * i + 1]);
                tl.bins[i] = std::move(merged);
            }
            tl.bins.resize(tl.bins.size() / 2);
            tl.frames_per_bin *= 2;
        }
        // Asked again because the bins and their size may just have changed. A joined last bin is
        // full by the new size as well, so the frame opens a bin of its own.
        if (tl.bins.empty() || tl.bins.back().frames == tl.frames_per_bin) {
            TimelineBin b;
            b.first_frame = f.frame;
            b.pts = f.pts;
            tl.bins.push_back(std::move(b));
        }
    }
    TimelineBin &b = tl.bins.back();
    ++b.frames;
    if (b.timecode.empty()) b.timecode = f.timecode;
    b.error_samples_even += sum.error_samples_even;
    b.error_samples_odd += sum.error_samples_odd;
    b.constant_blocks += sum.constant_blocks;
    b.damaged_blocks += sum.damaged_blocks;
    if (f.silence_filled) ++b.silence_filled;
    switch (f.kind) {
    case ReportFrame::Kind::audio: break;
    case ReportFrame::Kind::no_audio: ++b.no_audio; break;
    case ReportFrame::Kind::refused: ++b.refused; break;
    case ReportFrame::Kind::damaged: ++b.damaged; break;
    case ReportFrame::Kind::gap: ++b.gap; break;
    case ReportFrame::Kind::lost: ++b.lost; break;
    }
    b.markers |= marks;
    fold_passes(b, f);
}

void ReportBuilder::fold_passes(TimelineBin &b, const ReportFrame &f) {
    // Only frames that carry figures per pass get past this; otherwise the bin's two vectors are
    // left as they are.
    if (f.pass_errors.empty()) return;
    b.pass_errors.resize(f.pass_errors.size());
    b.pass_missing.resize(f.pass_errors.size());
    for (size_t q = 0; q < f.pass_errors.size(); ++q) {
        // A negative count means that the pass has no such frame; it is counted as missing and
        // kept out of the error sum.
        if (f.pass_errors[q] < 0) ++b.pass_missing[q];
        else b.pass_errors[q] += uint64_t(f.pass_errors[q]);
    }
}

// ---------------------------------------------------------------- verdict

namespace {

// Turns the totals into findings, whose order here is also their order in the verdict. The flag in
// each says whether it counts as damage; drift is the one finding that does not.
std::vector<Finding> find(const Report &r) {
    std::vector<Finding> out;
    const ReportTotals &t = r.totals;
    if (const uint64_t errors = t.error_samples()) {
        // A tie goes to even. The percentage is cut, not rounded: 899 of 1000 reads 89%. The head
        // is judged on the unrounded share.
        const bool even = t.error_samples_even * 2 >= errors;
        const uint64_t dominant = even ? t.error_samples_even : t.error_samples_odd;
        const uint64_t percent = dominant * 100 / errors;
        std::string text = fmt::format("{} in {}, {}% in {} DIF sequences",
                                       plural(errors, "error-coded sample", "error-coded samples"),
                                       span_text(t.with_errors, true), percent, even ? "even" : "odd");
        if (t.with_errors.frames >= head_least_frames)
            text += double(dominant) >= one_head_share * double(errors) ? " (one head)" : " (both heads)";
        out.push_back({"errors", true, text});
    }
    if (t.constant_blocks)
        out.push_back({"constant_blocks", true,
                       fmt::format("{} in {}", plural(t.constant_blocks, "constant-value block", "constant-value blocks"),
                                   span_text(t.with_constant_blocks, true))});
    if (t.damaged_blocks)
        out.push_back({"damaged_blocks", true,
                       fmt::format("{} in {}", plural(t.damaged_blocks, "audio block out of place or misnamed", "audio blocks out of place or misnamed"),
                                   span_text(t.with_damaged_blocks, true))});
    // A table, so that the kinds share one wording, such as "3 frames lost (frames 4-6)". The
    // count is left out of the span text because the sentence already starts with it.
    const struct {
        const char *what;
        const FrameSpan *span;
        const char *words;
    } kinds[] = {{"refused", &t.refused, "refused"},
                 {"damaged", &t.damaged, "damaged"},
                 {"gap", &t.gap, "missing"},
                 {"lost", &t.lost, "lost"},
                 {"no_audio", &t.no_audio, "without audio"},
                 {"silence_filled", &t.silence_filled, "filled with silence"}};
    // Frames without audio are the ones filled with silence: only silence in
    // frames that had audio needs its own words.
    const uint64_t without = t.refused.frames + t.damaged.frames + t.gap.frames + t.lost.frames + t.no_audio.frames;
    for (const auto &k : kinds)
        if (k.span->frames && (k.span != &t.silence_filled || k.span->frames > without))
            out.push_back({k.what, true,
                           fmt::format("{} {} ({})", plural(k.span->frames, "frame", "frames"), k.words,
                                       span_text(*k.span, false))});
    if (t.skipped_bytes) {
        // The span count includes those past the limit, while the details after the colon can only
        // name the spans that were kept.
        std::string text = fmt::format("{} not read ({})", plural(t.skipped_bytes, "byte", "bytes"),
                                       plural(r.skipped.size() + r.skipped_omitted, "span", "spans"));
        std::string partial;
        for (const SkippedSpan &s : r.skipped)
            if (!s.whole)
                partial += fmt::format("{}{} at offset {} {} not a whole frame ({:.2f} frames{})",
                                       partial.empty() ? "" : ", ", plural(s.bytes, "byte", "bytes"), s.offset,
                                       s.bytes == 1 ? "is" : "are", s.frame_multiple,
                                       s.between ? fmt::format(", most likely {}",
                                                               plural(s.frames_lost, "frame", "frames"))
                                                 : std::string());
        if (!partial.empty()) text += ": " + partial;
        out.push_back({"skipped", true, text});
    }
    // Compares sizes regardless of sign; on a tie the earlier run stays. The frames are named only
    // when there is more than one run, as otherwise the drift concerns the whole input.
    const ConfigRun *worst = nullptr;
    for (const ConfigRun &c : r.configurations)
        if (!worst || std::fabs(c.drift_max_ms()) > std::fabs(worst->drift_max_ms())) worst = &c;
    if (worst && std::fabs(worst->drift_max_ms()) >= drift_notice_ms) {
        const std::string lock = worst->lock();
        std::string text = fmt::format("audio {}, drift up to {:.1f} ms", lock == "mixed" ? "partly unlocked" : lock,
                                       std::fabs(worst->drift_max_ms()));
        if (r.configurations.size() + r.configurations_omitted > 1)
            text += " in " + frames_text(*worst->first_frame, *worst->last_frame);
        out.push_back({"drift", false, text});
    }
    return out;
}

}  // namespace

void ReportBuilder::add_skipped(const SkippedSpan &span) {
    // Added before the limit is checked, so the byte total also covers spans that are not listed.
    report_.totals.skipped_bytes += span.bytes;
    if (report_.skipped.size() >= limits_.runs) {
        ++report_.skipped_omitted;
        return;
    }
    report_.skipped.push_back(span);
}

// Stores the run with the number of its configuration, up to the same limit as the other lists of
// runs.
void ReportBuilder::add_concealed(unsigned config, const ConcealedRun &run) {
    if (report_.concealed_runs.size() >= limits_.runs) {
        ++report_.concealed_runs_omitted;
        return;
    }
    report_.concealed_runs.push_back({config, run});
}

// Call it once, after the last frame: the report is moved out, and the builder is not meant to be
// used afterwards. The drift list is cut to the recordings limit, with the rest counted as
// omitted.
Report ReportBuilder::finish() {
    Report &r = report_;
    r.drift = drift_.runs();
    if (r.drift.size() > limits_.recordings) {
        r.drift_omitted = r.drift.size() - limits_.recordings;
        r.drift.resize(limits_.recordings);
    }
    r.findings = find(r);
    std::string damage, notes;
    auto join = [](std::string &s, const std::string &t) { s += s.empty() ? t : "; " + t; };
    // Damage and notes are gathered apart so that damage comes first in the verdict and alone
    // decides the "damaged" status. Notes on their own give "attention", and the verdict is then
    // just their text; with neither, both read "clean".
    for (const Finding &f : r.findings) join(f.damage ? damage : notes, f.text);
    r.status = !damage.empty() ? "damaged" : !notes.empty() ? "attention" : "clean";
    if (!damage.empty()) r.verdict = "damaged: " + damage + (notes.empty() ? "" : "; " + notes);
    else r.verdict = notes.empty() ? "clean" : notes;
    return std::move(report_);
}

}  // namespace dvaudio
