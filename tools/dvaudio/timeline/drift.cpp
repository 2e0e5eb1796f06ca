/*
 * Adds up frames and samples per run of one system and rate, and works out from the totals how far
 * the audio strays from the nominal count.
 */
#include "timeline/drift.h"

#include <cmath>

#include "core/system.h"

namespace dvaudio {

uint64_t Drift::nominal() const { return nominal_samples(dsf, uint64_t(rate), frames); }

double Drift::measured_rate() const {
    if (frames == 0) return 0;
    return std::round(double(delivered) * frame_rate(dsf) / double(frames) * 100) / 100;
}

// Cast before subtracting, as the unsigned difference would wrap when the audio runs short.
int64_t Drift::drift_samples() const { return int64_t(delivered) - int64_t(nominal()); }

double Drift::drift_ms() const {
    // The rounding is done in microseconds: 48 samples at 48000 Hz are 1000 of them, so 1 ms.
    return rate ? std::round(double(drift_samples()) * 1e6 / rate) / 1000 : 0;
}

void DriftMeter::frame(uint64_t index, uint8_t dsf, int32_t rate, uint32_t samples, bool starts) {
    if (starts || runs_.empty() || runs_.back().dsf != dsf || runs_.back().rate != rate) {
        Drift d;
        d.dsf = dsf;
        d.rate = rate;
        d.first_frame = index;
        runs_.push_back(d);
    }
    Drift &d = runs_.back();
    d.last_frame = index;
    ++d.frames;
    d.delivered += samples;
}

}  // namespace dvaudio
