#include "source/open.h"

#include "source/raw_dif.h"

namespace dvaudio {

std::unique_ptr<FrameSource> open_frame_source(ByteSource &bytes) {
    // From a pipe, small windows: frames go on as they arrive.
    return raw_dif_source(bytes, bytes.seekable() ? kRawWindow : kRawMinWindow);
}

}  // namespace dvaudio
