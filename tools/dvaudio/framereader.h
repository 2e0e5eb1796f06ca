// Finds DV frames in a raw DIF stream (.dv/.dif files) read through a fixed
// buffer. A frame is a run of DIF channels numbered 0, 0-1 or 0-3, each sized
// by its own DSF flag (120000 bytes for 525/60, 144000 for 625/50). Bytes
// that hold no DIF channel start (garbage, a partial frame) are skipped and
// reported.
#ifndef DVAUDIO_FRAMEREADER_H
#define DVAUDIO_FRAMEREADER_H

#include <cstdint>
#include <string>
#include <vector>

namespace dvaudio {

struct OldFrame {
    const uint8_t *data = nullptr;  // valid until the next call of next()
    uint32_t length = 0;
    uint64_t offset = 0;            // in the file
    uint32_t difchannels = 0;       // DIF channels found in sequence
    uint8_t dsf = 0;
    bool damagedheader = false;     // no valid DIF channel start; sized by its neighbours
};

struct OldSkipped {
    uint64_t offset;
    uint64_t bytes;
    std::string why;
};

// True when p (with avail bytes) starts a DIF channel: header block, subcode
// and VAUX blocks, and the first audio block where the DIF layout puts them.
bool dif_channel_start(const uint8_t *p, size_t avail);

class FrameReader {
public:
    // Reads from fd through a window of `buffer` bytes (at least three of the
    // largest frames): a regular file is mapped window by window, anything
    // else is read into a buffer.
    explicit FrameReader(int fd, size_t buffer = 8u << 20);
    ~FrameReader();
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;
    // Next frame, or false at the end of the stream.
    bool next(OldFrame &frame);
    // Frames from one fill of the buffer, at most max: their data stays
    // valid until the next call of next() or next_batch(). Empty only at the
    // end of the stream.
    void next_batch(std::vector<OldFrame> &frames, size_t max);
    const std::vector<OldSkipped> &skipped() const { return skipped_; }
    uint64_t position() const { return base_ + begin_; }

private:
    size_t available() const { return end_ - begin_; }
    void fill(size_t want);
    void skip(size_t bytes, std::string why);
    void remap();
    int fd_;
    std::vector<uint8_t> buf_;
    const uint8_t *data_ = nullptr;  // the window: buf_, or a mapping of the file
    size_t window_;
    uint64_t filesize_ = 0;
    bool mapped_ = false;
    void *map_ = nullptr;
    size_t maplength_ = 0;
    size_t begin_ = 0, end_ = 0;
    uint64_t base_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    uint32_t lastframe_ = 0;  // length of the last good frame
    bool nofill_ = false;     // within a batch: frames handed out must stay put
    std::vector<OldSkipped> skipped_;
};

}  // namespace dvaudio

#endif
