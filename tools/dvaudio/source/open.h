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
std::unique_ptr<FrameSource> open_frame_source(ByteSource &bytes, std::vector<PcmTrack> *pcm = nullptr);

}  // namespace dvaudio

#endif
