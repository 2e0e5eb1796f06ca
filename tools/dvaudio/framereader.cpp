#include "framereader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dv_internal.h"

namespace dvaudio {

namespace {

constexpr uint32_t kMaxFrame = 4 * DV_CHANNELBYTES625;

bool block_is(const uint8_t *b, uint8_t sct, uint8_t dbn) {
    dv_blockid id;
    dv_readblockid(b, &id);
    return id.sct == sct && id.dseq == 0 && id.dbn == dbn;
}

uint32_t channel_bytes(const uint8_t *p) {
    dv_headerflags h;
    dv_readheaderflags(p, &h);
    return dv_channelsize(h.dsf);
}

}  // namespace

bool dif_channel_start(const uint8_t *p, size_t avail) {
    if (avail < 7 * DV_BLOCKBYTES || !block_is(p, 0, 0)) return false;
    // A header block followed by most of the blocks that follow it in every
    // DIF sequence: one of them may be damaged.
    const int found = block_is(p + 80, 1, 0) + block_is(p + 160, 1, 1) + block_is(p + 240, 2, 0) +
                      block_is(p + 480, 3, 0);
    return found >= 3;
}

FrameReader::FrameReader(int fd, size_t buffer) : fd_(fd), window_(std::max<size_t>(buffer, 3 * kMaxFrame)) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        mapped_ = true;
        filesize_ = uint64_t(st.st_size);
        // The window's start moves in whole pages.
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        window_ = (window_ + page - 1) / page * page;
    } else {
        buf_.resize(window_);
        data_ = buf_.data();
    }
}

FrameReader::~FrameReader() {
    if (map_) ::munmap(map_, maplength_);
}

// Maps the window that starts at the page holding the current position.
void FrameReader::remap() {
    const uint64_t position = base_ + begin_;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const uint64_t start = position / page * page;
    if (map_) ::munmap(map_, maplength_);
    map_ = nullptr;
    maplength_ = size_t(std::min<uint64_t>(window_, filesize_ - start));
    void *m = ::mmap(nullptr, maplength_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, off_t(start));
    if (m == MAP_FAILED) throw std::runtime_error(std::string("cannot map the file: ") + std::strerror(errno));
    ::madvise(m, maplength_, MADV_SEQUENTIAL);
    map_ = m;
    data_ = static_cast<const uint8_t *>(m);
    base_ = start;
    begin_ = size_t(position - start);
    end_ = maplength_;
    eof_ = start + maplength_ >= filesize_;
}

void FrameReader::fill(size_t want) {
    if (available() >= want || eof_) return;
    if (mapped_) {
        // A file that shrank under us ends here.
        if (base_ + end_ >= filesize_) {
            eof_ = true;
            return;
        }
        remap();
        return;
    }
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, available());
        base_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < buf_.size() && !eof_) {
        const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("read error: ") + std::strerror(errno));
        }
        if (n == 0) eof_ = true;
        end_ += size_t(n);
        if (available() >= want) break;
    }
}

void FrameReader::skip(size_t bytes, std::string why) {
    if (!skipped_.empty() && skipped_.back().offset + skipped_.back().bytes == position() &&
        skipped_.back().why == why)
        skipped_.back().bytes += bytes;
    else
        skipped_.push_back({position(), bytes, std::move(why)});
    begin_ += bytes;
}

void FrameReader::next_batch(std::vector<Frame> &frames, size_t max) {
    frames.clear();
    // One read fills the buffer from a file; from a pipe, whatever is there
    // (at least one frame's worth) makes a batch.
    fill(kMaxFrame + DV_CHANNELBYTES625);
    nofill_ = true;
    Frame f;
    while (frames.size() < max && next(f)) frames.push_back(f);
    nofill_ = false;
    if (frames.empty()) {  // the buffer held no whole frame: go on frame by frame
        if (next(f)) frames.push_back(f);
    }
}

bool FrameReader::next(Frame &frame) {
    constexpr size_t want = kMaxFrame + DV_CHANNELBYTES625;
    for (;;) {
        if (!nofill_) fill(want);
        else if (!eof_ && available() < want) return false;  // the batch ends here
        if (available() == 0) return false;
        const uint8_t *p = data_ + begin_;
        if (!dif_channel_start(p, available())) {
            // A frame whose header is damaged but that is followed, one frame
            // length on, by a good frame start keeps its place in the stream.
            if (lastframe_ && available() >= lastframe_ &&
                dif_channel_start(p + lastframe_, available() - lastframe_)) {
                frame = Frame{p, lastframe_, position(), 0, 0, true};
                begin_ += lastframe_;
                return true;
            }
            // Resynchronise on the next DIF channel start.
            size_t at = 1;
            while (at < available() && !dif_channel_start(p + at, available() - at)) ++at;
            if (at == available() && !eof_ && available() >= 7 * DV_BLOCKBYTES) {
                // Keep the last blocks: a start may straddle the refill.
                at -= 7 * DV_BLOCKBYTES;
            }
            skip(at, "no DV data");
            continue;
        }
        if (dv_channelindex(p) != 0) {
            skip(std::min<size_t>(channel_bytes(p), available()), "partial frame");
            continue;
        }
        // Gather the DIF channels that follow in number order.
        const uint32_t first = channel_bytes(p);
        uint32_t length = 0, count = 0;
        while (count < 4 && length + first <= available() &&
               dif_channel_start(p + length, available() - length) &&
               dv_channelindex(p + length) == count && channel_bytes(p + length) == first) {
            length += first;
            ++count;
        }
        // A frame cut short by the end of the stream: its next DIF channel
        // starts but does not fit.
        const bool cut = count < 4 && length + first > available() && available() - length >= 8 &&
                         dv_channelindex(p + length) == count &&
                         (count == 0 || dif_channel_start(p + length, available() - length));
        if (count == 0 || cut) {
            skip(available(), "partial frame");
            continue;
        }
        dv_headerflags h;
        dv_readheaderflags(p, &h);
        frame = Frame{p, length, position(), count, h.dsf, false};
        begin_ += length;
        lastframe_ = length;
        return true;
    }
}

}  // namespace dvaudio
