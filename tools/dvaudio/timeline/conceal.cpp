/*
 * Replaces error-coded samples in interleaved audio and keeps a record of each run. push() hands
 * on what it can and holds back everything from the earliest sample that still waits for its right
 * neighbour. Each channel has two markers: open_ names the record of the run in progress,
 * deferred_ the first sample still to be filled, and a run can be open with nothing deferred.
 * Positions are sample frames since the start, and base_ turns them into indexes of pending_. Call
 * frame() before pushing a frame's samples, and finish() last to release what is held.
 */
#include "timeline/conceal.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace dvaudio {

const char *conceal_method_name(ConcealMethod m) {
    switch (m) {
    case ConcealMethod::interpolate: return "interpolate";
    case ConcealMethod::hold: return "hold";
    case ConcealMethod::mute: return "mute";
    case ConcealMethod::none: return "none";
    }
    return "none";
}

std::optional<ConcealMethod> parse_conceal_method(const std::string &name) {
    for (ConcealMethod m : {ConcealMethod::interpolate, ConcealMethod::hold, ConcealMethod::mute, ConcealMethod::none})
        if (name == conceal_method_name(m)) return m;
    return std::nullopt;
}

std::string conceal_history_note(ConcealMethod m, uint64_t samples) {
    if (samples == 0) return "";
    const char *how = m == ConcealMethod::interpolate ? "concealed by interpolation"
                      : m == ConcealMethod::hold      ? "concealed by holding the last good sample"
                      : m == ConcealMethod::mute      ? "concealed by muting"
                                                      : "dropouts left as error codes";
    return fmt::format("{}, {} sample{}", how, samples, samples == 1 ? "" : "s");
}

Concealer::Concealer(unsigned channels, int16_t code, uint32_t limit, ConcealMethod method, Sink sink)
    : channels_(channels), code_(code), limit_(std::max<uint32_t>(limit, 1)), method_(method), sink_(std::move(sink)),
      open_(channels, -1), deferred_(channels, -1), last_(channels, 0), havelast_(channels, false),
      runs_(channels, 0), concealed_(channels, 0) {}

Concealer::Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink)
    : Concealer(channels, code, limit, active ? ConcealMethod::interpolate : ConcealMethod::none, std::move(sink)) {}

void Concealer::frame(uint64_t index) {
    frame_ = index;
    // The position of the next sample pushed. Held samples of earlier frames are counted in, so
    // that locate_ gets an offset within the new frame.
    frame_start_ = base_ + pending_.size() / channels_;
}

// Fills the deferred part of channel ch's open run, up to sample frame end.
void Concealer::fill(unsigned ch, uint64_t end, bool haveright, int16_t right) {
    const uint64_t start = uint64_t(deferred_[ch]);
    const int64_t length = int64_t(end - start);
    const bool haveleft = havelast_[ch];
    // With no good sample before the run, the right one serves for both ends and the fill is flat;
    // with neither, it is silence.
    const int32_t left = haveleft ? last_[ch] : (haveright ? right : 0);
    // For hold, or when the right side is unknown, target equals left and the slope is zero.
    const int32_t target = method_ == ConcealMethod::interpolate && haveright ? right : left;
    for (uint64_t i = start; i < end; ++i) {
        // Linear between left (just before the run) and target (just after).
        const int64_t t = int64_t(i - start + 1);
        // For two samples between 100 and 400, length is 2 and the values are 100 + 300 * 1 / 3 =
        // 200 and 100 + 300 * 2 / 3 = 300. The products are 64-bit, as they can outgrow 32 bits in
        // a long run.
        const int64_t v = left + (int64_t(target) - left) * t / (length + 1);
        pending_[size_t(i - base_) * channels_ + ch] = int16_t(v);
    }
    // open_ stays as it is: a run filled because of the limit goes on in the same record.
    deferred_[ch] = -1;
}

void Concealer::emit(size_t frames) {
    if (frames == 0) return;
    sink_(pending_.data(), frames);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(frames * channels_));
    base_ += frames;
}

namespace {

// True when `code` is among the n samples: looked at 32 at a time with no
// branch inside (a few vector compares), as most frames hold none.
bool holds(const int16_t *p, size_t n, int16_t code) {
    constexpr size_t kRun = 32;
    size_t i = 0;
    for (; n - i >= kRun; i += kRun) {
        int16_t equal[kRun];
        for (size_t k = 0; k < kRun; ++k) equal[k] = p[i + k] == code ? -1 : 0;
        int16_t any = 0;
        for (size_t k = 0; k < kRun; ++k) any |= equal[k];
        if (any) return true;
    }
    return std::find(p + i, p + n, code) != p + n;
}

}  // namespace

