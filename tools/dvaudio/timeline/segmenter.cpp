/*
 * Gives each frame, and each frame judged lost between two frames, a position in one running
 * sequence, and cuts that sequence into segments of one audio configuration. Skipped spans are
 * held until the next frame arrives, because its timecode helps to tell how many frames were lost.
 * Positions then pass through the recording splitter; those with audio feed a cadence object made
 * for each segment, and those without are fed as missing or wait for the next audio. The cadence
 * calls back with sample counts, which are matched to positions through a queue and passed to the
 * listeners. finish() must come last, to flush what is still waiting.
 */
#include "timeline/segmenter.h"

#include <cmath>

#include <fmt/format.h>

#include "core/system.h"
#include "core/text.h"

namespace dvaudio {

namespace {

// Frames from timecode `a` to timecode `b`, forwards, across midnight.
int64_t timecode_distance(const Timecode &a, const Timecode &b, uint8_t dsf) {
    const int64_t day = int64_t(timecode_day_frames(b.drop_frame, dsf));
    // Only a step back of more than half a day counts as midnight: with a day of 2160000 frames,
    // from 2159999 to 0 gives -2159999, then 1. A smaller step back stays negative, so callers can
    // see it.
    int64_t d = int64_t(timecode_to_frame_count(b, dsf)) - int64_t(timecode_to_frame_count(a, dsf));
    if (d < -day / 2) d += day;
    return d;
}

// What the reader found (a gap or damage) takes precedence over the decoder's kind.
FrameKind timeline_kind(const Frame &f, const DecodedFrame &d) {
    if (f.kind == Frame::Kind::gap) return FrameKind::gap;
    if (f.kind == Frame::Kind::damaged) return FrameKind::damaged;
    return d.kind;
}

}  // namespace

Segmenter::Segmenter(const SegmenterOptions &options, std::vector<TimelineListener *> listeners)
    : options_(options), listeners_(std::move(listeners)), recordings_(options.split_gap) {}

Segmenter::~Segmenter() = default;

void Segmenter::skipped(const Skipped &s) { held_.push_back(s); }

void Segmenter::frame(const Frame &f, const DecodedFrame &d) {
    // The lost frames must take their positions before this frame takes the next one.
    if (!held_.empty()) place_lost(f, d);
    Placed p;
    p.position = next_++;
    p.kind = timeline_kind(f, d);
    p.frame = &f;
    p.decoded = &d;
    const std::optional<uint8_t> dsf = d.dsf_known ? std::optional<uint8_t>(d.dsf) : last_dsf_;
    if (d.meta.timecode && dsf) {
        // The timecode must advance by as much as the position: last seen at position 10, a frame
        // at 12 must be 2 frames on. The reference is then replaced even after a break, so one
        // jump is marked once.
        if (last_tc_ && timecode_distance(last_tc_->second, *d.meta.timecode, *dsf) !=
                            int64_t(p.position - last_tc_->first))
            p.timecode_break = true;
        last_tc_.emplace(p.position, *d.meta.timecode);
    }
    if (d.dsf_known) {
        last_dsf_ = d.dsf;
        if (d.difchannels) last_difchannels_ = d.difchannels;
    }
    any_frame_ = true;
    position(p, d.kind == FrameKind::audio ? &d : nullptr, d.meta,
             d.dsf_known ? std::optional<uint8_t>(d.dsf) : std::nullopt);
}

// Feeds the recording splitter, begins a segment where one begins, tells
// the listeners, and places the position: a frame with audio in the open
// segment, one without in it or among the pending ones.
void Segmenter::position(const Placed &placed, const DecodedFrame *audio, const FrameMeta &meta,
                         std::optional<uint8_t> dsf) {
    Placed p = placed;
    const bool config_changed = audio && last_config_ && !(*last_config_ == audio->config);
    p.split = recordings_.feed(p.position, meta, dsf.value_or(last_dsf_.value_or(0)), config_changed);
    if (audio) last_config_ = audio->config;
    // The recording may start at a frame without audio, so the split is remembered until an audio
    // frame can begin the segment. With no segment open there is nothing to split.
    if (options_.split_recordings && p.split.starts && config_) split_pending_ = true;
    if (audio) {
        const bool new_run = !config_ || !(*config_ == audio->config);
        if (new_run || split_pending_) {
            split_pending_ = false;
            begin_segment(p, *audio, new_run);
        }
    }
    // Comes after begin_segment, so that listeners count this frame in the new segment.
    for (TimelineListener *l : listeners_) l->frame(p);
    if (audio) {
        // Earlier positions without audio go first, into the segment now open, which keeps the
        // queue in position order.
        place_pending();
        queued_.emplace_back(p.position, meta);
        cadence_->audio(options_.keep_samples ? audio->pcm.data() : nullptr, audio->count);
        return;
    }
    // Goes straight into the open segment only if nothing is waiting ahead of it, no split is due
    // and its system, where known, is the segment's. Otherwise the next audio frame decides which
    // segment takes it.
    if (config_ && pending_.empty() && !split_pending_ && (!dsf || *dsf == config_->dsf))
        missing(p.position, meta);
    else
        pending_.push_back({p.position, dsf, meta});
}

// Treats all the held spans as one loss. With frames of 120000 bytes, 300000 bytes are 2.5 frames,
// rounded to 3; the timecodes on either side may replace that with any count from 0 to 3.
void Segmenter::place_lost(const Frame &, const DecodedFrame &d) {
    uint64_t total = 0;
    for (const Skipped &s : held_) total += s.bytes;
    const std::optional<uint8_t> dsf = last_dsf_ ? last_dsf_ : d.dsf_known ? std::optional<uint8_t>(d.dsf) : std::nullopt;
    const uint32_t difchannels = last_difchannels_ ? last_difchannels_ : d.difchannels ? d.difchannels : 1;
    SkippedSpan last;
    last.between = any_frame_;
    if (dsf) {
        const uint64_t size = difchannels * difchannel_bytes(*dsf);
        last.frame_multiple = double(total) / double(size);
        last.whole = total % size == 0;
        if (last.between && last.whole) {
            last.frames_lost = total / size;
        } else if (last.between) {
            last.frames_lost = uint64_t(std::llround(last.frame_multiple));
            if (last_tc_ && d.meta.timecode) {
                // The timecode distance less the positions already accounted for: last timecode at
                // position 9, next position 10 and a distance of 3 leave 2 lost.
                const int64_t missing = timecode_distance(last_tc_->second, *d.meta.timecode, *dsf) -
                                        int64_t(next_ - last_tc_->first);
                if (missing >= 0 && double(missing) <= std::ceil(last.frame_multiple)) {
                    last.frames_lost = uint64_t(missing);
                    last.by_timecode = true;
                }
            }
        }
    }
    for (size_t i = 0; i < held_.size(); ++i) {
        // Only the last span carries the lost count, so adding up the spans counts no frame twice.
        SkippedSpan s = i + 1 == held_.size() ? last : SkippedSpan{};
        s.offset = held_[i].offset;
        s.bytes = held_[i].bytes;
        s.why = held_[i].why;
        s.between = last.between;
        s.before = next_ + last.frames_lost;
        spans_.push_back(s);
        for (TimelineListener *l : listeners_) l->skipped(s);
    }
    held_.clear();
    for (uint64_t k = 0; k < last.frames_lost; ++k) {
        Placed p;
        p.position = next_++;
        p.kind = FrameKind::lost;
        position(p, nullptr, FrameMeta{}, dsf);
    }
}

void Segmenter::begin_segment(const Placed &p, const DecodedFrame &d, bool new_run) {
    // The old segment is closed before the run number and rate change, since its last samples are
    // emitted with the old ones.
    end_segment();
    SegmentStart s;
    s.index = segments_++;
    if (new_run) ++runs_;
    s.run = runs_ - 1;
    s.new_run = new_run;
    s.reason = recordings_.recordings().back().reason;
    s.config = d.config;
    s.difchannels = d.difchannels;
    // Waiting positions lead the new segment: with 0 and 1 pending and audio at 2, first is 0 and
    // at is 2.
    s.first = pending_.empty() ? p.position : pending_.front().position;
    s.first_meta = pending_.empty() ? d.meta : pending_.front().meta;
    s.at = p.position;
    config_ = d.config;
    rate_ = d.config.rate;
    cadence_ = std::make_unique<Cadence>(d.config.dsf, d.config.rate, options_.keep_samples ? d.config.channels() : 0,
                                         [this](const int16_t *pcm, uint32_t count, bool silence) {
                                             emit(pcm, count, silence);
                                         });
    for (TimelineListener *l : listeners_) l->segment_begins(s);
}

void Segmenter::end_segment() {
    if (!cadence_) return;
    // Finishing may still emit samples, which must reach the listeners before the segment's end
    // does.
    cadence_->finish();
    cadence_.reset();
    for (TimelineListener *l : listeners_) l->segment_ends();
}

void Segmenter::place_pending() {
    while (!pending_.empty()) {
        missing(pending_.front().position, pending_.front().meta);
        pending_.pop_front();
    }
}

void Segmenter::missing(uint64_t position, const FrameMeta &meta) {
    // Queued before the cadence is called, because emit takes its position from this queue.
    queued_.emplace_back(position, meta);
    cadence_->missing();
}

// Relies on the cadence calling once for each queued position, in order. The entry is removed only
// after the listeners return, as the metadata pointer refers to it.
void Segmenter::emit(const int16_t *pcm, uint32_t count, bool silence) {
    Samples s;
    s.position = queued_.front().first;
    s.run = int(runs_) - 1;
    s.pcm = options_.keep_samples ? pcm : nullptr;
    s.count = count;
    s.silence = silence;
    s.meta = &queued_.front().second;
    duration_ += double(count) / double(rate_);
    for (TimelineListener *l : listeners_) l->samples(s);
    queued_.pop_front();
}

void Segmenter::finish() {
    // No later audio can claim the waiting positions, so an open segment takes them, even if a
    // split was due.
    if (cadence_) place_pending();
    end_segment();
    // Frames that no segment took (the input has no audio): no samples.
    for (const Pending &p : pending_) {
        Samples s;
        s.position = p.position;
        s.meta = &p.meta;
        for (TimelineListener *l : listeners_) l->samples(s);
    }
    pending_.clear();
    // Spans after the last frame are measured one by one and add no lost positions, as no frame
    // follows to bound them.
    for (const Skipped &h : held_) {
        SkippedSpan s;
        s.offset = h.offset;
        s.bytes = h.bytes;
        s.why = h.why;
        s.before = next_;
        if (last_dsf_) {
            const uint64_t size = (last_difchannels_ ? last_difchannels_ : 1) * difchannel_bytes(*last_dsf_);
            s.frame_multiple = double(h.bytes) / double(size);
            s.whole = h.bytes % size == 0;
        }
        spans_.push_back(s);
        for (TimelineListener *l : listeners_) l->skipped(s);
    }
    held_.clear();
}

// "skipped 600000 bytes at offset 4800000: no DV data; frames 40-44 lost
// (5 frames of the system's size), filled with silence".
std::string skipped_text(const SkippedSpan &s) {
    std::string t = fmt::format("skipped {} bytes at offset {}: {}", s.bytes, s.offset, s.why);
    if (!s.whole && s.between && s.frame_multiple > 0)
        t += fmt::format("; not a whole number of frames ({:.2f})", s.frame_multiple);
    if (s.frames_lost)
        t += fmt::format("; {} lost ({} by the {}), filled with silence", frames_text(s.before - s.frames_lost, s.before - 1),
                         s.frames_lost == 1 ? "1 frame" : fmt::format("{} frames", s.frames_lost),
                         s.by_timecode ? "timecode on either side" : s.whole ? "span's size" : "span's size, rounded");
    return t;
}

// Joins neighbouring spans with the same reason unless each is set: 100 bytes at each of offsets
// 0, 200 and 400 become 300 bytes in 3 spans from 0 to 500. Spans with lost frames keep a line of
// their own, and spans of zero bytes never join those with bytes.
std::vector<std::string> skipped_lines(const std::vector<SkippedSpan> &spans, bool each) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < spans.size();) {
        const SkippedSpan &first = spans[i];
        size_t j = i + 1;
        uint64_t bytes = first.bytes, until = first.offset + first.bytes;
        auto alike = [&](const SkippedSpan &s) {
            return s.why == first.why && (s.bytes == 0) == (first.bytes == 0) && !s.frames_lost && !first.frames_lost;
        };
        while (!each && j < spans.size() && alike(spans[j])) {
            bytes += spans[j].bytes;
            until = std::max(until, spans[j].offset + spans[j].bytes);
            ++j;
        }
        if (j - i == 1)
            lines.push_back(first.bytes ? skipped_text(first)
                                        : fmt::format("at offset {}: {}", first.offset, first.why));
        else if (bytes == 0)
            lines.push_back(fmt::format("{} times from offset {} to {}: {}", j - i, first.offset, until, first.why));
        else
            lines.push_back(fmt::format("skipped {} bytes in {} spans from offset {} to {}: {}", bytes, j - i,
                                        first.offset, until, first.why));
        i = j;
    }
    return lines;
}

}  // namespace dvaudio
