// Resampling for derivatives, with the very-high-quality resampler of
// libsoxr: a configuration run of unlocked audio stretched to exactly its
// nominal count (locked to the picture), or converted to another rate.
#ifndef DVAUDIO_TIMELINE_RESAMPLE_H
#define DVAUDIO_TIMELINE_RESAMPLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dvaudio {

// `frames` interleaved sample frames of `channels`, resampled to exactly
// `target` sample frames spanning the same time (the first and last stay in
// place), rounded to 16 bits and clipped. Throws std::runtime_error when the
// resampler fails.
std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target);

// Holds a run's samples and hands them on resampled when it ends: to
// exactly `target` sample frames (finish). Inactive, it hands them on as
// they come, untouched.
class RunResampler {
public:
    using Sink = std::function<void(const int16_t *pcm, size_t frames)>;
    RunResampler(unsigned channels, bool active, Sink sink);
    void push(const int16_t *pcm, size_t frames);
    // target: a function of the sample frames held, giving the count wanted.
    void finish(const std::function<uint64_t(uint64_t held)> &target);
    uint64_t held() const { return held_.size() / channels_; }

private:
    unsigned channels_;
    bool active_;
    Sink sink_;
    std::vector<int16_t> held_;
};

// CodingHistory T= notes: "locked to the picture: 160100 samples resampled
// to 160160", "resampled from 44100 Hz to 48000 Hz".
std::string lock_history_note(uint64_t delivered, uint64_t nominal);
std::string rate_history_note(uint32_t from, uint32_t to);

}  // namespace dvaudio

#endif
