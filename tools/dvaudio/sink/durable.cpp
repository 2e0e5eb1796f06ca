/*
 * Sends bytes to descriptors through the POSIX calls and turns a failure into an exception with
 * the output's name and the system's error text. write_all() throws at once, while FileStream's
 * buffer keeps the first error number until close() throws it. A FileStream is complete only after
 * close(), which drains the buffer, takes the descriptor out of it, then syncs and closes.
 */
#include "sink/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace dvaudio {

void write_all(int fd, const void *data, size_t bytes, const std::string &name, off_t offset) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (bytes > 0) {
        const ssize_t w = offset < 0 ? ::write(fd, p, bytes) : ::pwrite(fd, p, bytes, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OutputError(name + ": " + errno_text(errno));
        }
        if (w == 0) throw OutputError(name + ": " + errno_text(ENOSPC));
        p += w, bytes -= size_t(w);
        // pwrite leaves the descriptor's position alone, so the offset moves by hand: of 10 bytes
        // at 100, a write of 4 leaves 6 for 104.
        if (offset >= 0) offset += w;
    }
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int open_to_read(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError(path + ": " + errno_text(errno));
    return fd;
}

void sync_all(int fd, const std::string &name) {
    // A descriptor that cannot be synced, such as a pipe, gives EINVAL; that is not a failed
    // write.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw OutputError(name + ": " + errno_text(errno));
}

class FileStream::Buffer final : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), bytes_(1 << 16) { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
    // Does not drain: bytes still buffered here are dropped.
    ~Buffer() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // The first error number, 0 for none.
    int error() const { return error_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        // drain() has just emptied the buffer, so c has room.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char *p = pbase();
        size_t n = size_t(pptr() - pbase());
        // Once error_ is set nothing more is written, so the first error stays.
        while (n > 0 && error_ == 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error_ = w < 0 ? errno : ENOSPC;
            else p += w, n -= size_t(w);
        }
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        return error_ == 0;
    }
    int fd_;
    int error_ = 0;
    std::vector<char> bytes_;
};

FileStream::FileStream(const std::string &path, std::string name) : stream_(nullptr), name_(std::move(name)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw OutputError(name_ + ": " + errno_text(errno));
    buffer_ = std::make_unique<Buffer>(fd);
    // This also clears the bad state that the null buffer gave stream_.
    stream_.rdbuf(buffer_.get());
}

FileStream::~FileStream() = default;

void FileStream::close() {
    stream_.flush();
    if (buffer_->error()) throw OutputError(name_ + ": " + errno_text(buffer_->error()));
    // The buffer gives up fd here, so its destructor cannot close it a second time.
    const int fd = buffer_->release();
    try {
        sync_all(fd, name_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw OutputError(name_ + ": " + errno_text(errno));
}

}  // namespace dvaudio
