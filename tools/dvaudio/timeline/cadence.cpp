/*
 * Frames leave through the sink in the order they came. While nothing waits, audio goes straight
 * through; once the length of a missing frame is open, later frames queue behind it until flush
 * can settle the one in front. counts_ gets the length of each frame as it is handed on, so its
 * size is also the number of the next frame out. finish() has to be called at the end, or frames
 * still waiting are not delivered.
 */
#include "timeline/cadence.h"

#include "core/system.h"

namespace dvaudio {

uint32_t cadence_period(uint8_t dsf, int32_t rate) { return System{dsf}.cadence_period(rate); }

uint32_t nominal_count(uint8_t dsf, int32_t rate, uint64_t k) {
    return uint32_t(nominal_samples(dsf, uint64_t(rate), k + 1) - nominal_samples(dsf, uint64_t(rate), k));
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
                // Lengths chosen for silence are in counts_ too, so a gap longer than a period
                // goes on repeating the pattern.
                e.count = counts_[k - period_];
            } else if (queue_.size() > period_ && queue_[period_].known) {
                // The front entry is frame k, so queue_[period_] is frame k + period_: with a
                // period of 5, the front waits until six entries are queued. If that later frame
                // is missing too, the nominal count decides.
                e.count = queue_[period_].count;
            } else if (final || queue_.size() > period_) {
                e.count = nominal_count(dsf_, rate_, k);
            } else {
                return;  // wait for the frames that tell the cadence
            }
            zeros_.assign(size_t(e.count) * channels_, 0);
            counts_.push_back(e.count);
            sink_(zeros_.data(), e.count, true);
        } else {
            counts_.push_back(e.count);
            sink_(e.pcm.data(), e.count, false);
        }
        queue_.pop_front();
    }
}

}  // namespace dvaudio
