// Opens the frame source of an input: the container reader that its magic
// bytes call for, or the raw DIF reader.
#ifndef DVAUDIO_SOURCE_OPEN_H
#define DVAUDIO_SOURCE_OPEN_H

#include <memory>

#include "source/byte_source.h"
#include "source/frame_source.h"

namespace dvaudio {

std::unique_ptr<FrameSource> open_frame_source(ByteSource &bytes);

}  // namespace dvaudio

#endif
