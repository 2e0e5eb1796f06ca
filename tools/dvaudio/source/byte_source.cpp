// The byte sources of the tool: a regular file read with pread (its size at
// open is kept, so a file that shrinks under the reader is an InputError), a
// pipe, FIFO or terminal read strictly forward, and bytes in memory.
#include "source/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/errors.h"

namespace dvaudio {

namespace {


// The file descriptor of an input; standard input is not closed.
class Descriptor {
public:
    Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~Descriptor() {
        if (owned_) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// A source of known size that reads at any offset.
class SizedSource : public ByteSource {
public:
    SizedSource(std::string name, uint64_t size) : name_(std::move(name)), size_(size) {}
    const std::string &name() const override { return name_; }
    std::optional<uint64_t> size() const override { return size_; }
    bool seekable() const override { return true; }

protected:
    // Bytes of n at offset that lie within the size.
    size_t within(uint64_t offset, size_t n) const {
        return offset >= size_ ? 0 : size_t(std::min<uint64_t>(n, size_ - offset));
    }
    std::string name_;
    uint64_t size_;
};

// Reads a file's large requests in parts on a few threads of its own: a
// single thread copying out of the page cache is slower than the rest of
// the pipeline. The caller takes no part: it is told, in order, as the
// parts are in place, and works on them meanwhile.
class PartReaders {
public:
    explicit PartReaders(unsigned threads) {
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~PartReaders() {
        {
            std::lock_guard l(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    // Runs read(k) for k in [0, parts) on the helpers, and arrived(k) on the
    // caller for each k in order once read(k) has returned. Returns when
    // every read has returned, also when arrived throws.
    void run(unsigned parts, const std::function<void(unsigned)> &read, const std::function<void(unsigned)> &arrived) {
        {
            std::lock_guard l(lock_);
            job_ = &read;
            parts_ = parts;
            next_ = 0;
            finished_.assign(parts, false);
            done_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        std::exception_ptr failure;
        for (unsigned k = 0; k < parts && !failure; ++k) {
            {
                std::unique_lock l(lock_);
                changed_.wait(l, [&] { return bool(finished_[k]); });
            }
            try {
                arrived(k);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        std::unique_lock l(lock_);
        changed_.wait(l, [&] { return done_ == parts_; });
        job_ = nullptr;
        l.unlock();
        if (failure) std::rethrow_exception(failure);
    }

private:
    void work() {
        uint64_t seen = 0;
        for (;;) {
            unsigned k;
            const std::function<void(unsigned)> *job;
            {
                std::unique_lock l(lock_);
                wake_.wait(l, [&] { return stop_ || (job_ && next_ < parts_) || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                if (!job_ || next_ >= parts_) continue;
                k = next_++;
                job = job_;
            }
            (*job)(k);
            {
                std::lock_guard l(lock_);
                finished_[k] = true;
                ++done_;
            }
            changed_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_, changed_;
    const std::function<void(unsigned)> *job_ = nullptr;
    unsigned parts_ = 0, next_ = 0, done_ = 0;
    std::vector<uint8_t> finished_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// A regular file, read with pread at any offset up to its size at open.
class FileSource final : public SizedSource {
public:
    FileSource(int fd, bool owned, std::string name, uint64_t size)
        : SizedSource(std::move(name), size), fd_(fd, owned) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override { return read_arriving(offset, dst, n, {}); }

    // Reads up to the size at open: bytes the file gained since are not
    // read, so the size and the progress stay consistent.
    size_t read_arriving(uint64_t offset, uint8_t *dst, size_t n, const std::function<void(size_t)> &ready) override {
        const size_t want = within(offset, n);
        constexpr size_t kPart = 1u << 20;
        if (want < 2 * kPart) {
            read_part(offset, dst, want);
            return want;
        }
        if (!parts_) parts_ = std::make_unique<PartReaders>(4);
        const unsigned count = unsigned((want + kPart - 1) / kPart);
        std::exception_ptr failure;
        std::mutex lock;
        parts_->run(
            count,
            [&](unsigned k) {
                const size_t at = size_t(k) * kPart, len = std::min(kPart, want - at);
                try {
                    read_part(offset + at, dst + at, len);
                } catch (...) {
                    std::lock_guard l(lock);
                    if (!failure) failure = std::current_exception();
                }
            },
            [&](unsigned k) {
                if (k + 1 == count || !ready) return;
                {
                    std::lock_guard l(lock);
                    if (failure) return;
                }
                ready(size_t(k + 1) * kPart);
            });
        if (failure) std::rethrow_exception(failure);
        return want;
    }

private:
    // Reads exactly n bytes at offset, all within the size at open.
    void read_part(uint64_t offset, uint8_t *dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_.get(), dst + got, n - got, off_t(offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw InputError("read error at byte offset " + std::to_string(offset + got) + ": " +
                                 errno_text(errno));
            }
            if (r == 0)
                throw InputError("the file shrank while it was read (" + std::to_string(size_) +
                                 " bytes at open, now ends at " + std::to_string(offset + got) + ")");
            got += size_t(r);
        }
    }
    Descriptor fd_;
    std::unique_ptr<PartReaders> parts_;
};

// A pipe, FIFO or device: read forward only; a later offset drops the bytes
// before it.
class StreamSource final : public ByteSource {
public:
    StreamSource(int fd, bool owned, std::string name) : fd_(fd, owned), name_(std::move(name)) {}
    const std::string &name() const override { return name_; }
    std::optional<uint64_t> size() const override { return std::nullopt; }
    bool seekable() const override { return false; }

    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        if (offset < position_)
            throw std::logic_error("read_at went back on " + name_ + ", which cannot seek");
        if (offset > position_) {
            std::vector<uint8_t> drop(size_t(std::min<uint64_t>(offset - position_, 1u << 20)));
            while (position_ < offset && !ended_) {
                const size_t step = size_t(std::min<uint64_t>(offset - position_, drop.size()));
                position_ += read_some(drop.data(), step);
            }
            if (position_ < offset) return 0;
        }
        const size_t got = read_some(dst, n);
        position_ += got;
        return got;
    }

private:
    // Reads until n bytes or the end of the stream.
    size_t read_some(uint8_t *dst, size_t n) {
        size_t got = 0;
        while (got < n && !ended_) {
            const ssize_t r = ::read(fd_.get(), dst + got, n - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw InputError("read error at byte offset " + std::to_string(position_ + got) + ": " +
                                 errno_text(errno));
            }
            if (r == 0) ended_ = true;
            got += size_t(r);
        }
        return got;
    }

    Descriptor fd_;
    std::string name_;
    uint64_t position_ = 0;  // bytes read so far
    bool ended_ = false;
};

class MemorySource final : public SizedSource {
public:
    MemorySource(const uint8_t *data, size_t size, std::string name)
        : SizedSource(std::move(name), size), data_(data) {}
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        const size_t got = within(offset, n);
        if (got) std::memcpy(dst, data_ + offset, got);
        return got;
    }

private:
    const uint8_t *data_;
};

// A source over an open descriptor by what it is.
std::unique_ptr<ByteSource> from_descriptor(int fd, bool owned, std::string name) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        if (owned) ::close(fd);
        throw InputError("cannot open: " + errno_text(e));
    }
    if (S_ISDIR(st.st_mode)) {
        if (owned) ::close(fd);
        throw InputError("cannot open: " + errno_text(EISDIR));
    }
    if (S_ISREG(st.st_mode))
        return std::make_unique<FileSource>(fd, owned, std::move(name), uint64_t(st.st_size));
    return std::make_unique<StreamSource>(fd, owned, std::move(name));
}

}  // namespace

std::unique_ptr<ByteSource> open_input(const std::string &path) {
    if (path == "-") return from_descriptor(STDIN_FILENO, false, "standard input");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError("cannot open: " + errno_text(errno));
    return from_descriptor(fd, true, path);
}

std::unique_ptr<ByteSource> memory_source(const uint8_t *data, size_t size, std::string name) {
    return std::make_unique<MemorySource>(data, size, std::move(name));
}

}  // namespace dvaudio
