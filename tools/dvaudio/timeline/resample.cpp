#include "timeline/resample.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <soxr.h>

namespace dvaudio {

std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target) {
    if (frames == uint64_t(target)) return std::vector<int16_t>(pcm, pcm + frames * channels);
    std::vector<int16_t> out(size_t(target) * channels, 0);
    if (frames == 0 || target == 0) return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // The run's own count against the count wanted: the ratio of the two
    // rates, whatever they are.
    soxr_error_t e = nullptr;
    const std::unique_ptr<soxr, void (*)(soxr_t)> r(
        soxr_create(double(frames), double(target), channels, &e, &io, &quality, nullptr), soxr_delete);
    if (e || !r) throw std::runtime_error(std::string("resampling failed: ") + (e ? e : "no resampler"));
    // Through the resampler in pieces, so that only the 16-bit samples are
    // held whole.
    constexpr size_t kPiece = 16384;
    std::vector<double> in(kPiece * channels), got(kPiece * channels);
    size_t made = 0;
    auto take = [&](size_t n) {
        for (size_t i = 0; i < n * channels && made * channels + i < out.size(); ++i)
            out[made * channels + i] = int16_t(std::clamp(std::lround(got[i]), -32768L, 32767L));
        made = std::min(made + n, size_t(target));
    };
    for (size_t at = 0; at <= frames && made < size_t(target);) {
        const size_t n = std::min(kPiece, frames - at);
        std::copy_n(pcm + at * channels, n * channels, in.begin());
        size_t used = 0, got_frames = 0;
        // A null input once the run is in: the resampler's tail.
        if ((e = soxr_process(r.get(), n ? in.data() : nullptr, n, &used, got.data(), kPiece, &got_frames)))
            throw std::runtime_error(std::string("resampling failed: ") + e);
        take(got_frames);
        if (n == 0 && got_frames == 0) break;
        at += used;
        if (n == 0) continue;
        // What the resampler did not take yet goes again in the next piece.
    }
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
