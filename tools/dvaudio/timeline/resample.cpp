#include "timeline/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <soxr.h>

namespace dvaudio {

std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target) {
    if (frames == uint64_t(target)) return std::vector<int16_t>(pcm, pcm + frames * channels);
    std::vector<int16_t> out(size_t(target) * channels, 0);
    if (frames == 0 || target == 0) return out;
    std::vector<double> in(pcm, pcm + frames * channels), got(out.size());
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    size_t used = 0, made = 0;
    // The run's own count against the count wanted: the ratio of the two
    // rates, whatever they are.
    if (soxr_error_t e = soxr_oneshot(double(frames), double(target), channels, in.data(), frames, &used, got.data(),
                                      size_t(target), &made, &io, &quality, nullptr))
        throw std::runtime_error(std::string("resampling failed: ") + e);
    for (size_t i = 0; i < made * channels; ++i)
        out[i] = int16_t(std::clamp(std::lround(got[i]), -32768L, 32767L));
    // Should the resampler give a sample frame less, the last is repeated.
    for (size_t i = made; i < size_t(target) && made > 0; ++i)
        std::copy_n(out.begin() + std::ptrdiff_t((made - 1) * channels), channels,
                    out.begin() + std::ptrdiff_t(i * channels));
    return out;
}

RunResampler::RunResampler(unsigned channels, bool active, Sink sink)
    : channels_(channels), active_(active), sink_(std::move(sink)) {}

void RunResampler::push(const int16_t *pcm, size_t frames) {
    if (!active_) {
        sink_(pcm, frames);
        return;
    }
    held_.insert(held_.end(), pcm, pcm + frames * channels_);
}

void RunResampler::finish(const std::function<uint64_t(uint64_t)> &target) {
    if (!active_) return;
    const uint64_t n = held();
    const std::vector<int16_t> out = resample_to(held_.data(), n, channels_, target(n));
    held_.clear();
    held_.shrink_to_fit();
    if (!out.empty()) sink_(out.data(), out.size() / channels_);
}

std::string lock_history_note(uint64_t delivered, uint64_t nominal) {
    return fmt::format("locked to the picture: {} samples resampled to {}", delivered, nominal);
}

std::string rate_history_note(uint32_t from, uint32_t to) {
    return fmt::format("resampled from {} Hz to {} Hz", from, to);
}

}  // namespace dvaudio
