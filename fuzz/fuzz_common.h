// Shared by the fuzz targets: exactly sized copies, so that a read or write
// one byte outside is caught, and checks of what the contract lets change.
#ifndef DV_FUZZ_COMMON_H
#define DV_FUZZ_COMMON_H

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

}  // namespace dvfuzz

#endif
