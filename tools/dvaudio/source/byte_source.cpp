// The byte sources of the tool: a regular file read with pread or mapped
// (its size at open is kept, so a file that shrinks under the reader is an
// InputError), a pipe, FIFO or terminal read strictly forward, and bytes in
// memory.
#include "source/byte_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/cpus.h"
#include "core/errors.h"

namespace dvaudio {

namespace {


InputError shrank(uint64_t size, uint64_t now) {
    return InputError("the file shrank while it was read (" + std::to_string(size) + " bytes at open, now ends at " +
                      std::to_string(now) + ")");
}

// The mapped files of the process, for the SIGBUS handler: a page of a
// mapping that the file no longer holds faults when it is read. The handler
// puts zeros in its place, from that page to the mapping's end, and keeps
// the least file offset that was lost; the reader's checks find it there.
// Only atomics and system calls: it runs inside a signal handler, on
// whichever thread read the page.
struct MappedFile {
    std::atomic<uintptr_t> begin{0};  // 0: a free entry
    std::atomic<size_t> length{0};
    std::atomic<uint64_t> lost{UINT64_MAX};
};
constexpr size_t kMappedFiles = 64;
MappedFile mapped_files[kMappedFiles];
struct sigaction previous_bus_action;
uintptr_t page_bytes = 4096;

void on_bus_error(int sig, siginfo_t *info, void *context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappedFile &m : mapped_files) {
        const uintptr_t begin = m.begin.load(std::memory_order_acquire);
        const size_t length = m.length.load(std::memory_order_acquire);
        if (!begin || at < begin || at - begin >= length) continue;
        const uintptr_t page = at & ~(page_bytes - 1);
        if (::mmap(reinterpret_cast<void *>(page), begin + length - page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            break;
        uint64_t seen = m.lost.load();
        while (page - begin < seen && !m.lost.compare_exchange_weak(seen, page - begin)) {
        }
        return;
    }
    // Not a mapped input's fault: handled as it was before.
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        previous_bus_action.sa_sigaction(sig, info, context);
    } else if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(sig);
    } else {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &fallback, nullptr);  // the access faults again and ends the process
    }
}

// An entry for a new mapping, or nullptr when all are taken.
MappedFile *enter_mapping(uint8_t *begin, size_t length) {
    static const bool installed = [] {
        page_bytes = uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
    }();
    if (!installed) return nullptr;
    for (MappedFile &m : mapped_files) {
        uintptr_t free = 0;
        if (m.begin.load() != 0) continue;
        m.length.store(length);
        m.lost.store(UINT64_MAX);
        if (m.begin.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(begin))) return &m;
    }
    return nullptr;
}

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

