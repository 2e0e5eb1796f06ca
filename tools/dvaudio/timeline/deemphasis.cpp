/*
 * Fits a digital first-order shelf to the analogue de-emphasis curve and runs 16-bit audio through
 * it. design_deemphasis tries pairs of zero and pole and scores each by the largest gap between
 * the filter's gain and the curve. DeEmphasis is given a shelf, or designs one for its rate when
 * set_active first switches it on. Each channel's last input and output are carried from push to
 * push, so a stream may be cut into blocks anywhere.
 */
#include "timeline/deemphasis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "timeline/pcm16.h"

namespace dvaudio {

namespace {

constexpr double kTau1 = 50e-6, kTau2 = 15e-6;  // pole and zero time constants
constexpr int kPoints = 200;

// The largest deviation from the analogue curve over the fitted band.
double deviation(const ShelfFilter &f, double rate) {
    // At 48000 Hz this is 20000, as 0.45 of the rate is 21600; at 32000 Hz it is 14400.
    const double top = std::min(20000.0, 0.45 * rate);
    double worst = 0;
    for (int i = 1; i <= kPoints; ++i) {
        const double hz = top * i / kPoints;
        worst = std::max(worst, std::abs(f.gain_db(hz, rate) - deemphasis_curve_db(hz)));
    }
    return worst;
}

// At 0 Hz z is 1, so this b0 cancels (1 - zero) / (1 - pole) and the gain there is 1.
ShelfFilter shelf(double zero, double pole) { return ShelfFilter{(1 - pole) / (1 - zero), zero, pole}; }

}  // namespace

double ShelfFilter::gain_db(double f, double rate) const {
    const std::complex<double> e = std::polar(1.0, -2 * std::numbers::pi * f / rate);
    return 20 * std::log10(std::abs(b0 * (1.0 - zero * e) / (1.0 - pole * e)));
}

double deemphasis_curve_db(double f) {
    const double w = 2 * std::numbers::pi * f;
    return 10 * std::log10((1 + w * w * kTau2 * kTau2) / (1 + w * w * kTau1 * kTau1));
}

ShelfFilter design_deemphasis(double rate) {
    // A pattern search over zero and pole from the time constants' own.
    double zero = std::exp(-1 / (kTau2 * rate)), pole = std::exp(-1 / (kTau1 * rate));
    double best = deviation(shelf(zero, pole), rate);
    // The step is halved only when no neighbour is better. A better pair becomes the centre at
    // once, so the rest of the same round is measured from it.
    for (double step = 0.02; step > 1e-7;) {
        bool better = false;
        for (double dz : {-step, 0.0, step})
            for (double dp : {-step, 0.0, step}) {
                const double z = zero + dz, p = pole + dp;
                // A pole inside the unit circle keeps the filter stable; the same bound on the
                // zero keeps its inverse stable, where the two change places.
                if (std::abs(z) >= 1 || std::abs(p) >= 1) continue;
                const double d = deviation(shelf(z, p), rate);
                if (d < best) best = d, zero = z, pole = p, better = true;
            }
        if (!better) step /= 2;
    }
    return shelf(zero, pole);
}

ShelfFilter inverse(const ShelfFilter &f) { return ShelfFilter{1 / f.b0, f.pole, f.zero}; }

// active_ begins as false so that set_active sees a switch to active and designs the filter.
DeEmphasis::DeEmphasis(double rate, unsigned channels, bool active, Sink sink, std::optional<int16_t> hole)
    : rate_(rate), channels_(channels), active_(false), sink_(std::move(sink)), hole_(hole), x1_(channels, 0),
      y1_(channels, 0) {
    set_active(active);
}

DeEmphasis::DeEmphasis(const ShelfFilter &filter, unsigned channels, bool active, Sink sink,
                       std::optional<int16_t> hole)
    : filter_(filter), channels_(channels), active_(active), sink_(std::move(sink)), hole_(hole), x1_(channels, 0),
      y1_(channels, 0) {}

void DeEmphasis::set_active(bool active) {
    // push reads filter_ without a test while active, so it has to exist before active_ is set.
    if (active && !filter_) filter_ = design_deemphasis(rate_);
    // Only a real switch clears the history; asking again while active leaves the filter running.
    if (active && !active_) {
        std::fill(x1_.begin(), x1_.end(), 0.0);
        std::fill(y1_.begin(), y1_.end(), 0.0);
    }
    active_ = active;
}

void DeEmphasis::push(const int16_t *pcm, size_t frames) {
    if (!active_) {
        sink_(pcm, frames);
        return;
    }
    out_.resize(frames * channels_);
    const double b0 = filter_->b0, b1 = -filter_->b0 * filter_->zero, a1 = filter_->pole;
    for (unsigned ch = 0; ch < channels_; ++ch) {
        double x1 = x1_[ch], y1 = y1_[ch];
        for (size_t i = 0; i < frames; ++i) {
            const int16_t in = pcm[i * channels_ + ch];
            if (hole_ && in == *hole_) {
                out_[i * channels_ + ch] = in;
                continue;
            }
            const double x = in;
            const double y = b0 * x + b1 * x1 + a1 * y1;
            // The unrounded output is fed back, so rounding and clipping do not build up in the
            // filter.
            x1 = x, y1 = y;
            out_[i * channels_ + ch] = round_to_16(y);
        }
        x1_[ch] = x1, y1_[ch] = y1;
    }
    sink_(out_.data(), frames);
}

}  // namespace dvaudio
