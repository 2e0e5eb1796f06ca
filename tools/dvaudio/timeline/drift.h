// How far the audio of a run of frames strays from the picture: the samples
// delivered against the nominal count at the exact frame rate.
#ifndef DVAUDIO_TIMELINE_DRIFT_H
#define DVAUDIO_TIMELINE_DRIFT_H

#include <cstdint>
#include <vector>

namespace dvaudio {

struct Drift {
    uint8_t dsf = 0;
    int32_t rate = 0;
    uint64_t first_frame = 0, last_frame = 0;
    uint64_t frames = 0;     // frames with audio
    uint64_t delivered = 0;  // their samples
    uint64_t nominal() const;        // samples of `frames` frames at the exact rate
    double measured_rate() const;    // delivered over the frames' duration, to 0.01 Hz
    int64_t drift_samples() const;   // delivered - nominal: above 0, the audio runs long
    double drift_ms() const;         // the same in milliseconds at the rate, to 0.001 ms
};

// Fed every frame with audio in order; a new run starts at the first, at
// each change of system or rate, and wherever the caller says (a new
// recording or configuration).
class DriftMeter {
public:
    void frame(uint64_t index, uint8_t dsf, int32_t rate, uint32_t samples, bool starts);
    const std::vector<Drift> &runs() const { return runs_; }

private:
    std::vector<Drift> runs_;
};

}  // namespace dvaudio

#endif
