/*
 * Answers a host's extension queries: the exported getter hands out dv_apiextquery, which writes
 * its answer through an untyped pointer and returns 0, or 1 on failure.
 */
#include "interface/apiext.h"

#include <cstring>

#include "zr_demux_dv.h"

namespace {

constexpr char dv_version[] = "8.5.0.40805";
constexpr char dv_platform[] = "ZRPLATFORM_X64";
// dv_apiextquery takes no capacity, so a string of another length, which could overrun a host's
// buffer, stops the build.
static_assert(sizeof dv_version == 12 && sizeof dv_platform == 15);

enum : int32_t { DV_QUERY_ONE = 3, DV_QUERY_VERSION = 4, DV_QUERY_PLATFORM = 5 };

}  // namespace

int32_t dv_platformstring(char *dest, uint32_t capacity) {
    if (capacity < sizeof dv_platform) return 1;
    std::memcpy(dest, dv_platform, sizeof dv_platform);
    return 0;
}

int32_t dv_apiextquery(int32_t query, void *out) {
    if (out == nullptr) return 1;
    switch (query) {
    case DV_QUERY_ONE: {
        const int32_t one = 1;
        // memcpy because out may have any alignment.
        std::memcpy(out, &one, sizeof one);
        return 0;
    }
    case DV_QUERY_VERSION:
        // Copies 11 characters without the terminating zero; a host wanting a C string supplies 12
        // zeroed bytes.
        std::memcpy(out, dv_version, sizeof dv_version - 1);
        return 0;
    case DV_QUERY_PLATFORM: {
        char scratch[64] = {};
        if (dv_platformstring(scratch, sizeof scratch) != 0) return 1;
        const size_t length = std::strlen(scratch);
        if (length == 0) return 1;
        // 14 characters, again without the zero that scratch holds.
        std::memcpy(out, scratch, length);
        return 0;
    }
    default:
        return 1;
    }
}

// Null for any id but 1, so hosts test the result before calling it.
extern "C" DV_API dv_apiext_fn dv_demuxGetAPIExt(int32_t id) {
    return id == 1 ? &dv_apiextquery : nullptr;
}
