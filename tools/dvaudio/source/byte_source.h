// Access to the bytes of an input (a file, or standard input): read into
// the caller's memory, or for a regular file also in place, mapped. A file
// that shrinks while it is read ends the run with an InputError, never with
// a fault.
#ifndef DVAUDIO_SOURCE_BYTE_SOURCE_H
#define DVAUDIO_SOURCE_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dvaudio {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The name used in messages (the path, or "standard input").
    virtual const std::string &name() const = 0;
    // Total bytes when known (regular files), else nullopt (pipes).
    virtual std::optional<uint64_t> size() const = 0;
    // True when read_at may go backwards (regular files).
    virtual bool seekable() const = 0;
    // Reads up to n bytes at `offset` into dst and returns how many were
    // read: fewer than n only at the end of the data. A source that is not
    // seekable takes only offsets at or after the end of its previous read
    // (the bytes between are read and dropped). Throws InputError on a read
    // error, and when a file ends before the size it had when opened
    // ("the file shrank while it was read").
    virtual size_t read_at(uint64_t offset, uint8_t *dst, size_t n) = 0;
    // True when read_at of less than a mebibyte may be called from several
    // threads at once (a regular file).
    virtual bool reads_in_parallel() const { return false; }
    // read_at that lets the caller work on the first bytes while later ones
    // are still read: ready(k) is called on the calling thread, with k
    // rising, each time the first k bytes of dst are in place (never with
    // all of them: the return tells that). A source may call it never.
    virtual size_t read_arriving(uint64_t offset, uint8_t *dst, size_t n, const std::function<void(size_t)> &ready) {
        (void)ready;
        return read_at(offset, dst, n);
    }

    // The bytes [from, to) of a regular file in place, from a private
    // mapping of the size at open (writes to them stay in this process), or
    // nullptr where the source has none (pipes, devices, bytes in memory, an
    // empty file); to is at most the size. Their pages are made ready at
    // once. A byte read there after the file lost it reads as zero, on any
    // thread, and check_mapped tells that it happened: the bytes are good
    // only once check_mapped has passed after their last read.
    virtual uint8_t *map(uint64_t from, uint64_t to) {
        (void)from;
        (void)to;
        return nullptr;
    }
    // Throws the InputError of a file that shrank while it was read ("...
    // now ends at" its size now, or `from` when it ends before) when the
    // file now ends before `to`, or when a byte of the mapping before `to`
    // was read after the file lost it. Safe on any thread.
    virtual void check_mapped(uint64_t from, uint64_t to) const {
        (void)from;
        (void)to;
    }
    // Lets the memory of the mapped pages wholly inside [from, to) go; their
    // bytes are read from the file again if they are read again.
    virtual void unmap(uint64_t from, uint64_t to) {
        (void)from;
        (void)to;
    }
};

// Opens a path; "-" is standard input. Throws InputError.
std::unique_ptr<ByteSource> open_input(const std::string &path);

// A source over bytes in memory (tests, fuzzing).
std::unique_ptr<ByteSource> memory_source(const uint8_t *data, size_t size,
                                          std::string name = "memory");

}  // namespace dvaudio

#endif
