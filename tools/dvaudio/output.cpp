/*
 * Turns interleaved 16-bit samples into WAV, RF64 or FLAC files that exist only under temporary
 * names until the run commits. OutputSet::open makes the temporary file, enters its name in a
 * process-wide table and hands back a writer; the caller writes to it, then calls finish, and
 * commit renames it. commit does not call finish itself, so a WAV skipped there would keep its
 * zero-length header and lose its buffered tail. The table is shared by all OutputSets, so that
 * remove_all_temporaries can reach each name without touching the objects.
 */
#include "output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace dvaudio {

namespace {

// Temporary names known to the signal handler: a fixed table of C strings
// so that it needs neither locks nor allocation.
constexpr size_t kMaxTemps = 4096;
std::atomic<const char *> g_temps[kMaxTemps];
// Serialises the threads that claim or release slots; remove_all_temporaries reads the atomics
// without taking it.
std::mutex g_tempsLock;

// Stores the pointer, not a copy of the text, so the string must stay put and unchanged until
// unregister_temp is called with the same address. A null slot is free.
size_t register_temp(const char *path) {
    std::lock_guard lock(g_tempsLock);
    for (size_t i = 0; i < kMaxTemps; ++i)
        if (g_temps[i].load() == nullptr) {
            g_temps[i].store(path);
            return i;
        }
    throw OutputError("too many output files");
}

void unregister_temp(const char *path) {
    std::lock_guard lock(g_tempsLock);
    for (auto &t : g_temps)
        if (t.load() == path) t.store(nullptr);
}

std::string errno_text() { return std::strerror(errno); }

// A header under construction.
struct Bytes {
    // The longest header, RF64 with the extensible format, takes 12 + 36 + 48 + 8 = 104 bytes; the
    // put functions do not check the bound.
    uint8_t data[128];
    size_t size = 0;
};
void put16(Bytes &b, uint32_t v) {
    b.data[b.size++] = uint8_t(v);
    b.data[b.size++] = uint8_t(v >> 8);
}
void put32(Bytes &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
void put64(Bytes &b, uint64_t v) { put32(b, uint32_t(v)), put32(b, uint32_t(v >> 32)); }
void tag(Bytes &b, const char *t) {
    for (int i = 0; i < 4; ++i) b.data[b.size++] = uint8_t(t[i]);
}

// WAV or RF64 written with a buffered file descriptor; the header is
// rewritten with the final sizes at the end.
class WavFile final : public AudioFile {
public:
    WavFile(int fd, std::string name, bool rf64, unsigned channels, uint32_t rate)
        : fd_(fd), name_(std::move(name)), rf64_(rf64), channels_(channels), rate_(rate) {
        // Holds the place at the start of the file. Its length depends on the format and not on
        // the sizes, so finish can overwrite it exactly.
        const Bytes h = header(0);
        headerBytes_ = h.size;
        put(h.data, h.size);
        buffer_.reserve(1 << 20);
    }
    ~WavFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const int16_t *s, size_t frames) override {
        const size_t n = frames * channels_, at = buffer_.size();
        buffer_.resize(at + 2 * n);
        uint8_t *out = buffer_.data() + at;
        for (size_t i = 0; i < n; ++i) {
            // Little-endian whatever the host: -2 becomes 0xFFFE and is stored as FE FF.
            out[2 * i] = uint8_t(uint16_t(s[i]));
            out[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
        }
        frames_ += frames;
        if (buffer_.size() >= (1 << 20)) flush();
    }
    void finish() override {
        // The samples still in the buffer must reach the file before the header announces them.
        flush();
        const uint64_t data = frames_ * channels_ * 2;
        // The RIFF size field has 32 bits. With a 44-byte header, up to 4294967251 bytes of
        // samples pass, about 6.2 hours of stereo at 48 kHz.
        if (!rf64_ && data > 0xFFFFFFFFull - headerBytes_)
            throw OutputError(name_ + ": audio too large for WAV; use --rf64");
        const Bytes h = header(data);
        // pwrite at offset 0 replaces the placeholder header, and fsync forces the contents to
        // disk before commit can give the file its final name.
        if (::pwrite(fd_, h.data, h.size, 0) != ssize_t(h.size) || ::fsync(fd_) != 0)
            throw OutputError(name_ + ": " + errno_text());
        if (::close(fd_) != 0) throw OutputError(name_ + ": " + errno_text());
        fd_ = -1;
    }
    uint64_t frames() const override { return frames_; }

private:
    Bytes header(uint64_t data) const {
        const bool extensible = channels_ > 2;
        const uint32_t fmtSize = extensible ? 40 : 16;
        // Counts everything after the first 8 bytes. For plain stereo WAV with one frame: 4 + 8 +
        // 16 + 8 + 4 = 40, in a file of 48 bytes.
        const uint64_t riff = 4 + (rf64_ ? 8 + 28 : 0) + 8 + fmtSize + 8 + data;
        Bytes h;
        tag(h, rf64_ ? "RF64" : "RIFF");
        // In RF64 the 32-bit sizes are set to all ones, which sends readers to the 64-bit values
        // in the ds64 chunk.
        put32(h, rf64_ ? 0xFFFFFFFFu : uint32_t(riff));
        tag(h, "WAVE");
        if (rf64_) {
            tag(h, "ds64");
            put32(h, 28);
            put64(h, riff);
            put64(h, data);
            put64(h, frames_);
            put32(h, 0);  // no table entries
        }
        tag(h, "fmt ");
        put32(h, fmtSize);
        put16(h, extensible ? 0xFFFE : 1);
        put16(h, channels_);
        put32(h, rate_);
        put32(h, rate_ * channels_ * 2);
        put16(h, channels_ * 2);
        put16(h, 16);
        if (extensible) {
            // The extension's length: 2 bytes of valid bits, 4 of speaker mask and 16 of subformat
            // GUID. With its own 2-byte field it brings the format chunk from 16 to 40.
            put16(h, 22);
            put16(h, 16);
            put32(h, channel_mask(channels_));
            // KSDATAFORMAT_SUBTYPE_PCM
            const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            for (uint8_t b : pcm) h.data[h.size++] = b;
        }
        tag(h, "data");
        put32(h, rf64_ ? 0xFFFFFFFFu : uint32_t(data));
        return h;
    }
    void put(const uint8_t *p, size_t n) {
        while (n > 0) {
            // write may accept only part of the data, so the loop moves on by what was taken; a
            // call interrupted by a signal is simply repeated.
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OutputError(name_ + ": " + errno_text());
            }
            p += w, n -= size_t(w);
        }
    }
    void flush() {
        put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    int fd_;
    std::string name_;
    bool rf64_;
    unsigned channels_;
    uint32_t rate_;
    size_t headerBytes_ = 0;
    uint64_t frames_ = 0;
    std::vector<uint8_t> buffer_;
};

class FlacFile final : public AudioFile {
public:
    FlacFile(int fd, std::string name, unsigned channels, uint32_t rate) : name_(std::move(name)) {
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = int(channels);
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        // SF_TRUE hands the descriptor to libsndfile, so sf_close also closes it.
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            ::close(fd);
            throw OutputError(name_ + ": " + sf_strerror(nullptr));
        }
    }
    ~FlacFile() override {
        if (file_) sf_close(file_);
    }
    void write(const int16_t *s, size_t frames) override {
        if (sf_writef_short(file_, s, sf_count_t(frames)) != sf_count_t(frames))
            throw OutputError(name_ + ": " + sf_strerror(file_));
        frames_ += frames;
    }
    void finish() override {
        const int rc = sf_close(file_);
        // sf_close frees the handle even when it reports an error, so it is cleared before the
        // throw to keep the destructor from closing it again.
        file_ = nullptr;
        if (rc != 0) throw OutputError(name_ + ": " + sf_error_number(rc));
    }
    uint64_t frames() const override { return frames_; }

private:
    SNDFILE *file_ = nullptr;
    std::string name_;
    uint64_t frames_ = 0;
};

// Compares device and inode, so a symbolic or hard link to an input is recognised under another
// name. A path that does not exist matches nothing.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

uint32_t channel_mask(unsigned channels) {
    // Front pair first, then the usual surround order.
    constexpr uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // Above eight channels the mask is 0, which assigns no speakers.
    return channels < 9 ? masks[channels] : 0;
}

OutputSet::~OutputSet() { discard(); }

AudioFile &OutputSet::open(const std::string &path, Container container, unsigned channels,
                           uint32_t rate, const std::vector<std::string> &inputs) {
    // Checked before force_ is looked at, so forcing never allows an input to be replaced.
    for (const std::string &in : inputs)
        if (same_file(in, path)) throw OutputError(path + ": is an input file; not overwritten");
    for (const std::string &f : finals_)
        if (f == path) throw OutputError(path + ": would be written twice");
    if (!force_ && ::access(path.c_str(), F_OK) == 0)
        throw OutputError(path + ": already exists (use --force to overwrite)");
    if (container == Container::flac && channels > 8)
        throw OutputError(path + ": FLAC holds at most 8 channels");
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Same directory as the target, so the rename stays within one file system: "out/a.wav" gives
    // "out/.a.wav.XXXXXX".
    std::string temp = dir + "." + base + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw OutputError(path + ": cannot create: " + errno_text());
    ::fchmod(fd, 0644);
    temps_.push_back(temp);
    finals_.push_back(path);
    // Registers the deque's element rather than the local temp, whose buffer ends with this call.
    register_temp(temps_.back().c_str());
    if (container == Container::flac)
        files_.push_back(std::make_unique<FlacFile>(fd, path, channels, rate));
    else
        files_.push_back(std::make_unique<WavFile>(fd, path, container == Container::rf64,
                                                   channels, rate));
    return *files_.back();
}

void OutputSet::commit() {
    for (size_t i = 0; i < temps_.size(); ++i) {
        if (::rename(temps_[i].c_str(), finals_[i].c_str()) != 0)
            throw OutputError(finals_[i] + ": " + errno_text());
        // Released only after the rename, so a signal in between merely tries to unlink a name
        // that is gone.
        unregister_temp(temps_[i].c_str());
    }
    temps_.clear();
    files_.clear();
}

void OutputSet::discard() {
    // Destroying the writers closes their descriptors before the files are unlinked. After a
    // successful commit both lists are empty and this does nothing.
    files_.clear();
    for (const std::string &t : temps_) {
        ::unlink(t.c_str());
        unregister_temp(t.c_str());
    }
    temps_.clear();
}

void remove_all_temporaries() {
    for (auto &t : g_temps)
        if (const char *p = t.load()) ::unlink(p);
}

}  // namespace dvaudio
