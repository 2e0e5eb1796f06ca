// Frame timing of the two systems (DSF 0: 525/60, 1: 625/50), shared by the
// stages: the frame rate, and the exact number of samples per frame.
#ifndef DVAUDIO_CORE_SYSTEM_H
#define DVAUDIO_CORE_SYSTEM_H

#include <cstdint>
#include <string>

namespace dvaudio {

inline std::string system_name(uint8_t dsf) { return dsf ? "625/50" : "525/60"; }

// DIF sequences of one DIF channel: 10 in 525/60, 12 in 625/50 (each half
// of a channel's audio lives in half of them).
inline constexpr uint32_t dif_sequences(uint8_t dsf) { return dsf ? 12 : 10; }
// Bytes of one DIF channel of a frame: its sequences of 150 blocks of 80
// bytes (120000 in 525/60, 144000 in 625/50).
inline constexpr uint64_t difchannel_bytes(uint8_t dsf) { return uint64_t(dif_sequences(dsf)) * 150 * 80; }
// Timecode labels per second: 30 in 525/60 (drop-frame skips some), 25 in 625/50.
inline constexpr uint32_t timecode_rate(uint8_t dsf) { return dsf ? 25 : 30; }

// Frames per second: 30000/1001 in 525/60, 25 in 625/50.
inline constexpr double frame_rate(uint8_t dsf) { return dsf ? 25.0 : 30000.0 / 1001.0; }

// Samples per frame at `rate` as the exact fraction num / den.
struct SamplesPerFrame {
    uint64_t num, den;
};
inline constexpr SamplesPerFrame samples_per_frame(uint8_t dsf, uint64_t rate) {
    return dsf ? SamplesPerFrame{rate, 25} : SamplesPerFrame{rate * 1001, 30000};
}

// Samples in the first `frames` frames, rounded to the nearest.
inline constexpr uint64_t nominal_samples(uint8_t dsf, uint64_t rate, uint64_t frames) {
    const SamplesPerFrame s = samples_per_frame(dsf, rate);
    return (frames * s.num + s.den / 2) / s.den;
}

}  // namespace dvaudio

#endif
