// Shared by the fuzz targets: exactly sized copies, so that a read or write
// one byte outside is caught, output buffers that end at a page nothing may
// touch, and checks of what the contract lets change.
#ifndef DV_FUZZ_COMMON_H
#define DV_FUZZ_COMMON_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zr_demux_dv.h"

namespace dvfuzz {

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

// A heap copy of exactly n bytes (n may be 0).
struct Exact {
    Exact(const uint8_t *src, size_t n) : n(n), p(static_cast<uint8_t *>(std::malloc(n ? n : 1))) {
        if (n) std::memcpy(p, src, n);
    }
    explicit Exact(size_t n, uint8_t fill) : n(n), p(static_cast<uint8_t *>(std::malloc(n ? n : 1))) {
        std::memset(p, fill, n);
    }
    ~Exact() { std::free(p); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    size_t n;
    uint8_t *p;
};

// An output buffer of exactly n bytes (n up to DV_OUTBUFFER_BYTES(16)) whose
// last byte is followed by a page mapped without access, so that a write
// past its end faults in every build, with or without a sanitizer. The rest
// of its first page holds the fill as well and is checked with the buffer.
// One mapping serves every buffer; one buffer is in use at a time.
class Guarded {
public:
    Guarded(size_t n, uint8_t fill) : n(n), fill_(fill) {
        check(n <= region().capacity, "guarded buffer too large");
        p = region().end - n;
        std::memset(region().start, fill, size_t(region().end - region().start));
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    // The bytes in front of the buffer are as filled.
    bool before_untouched() const {
        return std::all_of(region().start, p, [&](uint8_t b) { return b == fill_; });
    }
    size_t n;
    uint8_t *p;

private:
    struct Region {
        uint8_t *start, *end;
        size_t capacity;
    };
    static const Region &region() {
        static const Region r = [] {
            const size_t page = size_t(::sysconf(_SC_PAGESIZE));
            const size_t room = (size_t(DV_OUTBUFFER_BYTES(16)) + page - 1) / page * page;
            void *m = ::mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) fail("mmap");
            uint8_t *base = static_cast<uint8_t *>(m);
            if (::mprotect(base + room, page, PROT_NONE) != 0) fail("mprotect");
            return Region{base, base + room, room};
        }();
        return r;
    }
    uint8_t fill_;
};

inline int32_t field(const uint8_t *record, uint32_t offset) {
    int32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}

// Selected entries equal to 1 in a record that reaches through stride.
inline unsigned selected_count(const uint8_t *record) {
    unsigned n = 0;
    for (uint32_t i = 0; i < 16; ++i) n += field(record, 108 + 4 * i) == 1;
    return n;
}

// Checks the output buffer after an extraction: only the selected slots of
// the out_count sample frames may differ from `fill`.
inline void check_output(const uint8_t *out, size_t bytes, uint8_t fill, int32_t rc, uint32_t count,
                         int32_t stride, unsigned nsel) {
    if (rc != DV_OK) {
        check(count == 0, "out_count not 0 after a failure");
        for (size_t i = 0; i < bytes; ++i) check(out[i] == fill, "output written on failure");
        return;
    }
    check(count <= 1936, "more sample frames than a frame holds");
    check(count == 0 || (stride >= 2 && stride <= 16 && size_t(stride) >= 2 * nsel),
          "stride accepted that cannot hold the selection");
    for (size_t i = 0; i < bytes; ++i) {
        const size_t frame = i / size_t(stride > 0 ? stride : 1), slot = i % size_t(stride > 0 ? stride : 1);
        if (frame < count && slot < 2 * nsel) continue;
        check(out[i] == fill, "output written outside the selected slots");
    }
}

inline void set_field(uint8_t *record, uint32_t offset, int32_t v) { std::memcpy(record + offset, &v, 4); }

// The largest samplesperframe entry of a probed record.
inline int32_t most_samples(const dv_audioinfo &info) {
    int32_t most = 0;
    for (const auto &channel : info.samplesperframe)
        for (const auto &half : channel)
            for (int32_t s : half) most = std::max(most, s);
    return most;
}

// An edit that a host may make to a probed record, derived from two input
// bytes: with `how` bit 0 set selectall stays, else it is cleared and the
// present sub-channels named by `mask` (the first present one when none
// is) are selected; the stride is raised by `how` >> 1 bytes above the
// least that extraction takes, up to 16.
inline void host_edit(dv_audioinfo &info, uint8_t how, uint16_t mask) {
    int32_t *present = &info.present[0][0][0], *selected = &info.selected[0][0][0];
    int32_t least = info.sampleframesize;
    if (!(how & 1)) {
        info.selectall = 0;
        unsigned n = 0;
        for (int i = 0; i < 16; ++i) n += (selected[i] = present[i] && (mask >> i & 1)) != 0;
        for (int i = 0; i < 16 && n == 0; ++i) n += (selected[i] = present[i]) != 0;
        least = int32_t(2 * n);
    }
    if (least >= 2 && least <= 16) info.stride = least + int32_t(how >> 1) % (17 - least);
}

// Two-byte sample k of sample frame i.
inline uint16_t sample_at(const uint8_t *out, int32_t stride, uint32_t i, unsigned k) {
    const uint8_t *at = out + size_t(i) * size_t(stride) + 2 * k;
    return uint16_t(at[0] | at[1] << 8);
}

}  // namespace dvfuzz

#endif
