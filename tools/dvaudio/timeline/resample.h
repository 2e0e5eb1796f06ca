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

// A run's samples, held per channel in blocks as they arrive (no copy when
// the run grows).
class HeldSamples {
public:
    explicit HeldSamples(unsigned channels) : channels_(channels) {}
    unsigned channels() const { return channels_; }
    uint64_t frames() const { return frames_; }
    void push(const int16_t *pcm, size_t frames);  // interleaved
    // Channel c's samples from sample frame `at`: a pointer and how many
    // follow it in the same block (0 at the end).
    const int16_t *at(unsigned c, uint64_t at, size_t &count) const;
    void clear();

private:
    unsigned channels_;
    uint64_t frames_ = 0;
    std::vector<std::vector<int16_t>> blocks_;  // kBlock samples of each channel in turn
};

// `held`, resampled to exactly `target` sample frames spanning the same time
// (the first and last stay in place), rounded to 16 bits and clipped, handed
// to `sink` interleaved in pieces as they are made. The channels go through
// the resampler in up to `threads` groups, each on a thread of its own
// (every channel is resampled on its own, so the samples are the same
// whatever the grouping), while the sink takes the pieces made before.
// Throws std::runtime_error when the resampler fails.
using PcmSink = std::function<void(const int16_t *pcm, size_t frames)>;
void resample(const HeldSamples &held, uint64_t target, unsigned threads, const PcmSink &sink);

// The same for `frames` interleaved sample frames of `channels`, whole;
// threads 0: the CPUs the process may use.
std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target,
                                 unsigned threads = 0);

// Holds a run's samples and hands them on resampled when it ends: to
// exactly `target` sample frames (finish). Inactive, it hands them on as
// they come, untouched.
class RunResampler {
public:
    using Sink = PcmSink;
    RunResampler(unsigned channels, bool active, Sink sink);
    void push(const int16_t *pcm, size_t frames);
    // target: a function of the sample frames held, giving the count wanted.
    void finish(const std::function<uint64_t(uint64_t held)> &target);
    uint64_t held() const { return held_.frames(); }

private:
    bool active_;
    Sink sink_;
    HeldSamples held_;
};

// CodingHistory T= notes: "locked to the picture: 160100 samples resampled
// to 160160", "resampled from 44100 Hz to 48000 Hz".
std::string lock_history_note(uint64_t delivered, uint64_t nominal);
std::string rate_history_note(uint32_t from, uint32_t to);

}  // namespace dvaudio

#endif
