// A quick look at a raw DIF stream for the sample count of every frame,
// far cheaper than a reading that decodes: a few small reads per frame in
// place of every block. Where the frames lie one after another at the
// first frame's size from the input's first byte, each starting with the
// header of DIF channel 0, and each carries the first frame's AAUX source
// packs (the ones the decode takes: the last DIF sequence's of each half
// of each DIF channel) but for their AF_SIZE, each frame's count is the one
// those packs give. It is a guess for any frame damaged elsewhere (a
// refused frame, blocks out of place): the reading that decodes must check
// every count against its own.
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
