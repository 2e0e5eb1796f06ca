// Opens the frame source of an input: the container reader that its magic
// bytes call for, or the raw DIF reader.
#ifndef DVAUDIO_SOURCE_OPEN_H
#define DVAUDIO_SOURCE_OPEN_H

#include <memory>
#include <vector>

#include "source/byte_source.h"
#include "source/container.h"
#include "source/frame_source.h"

namespace dvaudio {

// Detects the container by its magic bytes, indexes it and reads it, or
// reads a raw DIF stream. Containers must come from a file: on a pipe they
// are refused with an InputError. `bytes` must outlive the source. With
// `pcm`, the container's PCM tracks are put there (none for a raw stream).
// With `again`, a container read through its index puts there a second
// source over the same frames from the start, for a look at the first
// frames before the reading proper, so that the index is walked once
// (nullptr for other inputs).
std::unique_ptr<FrameSource> open_frame_source(ByteSource &bytes, std::vector<PcmTrack> *pcm = nullptr,
                                               std::unique_ptr<FrameSource> *again = nullptr);

}  // namespace dvaudio

#endif
