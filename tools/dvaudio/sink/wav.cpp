// WAV and RF64 written by hand rather than through libsndfile: the writer
// streams samples straight from the decode stage in large writes, starts
// the kernel's writeback as it goes (so the final fsync finds little to
// do), writes a readable header of unknown length to a pipe, places the
// tool's own chunks (bext, INFO, cue points) where archives expect them,
// and hashes the samples as they go out for the MD5 chunk.
//
// A file's samples go to the device straight from the writer's buffer
// (O_DIRECT) where the file system allows it, in whole blocks, on a thread
// that waits for the device while the next buffer fills: a fresh
// page-cache page for every 4 KiB of output costs the kernel a good part
// of the run's time, and a file written once for an archive gains nothing
// from being kept there. The last part of a block, the trailer and
// the header go through the page cache as before; fsync makes all durable.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/md5.h"
#include "sink/audio_file.h"
#include "sink/durable.h"
#include "sink/riff_chunks.h"

namespace dvaudio {

namespace {

constexpr size_t kFlushBytes = 4u << 20;
// Offset, length and address alignment of the writes that bypass the page
// cache: a page, which every file system and device here accepts.
constexpr size_t kDirectAlign = 4096;

// Bytes at addresses aligned for those writes.
template <class T>
struct DirectAllocator {
    using value_type = T;
    DirectAllocator() = default;
    template <class U>
    DirectAllocator(const DirectAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t(kDirectAlign))); }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(kDirectAlign)); }
    bool operator==(const DirectAllocator &) const { return true; }
};
// A stream goes out in writes of a tenth of a second of audio, so that a
// reader of a pipe hears the frames soon after they come in.
constexpr uint32_t kStreamFlushesPerSecond = 10;

class WavFile final : public AudioFile {
public:
    WavFile(int fd, std::string name, const AudioFormat &format, bool stream)
        : fd_(fd), name_(std::move(name)), stream_(stream), md5_(format.md5 && !stream),
          flush_bytes_(stream ? std::max<size_t>(1, size_t(format.rate) * format.channels * 2 / kStreamFlushesPerSecond)
                              : kFlushBytes) {
        shape_.channels = format.channels;
        shape_.rate = format.rate;
        shape_.header_chunks = format.extra_chunks;
        shape_.rf64 = format.container == Container::rf64 && !stream;
        shape_.reserve = !shape_.rf64 && !stream;
        shape_.stream = stream;
        const std::vector<uint8_t> h = wav_header(shape_, 0, 0);
        headerbytes_ = h.size();
        buffer_.reserve(kFlushBytes + 65536);
        if (!stream) spare_.reserve(kFlushBytes + 65536);
        buffer_.insert(buffer_.end(), h.begin(), h.end());
        hashed_ = buffer_.size();
        if (!stream) {
            const int flags = ::fcntl(fd_, F_GETFL);
            direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
        }
    }
    ~WavFile() override {
        if (pending_.joinable()) pending_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const int16_t *s, size_t frames) override {
        const size_t n = frames * shape_.channels, at = buffer_.size();
        buffer_.resize(at + 2 * n);
        uint8_t *out = buffer_.data() + at;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, s, 2 * n);
        } else {
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = uint8_t(uint16_t(s[i]));
                out[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
            }
        }
        frames_ += frames;
        if (buffer_.size() >= flush_bytes_) flush();
    }
    void set_metadata(const std::vector<uint8_t> &chunks,
                      const std::vector<std::pair<std::string, std::string>> &) override {
        // A stream's header is gone; a file's keeps its size.
        if (!stream_ && chunks.size() == shape_.header_chunks.size()) shape_.header_chunks = chunks;
    }
    void finish() override {
        if (!stream_) {
            // The trailer follows the samples; past 4 GiB the reserved
            // chunk becomes the ds64 chunk of RF64.
            flush();
            end_direct();
            const uint64_t data = frames_ * shape_.channels * 2;
            std::optional<Md5Digest> digest;
            if (md5_) digest = md5_state_.finish();
            const std::vector<uint8_t> trailer = wav_trailer(trailer_, markers_, digest);
            if (!shape_.rf64 && needs_rf64(headerbytes_, data, trailer.size())) {
                shape_.rf64 = true;
                shape_.reserve = false;
            }
            buffer_.insert(buffer_.end(), trailer.begin(), trailer.end());
            hashed_ = buffer_.size();
            flush();
            const std::vector<uint8_t> h = wav_header(shape_, data, trailer.size());
            write_all(fd_, h.data(), h.size(), name_, 0);
            sync_all(fd_, name_);
        } else {
            flush();
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && !stream_) throw OutputError(name_ + ": " + errno_text(errno));
    }
    uint64_t frames() const override { return frames_; }

