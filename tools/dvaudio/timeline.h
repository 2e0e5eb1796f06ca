// Keeping sync: the sample counts of frames that carry no usable audio are
// predicted from the stream's own cadence, and dropouts (error-coded
// samples) are concealed by interpolation from their good neighbours.
#ifndef DVAUDIO_TIMELINE_H
#define DVAUDIO_TIMELINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace dvaudio {

// Frames after which the sample counts of locked audio repeat: 5 frames for
// 525/60 at 48 kHz (1600, 1602, 1602, 1602, 1602), 15 at 32 kHz, 100 at
// 44.1 kHz; every frame alike in 625/50.
uint32_t cadence_period(uint8_t dsf, int32_t rate);
// Samples of frame k of a stream that starts on a frame boundary, from the
// exact rate alone.
uint32_t nominal_count(uint8_t dsf, int32_t rate, uint64_t k);

// Orders the frames of one output: frames with audio pass as they are;
// frames without get silence whose length is the count of the frame one
// cadence period earlier, or later when the output starts with them.
class Cadence {
public:
    using Sink = std::function<void(const int16_t *pcm, uint32_t count, bool silence)>;
    Cadence(uint8_t dsf, int32_t rate, unsigned channels, Sink sink);
    void audio(const int16_t *pcm, uint32_t count);
    void missing();
    void finish();
    uint64_t silentframes() const { return silent_; }

private:
    struct Entry {
        bool known;
        uint32_t count;
        std::vector<int16_t> pcm;
    };
    void flush(bool final);
    uint8_t dsf_;
    int32_t rate_;
    unsigned channels_;
    uint32_t period_;
    Sink sink_;
    std::deque<Entry> queue_;
    std::vector<uint32_t> counts_;  // of every frame handed on
    std::vector<int16_t> zeros_;
    uint64_t silent_ = 0;
};

struct ConcealedRun {
    uint64_t start;  // sample frame in the output
    unsigned channel;
    uint32_t length;
};

// Interpolates linearly over every run of `code` samples in a channel,
// between the good samples on either side (holding the one side where only
// one exists). Holds back samples while a run is open, at most one second.
class Concealer {
public:
    using Sink = std::function<void(const int16_t *pcm, size_t frames)>;
    Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink);
    void push(const int16_t *pcm, size_t frames);
    void finish();
    const std::vector<ConcealedRun> &runs() const { return runs_; }
    uint64_t concealed() const { return concealed_; }

private:
    void close_run(unsigned ch, size_t end, bool haveright, int16_t right);
    void emit(size_t frames);
    unsigned channels_;
    int16_t code_;
    uint32_t limit_;
    bool active_;
    Sink sink_;
    std::vector<int16_t> pending_;  // interleaved sample frames not yet handed on
    uint64_t emitted_ = 0;          // sample frames handed on
    std::vector<int64_t> open_;     // start of the open run per channel, or -1
    std::vector<int16_t> last_;     // last good sample per channel
    std::vector<bool> havelast_;
    std::vector<ConcealedRun> runs_;
    uint64_t concealed_ = 0;
};

}  // namespace dvaudio

#endif
