// Keeping sync: the sample counts of frames that carry no usable audio are
// predicted from the stream's own cadence.
#ifndef DVAUDIO_TIMELINE_CADENCE_H
#define DVAUDIO_TIMELINE_CADENCE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace dvaudio {

// Frames after which the sample counts of locked audio repeat
// (System::cadence_period).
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
};

}  // namespace dvaudio

#endif
