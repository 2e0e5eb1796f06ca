// What the container readers share: positioned reads through a small
// window, byte-order helpers, the DV FOURCCs, a look at DIF headers, and the
// recording of problems and PCM extents.
#ifndef DVAUDIO_SOURCE_CONTAINER_IO_H
#define DVAUDIO_SOURCE_CONTAINER_IO_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "source/container.h"

namespace dvaudio::container {

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[1] << 8 | p[0]); }
inline uint32_t le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
inline uint64_t le64(const uint8_t *p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }

// Positioned reads of a seekable input of known size, through a window so
// that walking many small headers costs few reads.
class Reader {
public:
    // `format` names the container in messages ("AVI", "QuickTime", ...).
    // Throws InputError when the input is not seekable.
    Reader(ByteSource &in, const char *format);
    uint64_t size() const { return size_; }
    const char *format() const { return format_; }
    ByteSource &in() const { return in_; }
    // Copies the n bytes at offset; false (dst untouched) when the input
    // ends before them.
    bool read(uint64_t offset, void *dst, size_t n);
    // As read, but straight into dst, without the window: for tables read
    // on their own buffers.
    bool read_direct(uint64_t offset, void *dst, size_t n);
    // Bytes available at offset, at most n.
    uint64_t available(uint64_t offset, uint64_t n) const {
        return offset >= size_ ? 0 : std::min(n, size_ - offset);
    }
    // Throws InputError "<input>: <format>: <what> at offset <offset>".
    [[noreturn]] void fail(uint64_t offset, const std::string &what) const;
    // Throws InputError "<input>: <format>: <what>".
    [[noreturn]] void refuse(const std::string &what) const;
    // Throws IndexLost "<format>: <what>": the media in [data, end) (end:
    // the end of the file) is to be scanned for frames.
    [[noreturn]] void lost(uint64_t data, const std::string &what, uint64_t end = UINT64_MAX) const;
    // "<format>: <what> at offset <offset>" for messages.
    std::string where(uint64_t offset, const std::string &what) const;
    // "<format>: <what>" for problems, which carry their offset.
    std::string what(const std::string &what) const;

    // Bytes a search starts a candidate with.
    using FirstBytes = std::array<bool, 256>;
    // The first offset in [from, end) whose byte is in `first` and where
    // accept(offset) holds; end when there is none. The bytes are looked at
    // in large reads of their own, so a long damaged stretch (gigabytes of
    // zeros) is passed over at memory speed; accept is called only where
    // the first byte fits, and may read through the window.
    uint64_t search(uint64_t from, uint64_t end, const FirstBytes &first,
                    const std::function<bool(uint64_t)> &accept);

private:
    ByteSource &in_;
    const char *format_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t base_ = 0;
    size_t length_ = 0;
    size_t fill_ = 0;  // bytes the last fill asked for
    size_t jump_ = 512;  // bytes a fill away from the window asks for
    std::vector<uint8_t> scan_;  // search's buffer
};

// A FirstBytes of the bytes listed.
Reader::FirstBytes first_bytes(std::initializer_list<uint8_t> bytes);

