// FLAC audio frames encoded on the CPUs the process may use. FLAC frames
// are independent: the samples are cut into chunks of a whole number of
// blocks, each chunk is encoded by a libFLAC stream encoder of its own (on
// a thread of a pool that every FLAC file shares), its frames are
// renumbered to their place in the whole stream (the frame number, the
// header's CRC-8 and the frame's CRC-16), and the chunks are handed on in
// order, on the caller's thread. Every frame but the last has the same
// block size. At most a few chunks per thread are in flight, so memory
// does not grow with the file.
#ifndef DVAUDIO_SINK_FLAC_FRAMES_H
#define DVAUDIO_SINK_FLAC_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvaudio {

struct FlacSettings {
    unsigned channels = 2;
    uint32_t rate = 48000;
    unsigned level = 5;        // libFLAC's compression level, 0-8
    unsigned blocksize = 4096;  // the sample frames of every frame but the last
    // The sample frames of a chunk, a whole number of blocks; 0:
    // flac_chunk_frames (a stream to a pipe takes one block, so that its
    // frames go out soon after their samples come in).
    size_t chunk_frames = 0;
    // Chunks handed to the pool and not yet handed on, at the most; 0: one
    // per thread of the pool and two more. A stream keeps it small: a chunk
    // encoded after the last samples came in waits for the next ones.
    size_t in_flight = 0;
};

// The sample frames of one chunk: a whole number of blocks, about 2.7 s at
// 48 kHz.
size_t flac_chunk_frames(unsigned blocksize);

class FlacFrames {
public:
    // Receives the encoded frames, in stream order; may throw.
    using Out = std::function<void(const uint8_t *bytes, size_t size)>;
    // `name` is used in messages (OutputError).
    FlacFrames(const FlacSettings &settings, std::string name, Out out);
    ~FlacFrames();
    FlacFrames(const FlacFrames &) = delete;
    FlacFrames &operator=(const FlacFrames &) = delete;
    // Interleaved 16-bit samples, frames x channels.
    void push(const int16_t *samples, size_t frames);
    // Encodes what is left and hands on every frame not yet handed on.
    void finish();
    // The smallest and largest frame handed on, in bytes (0 before any).
    uint32_t min_frame_bytes() const;
    uint32_t max_frame_bytes() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Appends to `out` the FLAC frame `frame` (one whole frame of a
// fixed-blocksize stream) numbered `number`, its header's CRC-8 and its
// CRC-16 computed again. False when the bytes do not start with a valid
// frame header.
bool renumber_flac_frame(const uint8_t *frame, size_t bytes, uint32_t number, std::vector<uint8_t> &out);

}  // namespace dvaudio

#endif
