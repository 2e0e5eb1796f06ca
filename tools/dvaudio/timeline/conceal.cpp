#include "timeline/conceal.h"

#include <algorithm>
#include <cstddef>

namespace dvaudio {

Concealer::Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink)
    : channels_(channels), code_(code), limit_(std::max<uint32_t>(limit, 1)), active_(active),
      sink_(std::move(sink)), open_(channels, -1), last_(channels, 0), havelast_(channels, false),
      runs_(channels, 0), concealed_(channels, 0) {}

void Concealer::close_run(unsigned ch, size_t end, bool haveright, int16_t right) {
    const size_t start = size_t(open_[ch]);
    const uint32_t length = uint32_t(end - start);
    const bool haveleft = havelast_[ch];
    const int32_t left = haveleft ? last_[ch] : (haveright ? right : 0);
    const int32_t target = haveright ? right : left;
    for (size_t i = start; i < end; ++i) {
        // Linear between left (just before the run) and target (just after).
        const int64_t t = int64_t(i - start + 1);
        const int64_t v = left + (int64_t(target) - left) * t / (int64_t(length) + 1);
        pending_[i * channels_ + ch] = int16_t(v);
    }
    ++runs_[ch];
    concealed_[ch] += length;
    open_[ch] = -1;
}

void Concealer::emit(size_t frames) {
    if (frames == 0) return;
    sink_(pending_.data(), frames);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(frames * channels_));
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
                last_[ch] = pcm[(frames - 1) * channels_ + ch];
                havelast_[ch] = true;
            }
        sink_(pcm, frames);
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
            if (open_[ch] >= 0) close_run(ch, i, true, v);
            last_[ch] = v;
            havelast_[ch] = true;
        }
    size_t ready = pending_.size() / channels_;
    for (int64_t o : open_)
        if (o >= 0) ready = std::min(ready, size_t(o));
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
