// Where a file's audio comes from, for its Broadcast WAV chunk or FLAC
// comments: the input, its frames, the recording date and time of the
// first, and the first timecode, from which the first sample's place since
// midnight (the bext TimeReference) follows.
#ifndef DVAUDIO_SINK_STAMP_H
#define DVAUDIO_SINK_STAMP_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "decode/decode.h"
#include "sink/bext.h"

namespace dvaudio {

struct Stamp {
    std::string input;
    uint64_t first_frame = 0, last_frame = 0;
    FrameMeta first;  // of the first frame
    std::optional<std::pair<uint64_t, Timecode>> timecode;  // the first known, at its frame
    unsigned part = 0;  // the recording's number, when recordings are split
    std::string now_date, now_time;  // --origination-now
};

// The computer's clock as "yyyy-mm-dd" and "hh:mm:ss" (--origination-now).
void stamp_now(Stamp &stamp);

BextFields bext_fields(const Stamp &stamp, const Config &config, unsigned channels);

}  // namespace dvaudio

#endif
