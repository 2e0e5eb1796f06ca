// Bytes of the input that held no DV frame, as the timeline places them.
#ifndef DVAUDIO_TIMELINE_SKIPPED_H
#define DVAUDIO_TIMELINE_SKIPPED_H

#include <cstdint>
#include <string>

namespace dvaudio {

// Bytes of the input that held no DV frame, and what they stood for.
struct SkippedSpan {
    uint64_t offset = 0, bytes = 0;
    std::string why;
    uint64_t before = 0;       // timeline position of the frame after the span
    bool between = false;      // between two frames (not at an end of the stream)
    bool whole = false;        // a whole number of the system's frames
    uint64_t frames_lost = 0;  // positions filled with silence before `before`
    bool by_timecode = false;  // the count comes from the timecode on either side
    double frame_multiple = 0;  // bytes / the system's frame size
};

}  // namespace dvaudio

#endif
