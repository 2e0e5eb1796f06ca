// Frame sources: the first stage of the pipeline. A frame source hands on
// the DV frames of one input in presentation order, in batches that the
// decode stage works on in parallel, with what it had to skip.
#ifndef DVAUDIO_SOURCE_FRAME_SOURCE_H
#define DVAUDIO_SOURCE_FRAME_SOURCE_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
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
// A Skipped of no bytes is a note on the structure at its offset (a frame
// the recording dropped, a table that repeats), not a span.
struct Skipped {
    uint64_t offset;
    uint64_t bytes;
    std::string why;
    uint64_t before_frame;  // index (in the source's frame order) of the next frame
};

// The bytes of a batch. It grows without filling the new bytes (a source
// reads into them at once: zeroing tens of megabytes per batch would cost
// as much as the read) and keeps its memory between batches. Its memory is
// page-aligned: a source places the bytes it reads at the place they have
// in the input modulo kAlign, where the kernel copies them fastest (a
// misaligned destination halves the speed of the copy out of the page cache).
class ByteBuffer {
public:
    static constexpr size_t kAlign = 4096;
    // Where bytes read from `offset` of the input start, from `at` on.
    static constexpr size_t place(size_t at, uint64_t offset) {
        return at + size_t((offset - at) % kAlign);
    }
    uint8_t *data() { return data_.get(); }
    const uint8_t *data() const { return data_.get(); }
    size_t size() const { return size_; }
    // The first min(size(), n) bytes stay; bytes past them are unspecified.
    // The memory grows in whole mebibytes, so sizes that vary a little
    // between batches do not make it grow again and again.
    void resize(size_t n) {
        if (n > capacity_) {
            constexpr size_t kGrain = size_t(1) << 20;
            const size_t capacity = (n + kGrain - 1) / kGrain * kGrain;
            Memory grown(new (std::align_val_t(kAlign)) uint8_t[capacity]);
            if (size_) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        size_ = n;
    }
    void clear() { size_ = 0; }

private:
    struct Release {
        void operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
    };
    using Memory = std::unique_ptr<uint8_t[], Release>;
    Memory data_;
    size_t size_ = 0, capacity_ = 0;
};

// One batch: the frames' bytes live in `buffer` and stay valid until the
// batch is filled again, so several batches can be in flight at once.
struct Batch {
    ByteBuffer buffer;
    std::vector<Frame> frames;
    // Frames a source had to change (a damaged first header block rewritten)
    // while it lends the others in place: their own copies, which the
    // frames' data point into (a deque, so that adding one moves none).
    std::deque<std::vector<uint8_t>> mended;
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
    // Asks for the frames' bytes in place in the input (a mapped file)
    // rather than copied into the batch's buffer, where the source can.
    // Such bytes are good only while the file holds them: check_batch,
    // called after the last read of a batch's bytes, throws the InputError
    // of a file that shrank when some may have been lost. Safe to call
    // while another thread is in next_batch.
    virtual void lend_in_place() {}
    virtual void check_batch(const Batch &batch) const { (void)batch; }
};

}  // namespace dvaudio

#endif
