// A quick look at a raw DIF stream for the sample count of every frame,
// far cheaper than a reading that decodes: two small reads per frame in
// place of every block. Where the input's first frame decodes (its DIF
// channels' headers numbered from 0 at the input's first byte), the input
// is such frames one after another (bytes after the last whole one are a
// frame cut short, which the decoding reading skips), and every frame
// carries DIF channel 0's source packs at the first frame's places (the
// ones the decode keeps: the last DIF sequence's of each half) with the
// first frame's block IDs and pack bytes but for AF_SIZE, each frame's
// count is the one those packs give. It is a guess for any frame damaged
// elsewhere (a refused frame, blocks out of place, another DIF channel):
// the reading that decodes must check every count against its own.
#ifndef DVAUDIO_DECODE_QUICK_COUNT_H
#define DVAUDIO_DECODE_QUICK_COUNT_H

#include <cstdint>
#include <optional>
#include <vector>

#include "source/byte_source.h"

namespace dvaudio {

struct QuickCounts {
    std::vector<uint16_t> counts;  // sample frames of each frame, in stream order
    uint64_t delivered = 0;        // their sum
    bool unlocked = false;         // the frames' locked flag is clear (LF 1)
};

// Nullopt where the input is not such a stream (or cannot be read in place
// of a seekable file), or any frame's header or source packs differ: then
// only a reading that decodes can count. Reads on up to `threads` threads.
// Throws InputError when a read fails.
std::optional<QuickCounts> quick_counts(ByteSource &bytes, unsigned threads);

}  // namespace dvaudio

#endif
