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

struct Frame {
    const uint8_t *data = nullptr;  // valid until the next call of next()
    uint32_t length = 0;
    uint64_t offset = 0;            // in the file
    uint32_t difchannels = 0;       // DIF channels found in sequence
    uint8_t dsf = 0;
    bool damagedheader = false;     // no valid DIF channel start; sized by its neighbours
};

struct Skipped {
    uint64_t offset;
    uint64_t bytes;
    std::string why;
};

// True when p (with avail bytes) starts a DIF channel: header block, subcode
// and VAUX blocks, and the first audio block where the DIF layout puts them.
bool dif_channel_start(const uint8_t *p, size_t avail);

class FrameReader {
public:
    // Reads from fd; buffer must hold at least two of the largest frames.
    explicit FrameReader(int fd, size_t buffer = 8u << 20);
    // Next frame, or false at the end of the stream.
    bool next(Frame &frame);
    const std::vector<Skipped> &skipped() const { return skipped_; }
    uint64_t position() const { return base_ + begin_; }

private:
    size_t available() const { return end_ - begin_; }
    void fill(size_t want);
    void skip(size_t bytes, std::string why);
    int fd_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
    uint64_t base_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    uint32_t lastframe_ = 0;  // length of the last good frame
    std::vector<Skipped> skipped_;
};

}  // namespace dvaudio

#endif
