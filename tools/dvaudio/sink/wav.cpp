// WAV and RF64 written by hand rather than through libsndfile: the writer
// streams samples straight from the decode stage in large writes, starts
// the kernel's writeback as it goes (so the final fsync finds little to
// do), writes a readable header of unknown length to a pipe, and places
// the tool's own chunks (bext) where archives expect them.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "sink/audio_file.h"

namespace dvaudio {

namespace {


void put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t> &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
void put64(std::vector<uint8_t> &b, uint64_t v) { put32(b, uint32_t(v)), put32(b, uint32_t(v >> 32)); }
void tag(std::vector<uint8_t> &b, const char *t) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}

constexpr size_t kFlushBytes = 4u << 20;

class WavFile final : public AudioFile {
public:
    WavFile(int fd, std::string name, const AudioFormat &format, bool stream)
        : fd_(fd), name_(std::move(name)), rf64_(format.container == Container::rf64 && !stream),
          reserve_(!rf64_ && !stream), stream_(stream), channels_(format.channels), rate_(format.rate), extra_(format.extra_chunks) {
        const std::vector<uint8_t> h = header(0);
        headerbytes_ = h.size();
        buffer_.reserve(kFlushBytes + 65536);
        buffer_.insert(buffer_.end(), h.begin(), h.end());
    }
    ~WavFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const int16_t *s, size_t frames) override {
        const size_t n = frames * channels_, at = buffer_.size();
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
        if (buffer_.size() >= kFlushBytes) flush();
    }
    void set_metadata(const std::vector<uint8_t> &chunks,
                      const std::vector<std::pair<std::string, std::string>> &) override {
        // A stream's header is gone; a file's keeps its size.
        if (!stream_ && chunks.size() == extra_.size()) extra_ = chunks;
    }
    void finish() override {
        flush();
        if (!stream_) {
            // Past 4 GiB the reserved chunk becomes the ds64 chunk of RF64.
            const uint64_t data = frames_ * channels_ * 2;
            if (!rf64_ && data > 0xFFFFFFFFull - headerbytes_) rf64_ = true;
            const std::vector<uint8_t> h = header(data);
            if (::pwrite(fd_, h.data(), h.size(), 0) != ssize_t(h.size()) || ::fsync(fd_) != 0)
                throw OutputError(name_ + ": " + errno_text());
        }
        if (::close(fd_) != 0 && !stream_) throw OutputError(name_ + ": " + errno_text());
        fd_ = -1;
    }
    uint64_t frames() const override { return frames_; }

private:
    // The header for `data` bytes of samples; a stream's says that the
    // length is unknown (sizes 0xFFFFFFFF), which readers of pipes accept.
    std::vector<uint8_t> header(uint64_t data) const {
        const bool extensible = channels_ > 2;
        const uint32_t fmtsize = extensible ? 40 : 16;
        const uint64_t riff = 4 + (rf64_ || reserve_ ? 8 + 28 : 0) + 8 + fmtsize + extra_.size() + 8 + data;
        std::vector<uint8_t> h;
        h.reserve(128 + extra_.size());
        tag(h, rf64_ ? "RF64" : "RIFF");
        put32(h, rf64_ || stream_ ? 0xFFFFFFFFu : uint32_t(riff));
        tag(h, "WAVE");
        if (rf64_) {
            tag(h, "ds64");
            put32(h, 28);
            put64(h, riff);
            put64(h, data);
            put64(h, frames_);
            put32(h, 0);  // no table entries
        } else if (reserve_) {
            // Room for a ds64 chunk, should the file pass 4 GiB.
            tag(h, "JUNK");
            put32(h, 28);
            for (int i = 0; i < 28; ++i) h.push_back(0);
        }
        tag(h, "fmt ");
        put32(h, fmtsize);
        put16(h, extensible ? 0xFFFE : 1);
        put16(h, channels_);
        put32(h, rate_);
        put32(h, rate_ * channels_ * 2);
        put16(h, channels_ * 2);
        put16(h, 16);
        if (extensible) {
            put16(h, 22);
            put16(h, 16);
            put32(h, channel_mask(channels_));
            // KSDATAFORMAT_SUBTYPE_PCM
            const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            for (uint8_t b : pcm) h.push_back(b);
        }
        h.insert(h.end(), extra_.begin(), extra_.end());
        tag(h, "data");
        put32(h, rf64_ || stream_ ? 0xFFFFFFFFu : uint32_t(data));
        return h;
    }
    void flush() {
        const uint8_t *p = buffer_.data();
        size_t n = buffer_.size();
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OutputError(name_ + ": " + errno_text());
            }
            p += w, n -= size_t(w);
        }
        if (!stream_ && !buffer_.empty()) {
            // Start writing back what was just written; the final fsync then
            // waits only for the last part.
            ::sync_file_range(fd_, off_t(written_), off_t(buffer_.size()), SYNC_FILE_RANGE_WRITE);
        }
        written_ += buffer_.size();
        buffer_.clear();
    }

    int fd_;
    std::string name_;
    bool rf64_, reserve_, stream_;
    unsigned channels_;
    uint32_t rate_;
    std::vector<uint8_t> extra_;
    size_t headerbytes_ = 0;
    uint64_t frames_ = 0;
    uint64_t written_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace

uint32_t channel_mask(unsigned channels) {
    // Front pair first, then the usual surround order.
    constexpr uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    return channels < 9 ? masks[channels] : 0;
}

std::unique_ptr<AudioFile> open_flac_file(int fd, const std::string &path, const std::string &name,
                                          const AudioFormat &format);

std::unique_ptr<AudioFile> open_audio_file(int fd, const std::string &path, const std::string &name,
                                           const AudioFormat &format, bool stream) {
    if (format.container == Container::flac) return open_flac_file(fd, path, name, format);
    return std::make_unique<WavFile>(fd, name, format, stream);
}

}  // namespace dvaudio