// The page tables of a mapping filled ahead of its reader, and the pages it
// is done with let go, on a thread of its own: both cost the kernel about
// as much as judging the bytes costs the reader. Woken once a window.
// Memory stays flat when this thread falls behind: what was let go is not
// made ready again (a request replaces the one not yet begun, and is
// carried out in parts that start past what was let go), and the reader
// lets pages go itself while two requests to let go wait.
class PageKeeper {
public:
    explicit PageKeeper(uint8_t *mapping) : mapping_(mapping), thread_([this] { work(); }) {}
    ~PageKeeper() {
        {
            std::lock_guard l(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Makes [from, to) ready, page-aligned.
    void ready(uint64_t from, uint64_t to) {
        {
            std::lock_guard l(lock_);
            job_ = {from, to};
        }
        wake_.notify_one();
    }
    // Lets [from, to) go, page-aligned: here, or on the calling thread
    // while two such requests wait.
    void release(uint64_t from, uint64_t to) {
        uint64_t seen = passed_.load();
        while (seen < to && !passed_.compare_exchange_weak(seen, to)) {
        }
        {
            std::lock_guard l(lock_);
            if (releases_.size() < 2) {
                releases_.push_back({from, to});
                from = to;
            }
        }
        if (from < to)
            ::madvise(mapping_ + from, size_t(to - from), MADV_DONTNEED);
        else
            wake_.notify_one();
    }

private:
    void work() {
        constexpr uint64_t kPiece = 1u << 20;
        for (;;) {
            std::pair<uint64_t, uint64_t> job;
            {
                std::unique_lock l(lock_);
                wake_.wait(l, [&] { return stop_ || job_.second > job_.first || !releases_.empty(); });
                if (stop_) return;
                if (!releases_.empty()) {
                    job = releases_.front();
                    releases_.pop_front();
                    l.unlock();
                    ::madvise(mapping_ + job.first, size_t(job.second - job.first), MADV_DONTNEED);
                    continue;
                }
                job = job_;
                job_ = {};
            }
            // A file that shrank fails it: its reader faults where it
            // reads, and learns it there.
            for (uint64_t at = job.first; at < job.second; at += kPiece) {
                const uint64_t from = std::max(at, passed_.load()), to = std::min(job.second, at + kPiece);
                if (from < to) ::madvise(mapping_ + from, size_t(to - from), MADV_POPULATE_READ);
            }
        }
    }
    uint8_t *mapping_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::pair<uint64_t, uint64_t> job_{};
    std::deque<std::pair<uint64_t, uint64_t>> releases_;
    std::atomic<uint64_t> passed_{0};
    bool stop_ = false;
    std::thread thread_;
};

// A regular file, read with pread at any offset up to its size at open, or
// mapped.
class FileSource final : public SizedSource {
public:
    FileSource(int fd, bool owned, std::string name, uint64_t size)
        : SizedSource(std::move(name), size), fd_(fd, owned) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileSource() override {
        if (!mapping_) return;
        keeper_.reset();
        entry_->begin.store(0);
        ::munmap(mapping_, size_t(size_));
    }

    uint8_t *map(uint64_t from, uint64_t to) override {
        if (!mapping_ && !tried_) {
            tried_ = true;
            void *m = size_ && size_ <= SIZE_MAX
                          ? ::mmap(nullptr, size_t(size_), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_.get(), 0)
                          : MAP_FAILED;
            if (m == MAP_FAILED) return nullptr;
            entry_ = enter_mapping(static_cast<uint8_t *>(m), size_t(size_));
            if (!entry_) {
                ::munmap(m, size_t(size_));
                return nullptr;
            }
            mapping_ = static_cast<uint8_t *>(m);
            // Beside the reader, the decode threads and the writer.
            if (usable_cpus() >= 3) keeper_ = std::make_unique<PageKeeper>(mapping_);
        }
        if (!mapping_) return nullptr;
        // The page tables filled in one call, not page by page as the
        // bytes are read: with a keeper, for the next window too while this
        // one is judged; a file that shrank meanwhile fails it, and faults
        // later where it is read.
        const uint64_t start = std::max(from, ready_) & ~uint64_t(page_bytes - 1);
        const uint64_t end = keeper_ ? std::min(size_, to + (to - from)) : to;
        if (end > start) {
            if (keeper_)
                keeper_->ready(start, end);
            else
                ::madvise(mapping_ + start, size_t(end - start), MADV_POPULATE_READ);
            ready_ = end;
        }
        return mapping_ + from;
    }

    void check_mapped(uint64_t from, uint64_t to) const override {
        if (!mapping_) return;
        struct stat st;
        const uint64_t now = ::fstat(fd_.get(), &st) == 0 ? uint64_t(st.st_size) : size_;
        if (now < std::min(to, size_)) throw shrank(size_, std::max(now, from));
        // A byte read while the file did not hold it: the file may have
        // grown again since.
        const uint64_t lost = entry_->lost.load();
        if (lost < to) throw shrank(size_, std::max(std::min(now, lost), from));
    }

    void unmap(uint64_t from, uint64_t to) override {
        if (!mapping_) return;
        const uint64_t page = page_bytes, a = (from + page - 1) / page * page, b = std::min(to, size_) / page * page;
        if (b <= a) return;
        if (keeper_)
            keeper_->release(a, b);
        else
            ::madvise(mapping_ + a, size_t(b - a), MADV_DONTNEED);
    }

    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override { return read_arriving(offset, dst, n, {}); }
    bool reads_in_parallel() const override { return true; }

    // Reads up to the size at open: bytes the file gained since are not
    // read, so the size and the progress stay consistent.
    size_t read_arriving(uint64_t offset, uint8_t *dst, size_t n, const std::function<void(size_t)> &ready) override {
        const size_t want = within(offset, n);
        constexpr size_t kPart = 1u << 20;
        if (!parts_ && want >= 2 * kPart && usable_cpus() > 1)
            parts_ = std::make_unique<PartReaders>(std::min(4u, usable_cpus()));
        if (want < 2 * kPart || !parts_) {
            read_part(offset, dst, want);
            return want;
        }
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
            if (r == 0) {
                // Its size now: the offset read here may lie well past it.
                struct stat st;
                throw shrank(size_, ::fstat(fd_.get(), &st) == 0 ? uint64_t(st.st_size) : offset + got);
            }
            got += size_t(r);
        }
    }
    Descriptor fd_;
    std::unique_ptr<PartReaders> parts_;
    uint8_t *mapping_ = nullptr;  // the whole file at its size at open
    MappedFile *entry_ = nullptr;
    std::unique_ptr<PageKeeper> keeper_;
    bool tried_ = false;  // map() has tried to map the file
    uint64_t ready_ = 0;  // the pages before are made ready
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
