/*
 * Keeps output in step by two stages that each hand samples to a sink. Cadence passes frames
 * through until one is missing, then queues it and its followers until its length can be told.
 * Concealer holds samples back from the earliest open error run until that run is closed. Both
 * need finish() after the last input, or what they still hold is not handed on.
 */
#include "timeline.h"

#include <algorithm>
#include <cstddef>

namespace dvaudio {

uint32_t cadence_period(uint8_t dsf, int32_t rate) {
    if (dsf) return 1;
    switch (rate) {
    case 48000: return 5;
    case 32000: return 15;
    case 44100: return 100;
    default: return 1;
    }
}

uint32_t nominal_count(uint8_t dsf, int32_t rate, uint64_t k) {
    // Samples up to frame k: k * rate / fps, rounded.
    const uint64_t num = dsf ? uint64_t(rate) : uint64_t(rate) * 1001;
    const uint64_t den = dsf ? 25 : 30000;
    // Rounding the running total rather than each frame keeps errors from adding up: at 48000 with
    // dsf 0 a frame is 1601.6 samples, so frames 0 to 4 get 1602, 1601, 1602, 1601, 1602, together
    // 8008.
    auto upto = [&](uint64_t n) { return (n * num + den / 2) / den; };
    return uint32_t(upto(k + 1) - upto(k));
}

Cadence::Cadence(uint8_t dsf, int32_t rate, unsigned channels, Sink sink)
    : dsf_(dsf), rate_(rate), channels_(channels), period_(cadence_period(dsf, rate)),
      sink_(std::move(sink)) {}

void Cadence::audio(const int16_t *pcm, uint32_t count) {
    if (queue_.empty()) {
        counts_.push_back(count);
        sink_(pcm, count, false);
        return;
    }
    queue_.push_back({true, count, std::vector<int16_t>(pcm, pcm + size_t(count) * channels_)});
    flush(false);
}

void Cadence::missing() {
    queue_.push_back({false, 0, {}});
    flush(false);
}

void Cadence::finish() { flush(true); }

void Cadence::flush(bool final) {
    while (!queue_.empty()) {
        Entry &e = queue_.front();
        if (!e.known) {
            const size_t k = counts_.size();
            if (k >= period_) {
                // counts_ also holds the lengths given to earlier gaps, so a gap longer than a
                // period goes on repeating the pattern.
                e.count = counts_[k - period_];
            } else if (queue_.size() > period_ && queue_[period_].known) {
                // The front entry is frame k, so this one is frame k + period_; with a period of
                // 5, a gap at the start waits for six entries.
                e.count = queue_[period_].count;
            } else if (final || queue_.size() > period_) {
                e.count = nominal_count(dsf_, rate_, k);
            } else {
                return;  // wait for the frames that tell the cadence
            }
            zeros_.assign(size_t(e.count) * channels_, 0);
            ++silent_;
            counts_.push_back(e.count);
            sink_(zeros_.data(), e.count, true);
        } else {
            counts_.push_back(e.count);
            sink_(e.pcm.data(), e.count, false);
        }
        queue_.pop_front();
    }
}

Concealer::Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink)
    : channels_(channels), code_(code), limit_(std::max<uint32_t>(limit, 1)), active_(active),
      sink_(std::move(sink)), open_(channels, -1), last_(channels, 0), havelast_(channels, false) {}

void Concealer::close_run(unsigned ch, size_t end, bool haveright, int16_t right) {
    const size_t start = size_t(open_[ch]);
    const uint32_t length = uint32_t(end - start);
    const bool haveleft = havelast_[ch];
    const int32_t left = haveleft ? last_[ch] : (haveright ? right : 0);
    const int32_t target = haveright ? right : left;
    for (size_t i = start; i < end; ++i) {
        // Linear between left (just before the run) and target (just after).
        const int64_t t = int64_t(i - start + 1);
        // With left 100, right 400 and length 2 this gives 200 and 300. Without a right sample
        // target equals left and the value is held; with neither side the run becomes zeros.
        const int64_t v = left + (int64_t(target) - left) * t / (int64_t(length) + 1);
        pending_[i * channels_ + ch] = int16_t(v);
    }
    runs_.push_back({emitted_ + start, ch, length});
    concealed_ += length;
    open_[ch] = -1;
}

void Concealer::emit(size_t frames) {
    if (frames == 0) return;
    sink_(pending_.data(), frames);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(frames * channels_));
    emitted_ += frames;
    // Open starts are indices into pending_, so they shift with it. Callers don't emit past an
    // open start, so none turns negative, which would mean no run.
    for (auto &o : open_)
        if (o >= 0) o -= int64_t(frames);
}

void Concealer::push(const int16_t *pcm, size_t frames) {
    if (!active_) {
        sink_(pcm, frames);
        return;
    }
    // Nothing held back and no error code among the new samples: hand them
    // on as they are.
    const size_t n = frames * channels_;
    if (pending_.empty() && std::find(pcm, pcm + n, code_) == pcm + n) {
        if (frames > 0)
            for (unsigned ch = 0; ch < channels_; ++ch) {
                // A run that begins in the next push takes its left neighbour from here.
                last_[ch] = pcm[(frames - 1) * channels_ + ch];
                havelast_[ch] = true;
            }
        sink_(pcm, frames);
        emitted_ += frames;
        return;
    }
    const size_t base = pending_.size() / channels_;
    pending_.insert(pending_.end(), pcm, pcm + n);
    for (size_t i = base; i < base + frames; ++i)
        for (unsigned ch = 0; ch < channels_; ++ch) {
            const int16_t v = pending_[i * channels_ + ch];
            if (v == code_) {
                if (open_[ch] < 0) open_[ch] = int64_t(i);
                continue;
            }
            // Must precede the update of last_, which close_run reads as the left side.
            if (open_[ch] >= 0) close_run(ch, i, true, v);
            last_[ch] = v;
            havelast_[ch] = true;
        }
    size_t ready = pending_.size() / channels_;
    for (int64_t o : open_)
        if (o >= 0) ready = std::min(ready, size_t(o));
    // Checked once per push, so a large push can hold more than the limit. All open runs are
    // closed here, short ones too.
    if (pending_.size() / channels_ - ready > limit_) {
        // A run longer than the limit: fill it from its left side and go on.
        const size_t end = pending_.size() / channels_;
        for (unsigned ch = 0; ch < channels_; ++ch)
            if (open_[ch] >= 0) close_run(ch, end, false, 0);
        ready = end;
    }
    emit(ready);
}

void Concealer::finish() {
    if (!active_) return;
    const size_t end = pending_.size() / channels_;
    for (unsigned ch = 0; ch < channels_; ++ch)
        if (open_[ch] >= 0) close_run(ch, end, false, 0);
    emit(end);
}

}  // namespace dvaudio