void Concealer::push(const int16_t *pcm, size_t frames) {
    // Nothing held back, no run open and no error code among the new
    // samples: hand them on as they are.
    const size_t n = frames * channels_;
    // A run can be open with nothing pending, after mute, none or a fill at the limit. Without the
    // test of open_ it would not be closed by these good samples, and later error codes would be
    // added to its record.
    if (pending_.empty() && std::all_of(open_.begin(), open_.end(), [](int64_t o) { return o < 0; }) &&
        !holds(pcm, n, code_)) {
        if (frames > 0)
            for (unsigned ch = 0; ch < channels_; ++ch) {
                // The next push may begin with a dropout, which needs these as its left
                // neighbours.
                last_[ch] = pcm[(frames - 1) * channels_ + ch];
                havelast_[ch] = true;
            }
        sink_(pcm, frames);
        base_ += frames;
        return;
    }
    const size_t first = pending_.size() / channels_;
    pending_.insert(pending_.end(), pcm, pcm + n);
    for (size_t i = first; i < first + frames; ++i)
        for (unsigned ch = 0; ch < channels_; ++ch) {
            int16_t &v = pending_[i * channels_ + ch];
            const uint64_t at = base_ + i;
            if (v == code_) {
                if (open_[ch] < 0) {
                    ConcealedRun r;
                    r.channel = ch;
                    r.first_sample = at;
                    r.frame = frame_;
                    if (locate_) r.dif_sequence = locate_(ch, at - frame_start_);
                    r.method = method_;
                    // A number counted from the first run ever, not an index, so it still holds
                    // after take_closed_runs has removed records from the front.
                    open_[ch] = int64_t(taken_ + records_.size());
                    records_.push_back(r);
                    ++runs_[ch];
                }
                ++records_[size_t(uint64_t(open_[ch]) - taken_)].samples;
                ++concealed_[ch];
                // The run is already waiting from an earlier sample, and fill will cover this one
                // with it.
                if (deferred_[ch] >= 0) continue;
                switch (method_) {
                case ConcealMethod::none: break;
                case ConcealMethod::mute: v = 0; break;
                case ConcealMethod::hold:
                    // Holding has to wait only at the very start, where no good sample has been
                    // seen yet.
                    if (havelast_[ch]) v = last_[ch];
                    else deferred_[ch] = int64_t(at);
                    break;
                case ConcealMethod::interpolate: deferred_[ch] = int64_t(at); break;
                }
                continue;
            }
            // Filled before last_ changes, since fill takes the run's left neighbour from there.
            if (deferred_[ch] >= 0) fill(ch, at, true, v);
            open_[ch] = -1;
            last_[ch] = v;
            havelast_[ch] = true;
        }
    uint64_t ready = base_ + pending_.size() / channels_;
    // Channels are interleaved, so one waiting channel holds back all of them. With base_ 1000,
    // 160 sample frames pending and a channel deferred from 1120, 120 go out and 40 stay.
    for (int64_t d : deferred_)
        if (d >= 0) ready = std::min(ready, uint64_t(d));
    const uint64_t end = base_ + pending_.size() / channels_;
    // Looked at once per push, after all its samples are in, so for that time more than limit_ can
    // be held.
    if (end - ready > limit_) {
        // A run longer than the limit: fill what is held of it from its left
        // side and go on.
        for (unsigned ch = 0; ch < channels_; ++ch)
            if (deferred_[ch] >= 0) fill(ch, end, false, 0);
        ready = end;
    }
    emit(size_t(ready - base_));
}

void Concealer::take_closed_runs(std::vector<ConcealedRun> &out) {
    uint64_t closed = taken_ + records_.size();
    // Runs that ended after the first open one stay behind, to keep the order. With runs 5 to 8 on
    // record and 6 open, only 5 moves.
    for (int64_t o : open_)
        if (o >= 0) closed = std::min(closed, uint64_t(o));
    const auto n = std::ptrdiff_t(closed - taken_);
    out.insert(out.end(), records_.begin(), records_.begin() + n);
    records_.erase(records_.begin(), records_.begin() + n);
    taken_ = closed;
}

void Concealer::finish() {
    const uint64_t end = base_ + pending_.size() / channels_;
    for (unsigned ch = 0; ch < channels_; ++ch) {
        if (deferred_[ch] >= 0) fill(ch, end, false, 0);
        // No run is left open, so take_closed_runs can then move all records.
        open_[ch] = -1;
    }
    emit(size_t(end - base_));
}

}  // namespace dvaudio
