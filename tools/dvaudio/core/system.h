// Frame timing of the two systems (DSF 0: 525/60, 1: 625/50), shared by the
// stages: one type, System, owns every constant of a system's timing and
// size; the free functions below are its members for a DSF value.
#ifndef DVAUDIO_CORE_SYSTEM_H
#define DVAUDIO_CORE_SYSTEM_H

#include <cstdint>
#include <string>

namespace dvaudio {

// Samples per frame at a rate as the exact fraction num / den.
struct SamplesPerFrame {
    uint64_t num, den;
};

struct System {
    uint8_t dsf = 0;  // 0: 525/60, 1: 625/50

    std::string name() const { return dsf ? "625/50" : "525/60"; }
    // Frames per second: 30000/1001 in 525/60, 25 in 625/50.
    constexpr double frame_rate() const { return dsf ? 25.0 : 30000.0 / 1001.0; }
    // Timecode labels per second: 30 in 525/60 (drop-frame skips some), 25
    // in 625/50.
    constexpr uint32_t timecode_rate() const { return dsf ? 25 : 30; }
    // DIF sequences of one DIF channel: 10 in 525/60, 12 in 625/50 (each
    // half of a channel's audio lives in half of them).
    constexpr uint32_t dif_sequences() const { return dsf ? 12 : 10; }
    // Bytes of one DIF channel of a frame: its sequences of 150 blocks of 80
    // bytes (120000 in 525/60, 144000 in 625/50).
    constexpr uint64_t difchannel_bytes() const { return uint64_t(dif_sequences()) * 150 * 80; }
    constexpr SamplesPerFrame samples_per_frame(uint64_t rate) const {
        return dsf ? SamplesPerFrame{rate, 25} : SamplesPerFrame{rate * 1001, 30000};
    }
    // Samples in the first `frames` frames, rounded to the nearest.
    constexpr uint64_t nominal_samples(uint64_t rate, uint64_t frames) const {
        const SamplesPerFrame s = samples_per_frame(rate);
        return (frames * s.num + s.den / 2) / s.den;
    }
    // Frames after which the sample counts of locked audio repeat: 5 frames
    // for 525/60 at 48 kHz (1600, 1602, 1602, 1602, 1602), 15 at 32 kHz, 100
    // at 44.1 kHz; every frame alike in 625/50.
    constexpr uint32_t cadence_period(int32_t rate) const {
        if (dsf) return 1;
        return rate == 48000 ? 5 : rate == 32000 ? 15 : rate == 44100 ? 100 : 1;
    }
};

inline std::string system_name(uint8_t dsf) { return System{dsf}.name(); }
inline constexpr uint32_t dif_sequences(uint8_t dsf) { return System{dsf}.dif_sequences(); }
inline constexpr uint64_t difchannel_bytes(uint8_t dsf) { return System{dsf}.difchannel_bytes(); }
inline constexpr uint32_t timecode_rate(uint8_t dsf) { return System{dsf}.timecode_rate(); }
inline constexpr double frame_rate(uint8_t dsf) { return System{dsf}.frame_rate(); }
inline constexpr SamplesPerFrame samples_per_frame(uint8_t dsf, uint64_t rate) {
    return System{dsf}.samples_per_frame(rate);
}
inline constexpr uint64_t nominal_samples(uint8_t dsf, uint64_t rate, uint64_t frames) {
    return System{dsf}.nominal_samples(rate, frames);
}

}  // namespace dvaudio

#endif
