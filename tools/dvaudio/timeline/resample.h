// Resampling for derivatives, with the very-high-quality resampler of
// libsoxr: a configuration run of unlocked audio stretched to exactly its
// nominal count (locked to the picture), or converted to another rate.
#ifndef DVAUDIO_TIMELINE_RESAMPLE_H
#define DVAUDIO_TIMELINE_RESAMPLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

// `held`, resampled to exactly `target` sample frames as StreamedRun does
// (on up to `threads` threads), handed to `sink` interleaved in pieces as
// they are made. Throws std::runtime_error when the resampler fails.
using PcmSink = std::function<void(const int16_t *pcm, size_t frames)>;
void resample(const HeldSamples &held, uint64_t target, unsigned threads, const PcmSink &sink);

// The same for `frames` interleaved sample frames of `channels`, whole;
// threads 0: the CPUs the process may use.
std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target,
                                 unsigned threads = 0);

// A run whose count is known before its first sample: `delivered` sample
// frames, resampled as they arrive to exactly `target` spanning the same
// time (the first and last stay in place), rounded to 16 bits and clipped,
// handed to `sink` interleaved, none held beyond a few parts of the run.
// A run long enough is cut into parts that begin where an input sample
// frame falls on an output one (input x target / delivered whole), each
// channel of each part resampled on a thread of its own with enough input
// past its ends for the filter: the samples of one resampler over the
// run, to floating-point noise far below the 16-bit step (with one thread,
// one resampler then does it). Where such places are too far apart (a long
// run whose counts share no large factor), the parts begin near regular
// places, where an input sample frame falls within about a millionth of a
// sample of an output one, on any number of threads: the samples depend
// on the counts alone, and differ from one resampler's by a step of 1 now
// and then. The parts' output reaches `sink` on a thread of the run's own,
// in order, one call at a time, and never after finish (or the destructor)
// returns. A run not cut goes through one resampler per channel, the
// channels in up to `threads` groups on threads of their own a piece
// behind the input (every channel is resampled on its own, so the grouping
// changes nothing; nor does how the input is cut as it is pushed).
// Throws std::runtime_error when the resampler fails.
class StreamedRun {
public:
    // part: the input sample frames of a part of the run (0: the usual).
    StreamedRun(unsigned channels, uint64_t delivered, uint64_t target, unsigned threads, PcmSink sink,
                uint64_t part = 0);
    ~StreamedRun();
    void push(const int16_t *pcm, size_t frames);  // interleaved
    void push(const int16_t *const *channels, size_t frames);  // channel c's at channels[c]
    // The resampler's tail, then the last sample frame repeated should it
    // give one less than the target.
    void finish();
    uint64_t pushed() const { return pushed_; }

private:
    class Crew;
    class Parts;
    void hand_on(const std::vector<std::vector<double>> &ready, size_t n);  // per channel
    void hand_on(const int16_t *pcm, size_t n);                            // interleaved
    unsigned channels_;
    uint64_t target_, pushed_ = 0, made_ = 0;
    size_t fill_ = 0;  // sample frames in the piece being filled
    PcmSink sink_;
    std::unique_ptr<Parts> parts_;  // the run cut into parts, where it can be
    std::unique_ptr<Crew> crew_;    // else one resampler per group of channels
    std::vector<int16_t> out_, last_, converted_;
};

// Thrown by RunResampler::finish for a run told its count that delivered
// another, or wants another target: its samples went out resampled by the
// wrong ratio.
struct RunCountMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds a run's samples and hands them on resampled when it ends: to
// exactly `target` sample frames (finish). Inactive, it hands them on as
// they come, untouched. Told the run's count (expect), it resamples them
// as they come instead, those held before it first.
class RunResampler {
public:
    using Sink = PcmSink;
    RunResampler(unsigned channels, bool active, Sink sink);
    ~RunResampler();
    // Before finish: the run will deliver `delivered` sample frames, to
    // become `target` (passed on as they are when the two are equal); the
    // samples held so far go on at once. Once only (later calls do
    // nothing).
    void expect(uint64_t delivered, uint64_t target);
    // True while active and not told its count.
    bool awaits_count() const { return active_ && !expected_; }
    void push(const int16_t *pcm, size_t frames);
    // target: a function of the sample frames held, giving the count wanted.
    // A run told its count that delivers another, or wants another target,
    // is an error (RunCountMismatch).
    void finish(const std::function<uint64_t(uint64_t held)> &target);
    uint64_t held() const { return held_.frames(); }

private:
    bool active_;
    Sink sink_;
    HeldSamples held_;
    std::optional<std::pair<uint64_t, uint64_t>> expected_;  // delivered, target
    uint64_t passed_ = 0;  // sample frames passed on as they are (expected, equal counts)
    std::unique_ptr<StreamedRun> stream_;
};

// CodingHistory T= notes: "locked to the picture: 160100 samples resampled
// to 160160", "resampled from 44100 Hz to 48000 Hz".
std::string lock_history_note(uint64_t delivered, uint64_t nominal);
std::string rate_history_note(uint32_t from, uint32_t to);

}  // namespace dvaudio

#endif
