// Samples computed in doubles back to 16 bits, for the filters and the
// resampler of the timeline.
#ifndef DVAUDIO_TIMELINE_PCM16_H
#define DVAUDIO_TIMELINE_PCM16_H

#include <algorithm>
#include <cstdint>

namespace dvaudio {

// Rounded to the nearest, halves away from zero (as std::lround), and
// clipped to 16 bits; inline, without a call into the maths library (it
// runs for every sample written). v is finite.
inline int16_t round_to_16(double v) {
    v = std::clamp(v, -65536.0, 65536.0);
    const long whole = long(v);  // toward zero
    const double rest = v - double(whole);  // exact
    return int16_t(std::clamp(whole + (rest >= 0.5) - (rest <= -0.5), -32768L, 32767L));
}

}  // namespace dvaudio

#endif
