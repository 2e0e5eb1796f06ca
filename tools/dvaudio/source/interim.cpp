// INTERIM: the old frame reader behind the new interfaces, until the new
// raw DIF source lands.
#include <fcntl.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "core/errors.h"
#include "framereader.h"
#include "source/open.h"

namespace dvaudio {

namespace {

// Adapts a frame reader that works on a file descriptor to the ByteSource and FrameSource
// interfaces. PathSource opens and owns the descriptor, and OldRaw hands it to the reader and
// repacks each batch it yields. memory_source goes the same way by first putting its bytes in an
// in-memory file.
class PathSource final : public ByteSource {
public:
    explicit PathSource(const std::string &path) : name_(path == "-" ? "standard input" : path) {
        // Standard input is duplicated so that the destructor closes the copy and leaves
        // descriptor 0 open.
        fd_ = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) throw InputError(std::string("cannot open: ") + std::strerror(errno));
        struct stat st;
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) throw InputError("cannot open: is a directory");
        // Pipes and devices keep size_ empty, which also makes seekable() false.
        if (S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
    }
    ~PathSource() override { ::close(fd_); }
    const std::string &name() const override { return name_; }
    std::optional<uint64_t> size() const override { return size_; }
    bool seekable() const override { return size_.has_value(); }
    size_t read_at(uint64_t, uint8_t *, size_t) override { return 0; }
    int fd_;
    std::string name_;
    std::optional<uint64_t> size_;
};

class OldRaw final : public FrameSource {
public:
    explicit OldRaw(int fd) : reader_(fd, 16u << 20) { desc_.format = "raw DIF stream"; }
    bool next_batch(Batch &batch, size_t max) override {
        
        reader_.next_batch(old_, max);
        batch.frames.clear();
        batch.skipped.clear();
        batch.first_index = index_;
        size_t bytes = 0;
        for (auto &f : old_) bytes += f.length;
        // Sized in full before any pointer into it is taken, since growing it later could move the
        // bytes. Frames of 120000 and 144000 bytes give 264000, the second at 120000. The pointers
        // hold until the batch is filled again.
        batch.buffer.resize(bytes);
        size_t at = 0;
        for (auto &f : old_) {
            std::memcpy(batch.buffer.data() + at, f.data, f.length);
            Frame n;
            n.data = batch.buffer.data() + at;
            n.length = f.length;
            n.offset = f.offset;
            n.kind = f.damagedheader ? Frame::Kind::damaged : Frame::Kind::whole;
            batch.frames.push_back(n);
            at += f.length;
        }
        const auto &sk = reader_.skipped();
        // skipped_ remembers how many entries were already passed on, so each is reported once.
        // They carry index_ before this batch is counted: at 300 with 10 frames, they get 300 and
        // the next batch starts at 310.
        for (; skipped_ < sk.size(); ++skipped_)
            batch.skipped.push_back({sk[skipped_].offset, sk[skipped_].bytes, sk[skipped_].why, index_});
        index_ += batch.frames.size();
        // A batch without frames returns false but may still carry skipped ranges.
        return !batch.frames.empty();
    }
    uint64_t position() const override { return reader_.position(); }
    const InputDescription &description() const override { return desc_; }

private:
    FrameReader reader_;
    std::vector<OldFrame> old_;
    size_t skipped_ = 0;
    uint64_t index_ = 0;
    InputDescription desc_;
};

}  // namespace

std::unique_ptr<ByteSource> open_input(const std::string &path) { return std::make_unique<PathSource>(path); }

std::unique_ptr<ByteSource> memory_source(const uint8_t *data, size_t size, std::string) {
    const int fd = ::memfd_create("memory", 0);
    if (size && ::write(fd, data, size) != ssize_t(size)) throw InputError("memfd");
    ::lseek(fd, 0, SEEK_SET);
    // Opening by this path gives a descriptor of its own, starting at offset 0. It must come
    // before the close, as the path resolves only while fd is open.
    auto s = std::make_unique<PathSource>("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return s;
}

// The source must be a PathSource, as the cast is unchecked, and must outlive the result, because
// its destructor closes the descriptor being read.
std::unique_ptr<FrameSource> open_frame_source(ByteSource &bytes) {
    return std::make_unique<OldRaw>(static_cast<PathSource &>(bytes).fd_);
}

}  // namespace dvaudio
