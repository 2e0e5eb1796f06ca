// Writing output bytes with the system's own words for what went wrong
// ("No space left on device", "File too large", errno_text), for every
// stage that writes a file: the audio files, the reports.
#ifndef DVAUDIO_SINK_DURABLE_H
#define DVAUDIO_SINK_DURABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace dvaudio {

// Writes all `bytes` at the descriptor's position (or at `offset` when it
// is not negative), retrying interrupted and short writes. Throws
// OutputError "NAME: <the system's text>".
void write_all(int fd, const void *data, size_t bytes, const std::string &name, off_t offset = -1);

// A descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens path for reading; throws InputError "PATH: <the system's text>".
int open_to_read(const std::string &path);

// Makes what was written to fd durable; throws OutputError as write_all.
void sync_all(int fd, const std::string &name);

// An output stream over a file opened by path (a report's temporary file
// from OutputSet::open_text): unlike std::ofstream it keeps the error
// number of a failed write, and close() throws OutputError with its text.
//
//     FileStream csv(temp, "x.report.csv");
//     csv.stream() << ...;
//     csv.close();  // "x.report.csv: No space left on device"
class FileStream {
public:
    // Opens (truncating) path for writing; throws OutputError.
    FileStream(const std::string &path, std::string name);
    ~FileStream();
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;
    std::ostream &stream() { return stream_; }
    // Flushes, syncs and closes; throws OutputError with the first error.
    void close();

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    std::string name_;
};

}  // namespace dvaudio

#endif
