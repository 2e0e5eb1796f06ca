// FLAC through libFLAC, writing to the output's descriptor itself (so that
// a failed write reports the system's error text). A stream encoder set up
// as the frames' writes "fLaC", STREAMINFO and the first metadata; the
// frames come from FlacFrames (on every usable CPU, in order), and a file's
// STREAMINFO is completed at the end (frame sizes, samples, the MD5 of the
// samples). The metadata after STREAMINFO is a space reserved at the start
// and filled when the file is complete: the Vorbis comments, then the WAV's
// chunks as foreign metadata (one APPLICATION block "riff" per chunk: the
// RIFF header, every chunk before the samples, the data chunk's id and
// size, every chunk after the samples), then padding. Should they not fit,
// the audio frames are moved back to make room.
#include <FLAC/format.h>
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/md5.h"
#include "sink/audio_file.h"
#include "sink/durable.h"
#include "sink/flac_frames.h"
#include "sink/riff_chunks.h"

namespace dvaudio {

namespace {

constexpr uint64_t kStreaminfoEnd = 4 + 4 + 34;  // "fLaC" and the STREAMINFO block
constexpr size_t kSlack = 8192;
// Writeback of the frames is started every this many bytes.
constexpr uint64_t kWritebackBytes = 4u << 20;

void put_be24(std::vector<uint8_t> &b, size_t v) {
    b.push_back(uint8_t(v >> 16)), b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
void put_le32(std::vector<uint8_t> &b, size_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One metadata block: header (type; the last flag is set by place()) and
// body.
void block(std::vector<uint8_t> &out, FLAC__MetadataType type, const std::vector<uint8_t> &body) {
    out.push_back(uint8_t(type));
    put_be24(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> vorbis_body(const std::vector<std::pair<std::string, std::string>> &comments) {
    std::vector<uint8_t> b;
    const std::string vendor = FLAC__VENDOR_STRING;
    put_le32(b, vendor.size());
    b.insert(b.end(), vendor.begin(), vendor.end());
    put_le32(b, comments.size());
    for (const auto &[key, value] : comments) {
        const std::string entry = key + "=" + value;
        put_le32(b, entry.size());
        b.insert(b.end(), entry.begin(), entry.end());
    }
    return b;
}

// The chunks of WAV bytes, each as one "riff" APPLICATION block; a data
// chunk contributes its id and size only (its payload is the FLAC audio).
void riff_blocks(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes, bool header) {
    size_t at = 0;
    auto app = [&](size_t from, size_t n) {
        std::vector<uint8_t> body = {'r', 'i', 'f', 'f'};
        body.insert(body.end(), bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(from + n));
        block(out, FLAC__METADATA_TYPE_APPLICATION, body);
    };
    if (header) app(0, 12), at = 12;
    while (at + 8 <= bytes.size()) {
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            app(at, 8);
            return;
        }
        const size_t size = size_t(bytes[at + 4]) | size_t(bytes[at + 5]) << 8 | size_t(bytes[at + 6]) << 16 |
                            size_t(bytes[at + 7]) << 24;
        const size_t n = 8 + size + (size % 2);
        app(at, n);
        at += n;
    }
}

class FlacFile final : public AudioFile {
public:
    FlacFile(int fd, std::string name, const AudioFormat &format, bool stream)
        : fd_(fd), name_(std::move(name)), stream_(stream), md5_(format.md5), comments_(format.comments) {
        shape_.channels = format.channels;
        shape_.rate = format.rate;
        shape_.header_chunks = format.extra_chunks;
        shape_.reserve = true;
        encoder_ = FLAC__stream_encoder_new();
        if (!encoder_) {
            ::close(fd_);
            throw OutputError(name_ + ": out of memory");
        }
        FLAC__stream_encoder_set_channels(encoder_, format.channels);
        FLAC__stream_encoder_set_bits_per_sample(encoder_, 16);
        FLAC__stream_encoder_set_sample_rate(encoder_, format.rate);
        FLAC__stream_encoder_set_compression_level(encoder_, format.flac_level);
        // A stream gets its comments now; a file, room for everything.
        if (stream_) {
            meta_ = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
            for (const auto &[key, value] : comments_) {
                FLAC__StreamMetadata_VorbisComment_Entry entry;
                if (FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, key.c_str(), value.c_str()))
                    FLAC__metadata_object_vorbiscomment_append_comment(meta_, entry, false);
            }
        } else {
            // The comments, the WAV's header chunks, its trailer (LIST/INFO,
            // a few markers, MD5) and their block headers, with room to spare.
            reserve_ = vorbis_body(comments_).size() + wav_header(shape_, 0, 0).size() + kSlack;
            meta_ = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
            if (meta_) meta_->length = unsigned(reserve_);
        }
        if (!meta_ || !FLAC__stream_encoder_set_metadata(encoder_, &meta_, 1)) fail_init();
        // The encoder writes the stream's head now and no frames.
        const FLAC__StreamEncoderInitStatus rc =
            FLAC__stream_encoder_init_stream(encoder_, on_write, nullptr, nullptr, nullptr, this);
        if (rc != FLAC__STREAM_ENCODER_INIT_STATUS_OK) fail_init();
        FlacSettings settings{format.channels, format.rate, format.flac_level,
                              FLAC__stream_encoder_get_blocksize(encoder_)};
        if (stream_) {  // out as the samples come in: at most four blocks (0.34 s at 48 kHz) held back
            settings.chunk_frames = settings.blocksize;
            settings.in_flight = 4;
        }
        FLAC__stream_encoder_delete(encoder_);
        encoder_ = nullptr;
        start_ = written_;
        frames_out_ = std::make_unique<FlacFrames>(settings, name_,
                                                   [this](const uint8_t *p, size_t n) { put(p, n); });
    }
    ~FlacFile() override {
        frames_out_.reset();
        if (meta_) FLAC__metadata_object_delete(meta_);
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const int16_t *s, size_t frames) override {
        const size_t n = frames * shape_.channels;
        // The MD5 of the samples: STREAMINFO's, and the MD5 chunk's.
        if (!stream_) {
            if constexpr (std::endian::native == std::endian::little) {
                digest_.update(s, 2 * n);
            } else {
                bytes_.resize(2 * n);
                for (size_t i = 0; i < n; ++i) bytes_[2 * i] = uint8_t(s[i]), bytes_[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
                digest_.update(bytes_.data(), bytes_.size());
            }
        }
        frames_out_->push(s, frames);
        frames_ += frames;
    }
    void set_metadata(const std::vector<uint8_t> &chunks,
                      const std::vector<std::pair<std::string, std::string>> &comments) override {
        if (chunks.size() == shape_.header_chunks.size()) shape_.header_chunks = chunks;
        comments_ = comments;
    }
    void finish() override {
        frames_out_->finish();
        if (!stream_) {
            const Md5Digest digest = digest_.finish();
            streaminfo(digest);
            place(metadata(digest));
            sync_all(fd_, name_);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && !stream_) throw OutputError(name_ + ": " + errno_text(errno));
    }
    uint64_t frames() const override { return frames_; }

private:
    // Called from the constructor: the destructor will not run.
    [[noreturn]] void fail_init() {
        const std::string why =
            error_ ? errno_text(error_)
                   : std::string("cannot start the FLAC encoder: ") +
                         (encoder_ ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_)] : "");
        FLAC__stream_encoder_delete(encoder_);
        if (meta_) FLAC__metadata_object_delete(meta_);
        ::close(fd_);
        throw OutputError(name_ + ": " + why);
    }
    // Writes the frames, starting the kernel's writeback as they go (so
    // that the final fsync finds little to do).
    void put(const uint8_t *p, size_t n) {
        write_all(fd_, p, n, name_);
        const uint64_t end = written_ + n;
        if (!stream_ && end - start_ >= kWritebackBytes) {
            ::sync_file_range(fd_, off_t(start_), off_t(end - start_), SYNC_FILE_RANGE_WRITE);
            start_ = end;
        }
        written_ = end;
    }
    // Completes STREAMINFO: the smallest and largest frame, the sample
    // rate, channels, bits per sample and sample frames, the MD5.
    void streaminfo(const Md5Digest &digest) {
        uint8_t b[30];
        const uint32_t lo = frames_out_->min_frame_bytes(), hi = frames_out_->max_frame_bytes();
        for (int i = 0; i < 3; ++i) b[i] = uint8_t(lo >> (16 - 8 * i)), b[3 + i] = uint8_t(hi >> (16 - 8 * i));
        const uint64_t packed = uint64_t(shape_.rate) << 44 | uint64_t(shape_.channels - 1) << 41 | uint64_t(15) << 36 |
                                (frames_ & ((uint64_t(1) << 36) - 1));
        for (int i = 0; i < 8; ++i) b[6 + i] = uint8_t(packed >> (56 - 8 * i));
        std::memcpy(b + 14, digest.data(), 16);
        write_all(fd_, b, sizeof b, name_, off_t(4 + 4 + 4));
    }
    // The blocks after STREAMINFO, the last flag not yet set.
    std::vector<uint8_t> metadata(const Md5Digest &samples) {
        std::vector<uint8_t> out;
        block(out, FLAC__METADATA_TYPE_VORBIS_COMMENT, vorbis_body(comments_));
        const uint64_t data = frames_ * shape_.channels * 2;
        std::optional<Md5Digest> digest;
        if (md5_) digest = samples;
        const std::vector<uint8_t> trailer = wav_trailer(trailer_, markers_, digest);
        if (needs_rf64(wav_header(shape_, 0, 0).size(), data, trailer.size())) shape_.rf64 = true, shape_.reserve = false;
        riff_blocks(out, wav_header(shape_, data, trailer.size()), true);
        riff_blocks(out, trailer, false);
        return out;
    }
    // Writes the blocks into the reserved space (moving the audio back
    // when they do not fit), padding after them.
    void place(std::vector<uint8_t> blocks) {
        uint64_t room = audio_start() - kStreaminfoEnd;
        if (blocks.size() != room && blocks.size() + 4 > room) {
            const uint64_t grown = blocks.size() + 4 + kSlack;
            move_audio(kStreaminfoEnd + room, grown - room);
            room = grown;
        }
        if (blocks.size() == room) {
            // Exactly full: the last block is the last one.
            size_t at = 0, last = 0;
            while (at < blocks.size())
                last = at, at += 4 + (size_t(blocks[at + 1]) << 16 | size_t(blocks[at + 2]) << 8 | blocks[at + 3]);
            blocks[last] |= 0x80;
        } else {
            const size_t last = blocks.size();
            block(blocks, FLAC__METADATA_TYPE_PADDING, std::vector<uint8_t>(size_t(room) - last - 4, 0));
            blocks[last] |= 0x80;
        }
        write_all(fd_, blocks.data(), blocks.size(), name_, off_t(kStreaminfoEnd));
    }
    // Where the audio frames begin: past the block whose last flag is set
    // (the encoder adds blocks of its own to the reserved padding).
    uint64_t audio_start() const {
        uint64_t at = 4;
        for (;;) {
            uint8_t h[4];
            if (::pread(fd_, h, 4, off_t(at)) != 4) throw OutputError(name_ + ": cannot read back the FLAC metadata");
            at += 4 + (uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3]);
            if (h[0] & 0x80) return at;
        }
    }
    // Moves everything from `from` to the end of the file `by` bytes back.
    void move_audio(uint64_t from, uint64_t by) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) throw OutputError(name_ + ": " + errno_text(errno));
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t stop = uint64_t(end); stop > from;) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), stop - from));
            stop -= n;
            if (::pread(fd_, buf.data(), n, off_t(stop)) != ssize_t(n)) throw OutputError(name_ + ": " + errno_text(errno));
            write_all(fd_, buf.data(), n, name_, off_t(stop + by));
        }
    }
    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                                   size_t bytes, uint32_t, uint32_t, void *self) {
        auto *f = static_cast<FlacFile *>(self);
        f->written_ += bytes;
        while (bytes > 0) {
            const ssize_t w = ::write(f->fd_, buffer, bytes);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                f->error_ = w < 0 ? errno : ENOSPC;
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }
            buffer += w, bytes -= size_t(w);
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    int fd_;
    std::string name_;
    bool stream_, md5_;
    std::vector<std::pair<std::string, std::string>> comments_;
    WavShape shape_;
    size_t reserve_ = 0;
    FLAC__StreamEncoder *encoder_ = nullptr;
    FLAC__StreamMetadata *meta_ = nullptr;
    std::unique_ptr<FlacFrames> frames_out_;
    uint64_t written_ = 0, start_ = 0;  // bytes written; where writeback was last started
    std::vector<uint8_t> bytes_;
    BackgroundMd5 digest_;
    int error_ = 0;
    uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<AudioFile> open_flac_file(int fd, const std::string &, const std::string &name,
                                          const AudioFormat &format, bool stream) {
    return std::make_unique<FlacFile>(fd, name, format, stream);
}

}  // namespace dvaudio
