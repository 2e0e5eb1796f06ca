// A skipped span as JSON, in the report and in `info --json` alike.
#ifndef DVAUDIO_REPORT_SKIPPED_JSON_H
#define DVAUDIO_REPORT_SKIPPED_JSON_H

#include <cmath>

#include "timeline/skipped.h"

namespace dvaudio {

template <class Json>
Json skipped_json(const SkippedSpan &s) {
    Json j;
    j["offset"] = s.offset;
    j["bytes"] = s.bytes;
    j["reason"] = s.why;
    j["before_frame"] = s.before;
    j["between_frames"] = s.between;
    j["whole_frames"] = s.whole;
    j["frame_multiple"] = std::round(s.frame_multiple * 1e4) / 1e4;
    j["frames_lost"] = s.frames_lost;
    j["counted_by"] = s.frames_lost == 0 ? Json(nullptr) : Json(s.by_timecode ? "timecode" : "span");
    return j;
}

}  // namespace dvaudio

#endif
