// Frame sources: the first stage of the pipeline. A frame source hands on
// the DV frames of one input in presentation order, in batches that the
// decode stage works on in parallel, with what it had to skip.
#ifndef DVAUDIO_SOURCE_FRAME_SOURCE_H
#define DVAUDIO_SOURCE_FRAME_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/byte_source.h"

namespace dvaudio {

struct Frame {
    const uint8_t *data = nullptr;  // in the batch's buffer; nullptr for a gap
    uint32_t length = 0;            // bytes at data
    uint64_t offset = 0;            // of the frame's first byte in the input
    double time = -1;               // container presentation time in seconds; -1: none
    enum class Kind : uint8_t {
        whole,    // a frame assembled from its own DIF channels
        damaged,  // a frame that is cut short or whose header is damaged: its
                  // place in the stream is known, its audio is not usable
        gap,      // no bytes (a container's empty edit): one frame period of silence
    } kind = Kind::whole;
};

// Bytes of the input that held no DV frame and are not container
// structure: damage, reported to the user.
struct Skipped {
    uint64_t offset;
    uint64_t bytes;
    std::string why;
    uint64_t before_frame;  // index (in the source's frame order) of the next frame
};

// One batch: the frames' bytes live in `buffer` and stay valid until the
// batch is filled again, so several batches can be in flight at once.
struct Batch {
    std::vector<uint8_t> buffer;
    std::vector<Frame> frames;
    std::vector<Skipped> skipped;
    uint64_t first_index = 0;  // index of frames[0] in the source's frame order
};

// What the container says about the input, for `info`.
struct TrackDescription {
    std::string kind;     // "DV video", "PCM audio", "other"
    std::string codec;    // FOURCC, sample entry, codec id as written
    std::string details;  // e.g. "48000 Hz, 2 channels, 16-bit"
};
struct InputDescription {
    std::string format;  // "raw DIF stream", "AVI (type 2)", "QuickTime", "Matroska", "MXF"
    std::vector<TrackDescription> tracks;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills `batch` with the next frames (at most max_frames), replacing what
    // it held. Returns false, with the batch empty, at the end of the input.
    // Throws InputError when the input cannot be read any further; frames
    // handed on before stay good.
    virtual bool next_batch(Batch &batch, size_t max_frames) = 0;
    // Bytes of the input consumed so far (for progress).
    virtual uint64_t position() const = 0;
    virtual const InputDescription &description() const = 0;
};

}  // namespace dvaudio

#endif
