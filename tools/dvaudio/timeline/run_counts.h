// The counts of every segment of the timeline as extract's segment writers
// see them, from a first reading of the input: how many positions it
// places, the sample frames they deliver, and whether a frame of it is
// unlocked. With them a run's resampling ratio is known before its first
// sample is written.
#ifndef DVAUDIO_TIMELINE_RUN_COUNTS_H
#define DVAUDIO_TIMELINE_RUN_COUNTS_H

#include <cstdint>
#include <vector>

#include "timeline/segmenter.h"

namespace dvaudio {

struct RunCount {
    uint64_t positions = 0;  // lost frames included
    uint64_t delivered = 0;  // sample frames, silence of lost frames included
    bool unlocked = false;   // a frame with audio of the segment is unlocked
};

// Counts each segment as it passes, in the order the segmenter begins them
// (a frame belongs to the segment begun last when it arrives, as its
// samples do when they are handed on).
class RunCounter : public TimelineListener {
public:
    std::vector<RunCount> segments;
    void segment_begins(const SegmentStart &) override { segments.emplace_back(); }
    void frame(const Placed &p) override {
        if (!segments.empty() && p.decoded && p.decoded->kind == FrameKind::audio)
            segments.back().unlocked |= !p.decoded->locked;
    }
    void samples(const Samples &s) override {
        if (segments.empty()) return;
        ++segments.back().positions;
        segments.back().delivered += s.count;
    }
};

}  // namespace dvaudio

#endif