private:
    // Writes the buffer out, hashing its samples first. Direct writes take
    // its whole blocks on a thread of their own while the next buffer
    // fills (the device's time is not the pipeline's); the rest is moved
    // to the start of the next buffer.
    void flush() {
        if (md5_ && hashed_ < buffer_.size()) md5_state_.update(buffer_.data() + hashed_, buffer_.size() - hashed_);
        wait_direct();
        if (direct_) {
            const size_t n = buffer_.size() - buffer_.size() % kDirectAlign;
            spare_.assign(buffer_.begin() + ptrdiff_t(n), buffer_.end());
            std::swap(buffer_, spare_);
            hashed_ = buffer_.size();
            written_ += n;
            if (n) {
                try {
                    pending_ = std::thread([this, n] { write_direct(n); });
                } catch (const std::system_error &) {  // no thread to be had: written here
                    write_direct(n);
                    wait_direct();
                }
            }
            return;
        }
        write_all(fd_, buffer_.data(), buffer_.size(), name_);
        if (!stream_ && !buffer_.empty()) {
            // Start writing back what was just written; the final fsync then
            // waits only for the last part.
            ::sync_file_range(fd_, off_t(written_), off_t(buffer_.size()), SYNC_FILE_RANGE_WRITE);
        }
        written_ += buffer_.size();
        buffer_.clear();
        hashed_ = 0;
    }
    // The first n bytes of spare_ (whole blocks, at a whole block of the
    // file) past the page cache; where the file system refuses that, the
    // rest and every later write through it (refused_).
    void write_direct(size_t n) {
        try {
            size_t done = 0;
            while (done < n) {
                const ssize_t w = ::write(fd_, spare_.data() + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && errno != EINVAL) throw OutputError(name_ + ": " + errno_text(errno));
                if (w <= 0 || size_t(w) % kDirectAlign != 0) {
                    if (w > 0) done += size_t(w);
                    refused_ = true;
                    const int flags = ::fcntl(fd_, F_GETFL);
                    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
                    write_all(fd_, spare_.data() + done, n - done, name_);
                    break;
                }
                done += size_t(w);
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    // The direct write under way has ended; throws its error.
    void wait_direct() {
        if (pending_.joinable()) pending_.join();
        if (refused_) direct_ = false;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    // Later writes go through the page cache.
    void end_direct() {
        wait_direct();
        if (!direct_) return;
        direct_ = false;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    }

    int fd_;
    std::string name_;
    bool stream_, md5_;
    size_t flush_bytes_;  // the buffer is written once it holds as many
    WavShape shape_;
    size_t headerbytes_ = 0;
    size_t hashed_ = 0;  // bytes at buffer_'s start not to hash (the header, samples hashed before)
    uint64_t frames_ = 0;
    uint64_t written_ = 0;
    bool direct_ = false;  // writes bypass the page cache (O_DIRECT)
    std::vector<uint8_t, DirectAllocator<uint8_t>> buffer_, spare_;
    std::thread pending_;  // the direct write of spare_ under way
    bool refused_ = false;  // the file system refused a direct write
    std::exception_ptr failure_;
    BackgroundMd5 md5_state_;
};

}  // namespace

uint32_t channel_mask(unsigned channels) {
    // Front pair first, then the usual surround order.
    constexpr uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    return channels < 9 ? masks[channels] : 0;
}

std::unique_ptr<AudioFile> open_flac_file(int fd, const std::string &path, const std::string &name,
                                          const AudioFormat &format, bool stream);

std::unique_ptr<AudioFile> open_audio_file(int fd, const std::string &path, const std::string &name,
                                           const AudioFormat &format, bool stream) {
    if (format.container == Container::flac) return open_flac_file(fd, path, name, format, stream);
    return std::make_unique<WavFile>(fd, name, format, stream);
}

}  // namespace dvaudio