// Fixed-size entries of a table in the input, read in order through a
// buffer of their own.
class TableCursor {
public:
    TableCursor() = default;
    TableCursor(uint64_t offset, uint64_t count, uint32_t entry_bytes)
        : offset_(offset), left_(count), entry_(entry_bytes) {}
    uint64_t left() const { return left_ + (end_ - begin_) / std::max<uint32_t>(entry_, 1); }
    // The next entry, or nullptr when the table is done or the input ends.
    const uint8_t *next(Reader &r);

private:
    uint64_t offset_ = 0, left_ = 0;
    uint32_t entry_ = 0;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// No DV frame is smaller than one DIF block: an index entry that is, is
// damage (and would let a small file claim a vast index).
inline constexpr uint32_t kMinFrameBytes = 80;

// A DV FOURCC or sample entry type, compared without regard to case.
bool is_dv_fourcc(const uint8_t *code);
// The four characters as text, unprintable ones as '?'.
std::string fourcc_text(const uint8_t *code);

// True when p (n bytes) starts with the header block of DIF sequence 0 of
// DIF channel 0.
bool is_dif_header(const uint8_t *p, size_t n);

// Bytes of the DV frame that starts at offset (its DIF channels counted by
// the header block at each channel's start), or 0 when no DIF header is
// there. At most `limit` bytes are taken.
uint32_t dif_frame_bytes(Reader &r, uint64_t offset, uint64_t limit);

// Frames per second of a DIF stream by the DSF flag of its header block.
double dif_frame_rate(const uint8_t *header);

// Byte ranges of the input taken by the samples read so far, to find an
// index that points twice at the same bytes (a table that repeats would
// otherwise multiply the output).
class Spans {
public:
    // True when [offset, offset + size) shares a byte with a range added.
    bool overlaps(uint64_t offset, uint64_t size) const;
    void add(uint64_t offset, uint64_t size);

private:
    std::map<uint64_t, uint64_t> ranges_;  // start -> end
    uint64_t max_end_ = 0;  // no range ends after it: ranges added in file order cost no search
};

// Parts the walk over `bytes` of a container is cut into, walked side by
// side: each part past the first is walked ahead, on a thread of its own,
// from the first item found in it, and the walk takes over what was found
// there once it reaches that item itself (the walk from an item is the same
// whoever makes it); a part whose first item the walk passes over is walked
// again. 1 (the walk alone) for a small container, or an input that cannot
// be read on several threads at once. `asked` other than 0 is taken as it
// is (tests).
unsigned walk_parts(const ByteSource &in, uint64_t bytes, unsigned asked);

// The threads of the parts walked ahead; each is joined before what it
// fills is looked at, and all are told to stop and joined when the walk
// ends (also when it throws).
class WalkAhead {
public:
    WalkAhead() = default;
    WalkAhead(const WalkAhead &) = delete;
    WalkAhead &operator=(const WalkAhead &) = delete;
    ~WalkAhead() { stop(); }
    void start(std::function<void()> walk) { threads_.emplace_back(std::move(walk)); }
    // Waits until the walk of part k (from 0, in the order started) is done.
    void wait(size_t k) {
        if (threads_[k].joinable()) threads_[k].join();
    }
    void stop() {
        stop_.store(true);
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }
    // The walks ahead are no longer wanted.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    // The part (from 1, started in that order) whose walk ahead begins at
    // pos, where the walk stands, once pos has passed the start of its range
    // (start(p)) and that walk is done; 0 when none. Parts whose first item
    // (first(p), UINT64_MAX for none) the walk has passed over are not
    // looked at again: `next` is the next part to look at.
    template <class Start, class First>
    unsigned reached(uint64_t pos, unsigned parts, unsigned &next, Start start, First first) {
        while (next < parts && pos >= start(next)) {
            wait(next - 1);
            const uint64_t f = first(next);
            if (f != UINT64_MAX && f > pos) break;  // not reached yet
            if (f == pos) return next++;
            ++next;
        }
        return 0;
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

void add_problem(ContainerIndex &index, uint64_t offset, uint64_t bytes, std::string message);
// Appends the frames, problems and PCM extents of a part of the walk (an
// index of the same PCM tracks, its problems' frames counted from its own
// first frame), as if they had been added here one by one.
void append_part(ContainerIndex &index, ContainerIndex &&part);
// Appends an extent, merging it with the last one when they touch.
void add_extent(std::vector<Extent> &chunks, uint64_t offset, uint64_t size);

TrackDescription pcm_description(const PcmTrack &track, const std::string &codec);
std::string pcm_details(uint32_t rate, uint32_t channels, uint32_t bits, bool is_float);
// "25 frames/s", "29.97 frames/s"; empty when the rate is not known.
std::string frame_rate_details(double fps);

// Bytes per sample frame of a track (channels * bits / 8), at least 1.
size_t pcm_frame_bytes(const PcmTrack &track);

// True for the PCM layouts PcmReader converts.
inline bool pcm_supported(uint32_t bits, uint32_t channels, bool is_float) {
    return channels > 0 && channels <= 64 && (is_float ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32));
}

}  // namespace dvaudio::container

#endif
