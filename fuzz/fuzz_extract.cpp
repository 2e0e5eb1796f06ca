// Extraction with an arbitrary record and no probe: the input's first 316
// bytes are the record (its size field as given, the allocation no larger
// than it says), the rest the frame. Whatever the record says, a buffer of
// DV_OUTBUFFER_BYTES(stride) holds the output (none at all when the stride
// is one extraction refuses); it ends at a page nothing may touch.
#include <algorithm>

#include "fuzz_common.h"
#include "reference.h"

using namespace dvfuzz;

#ifdef DV_LIBFUZZER
#include "mutate.h"
DV_FUZZ_MUTATOR(316, 0)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 316) return 0;
    uint32_t declared;
    std::memcpy(&declared, data, 4);
    const size_t alloc = std::max<size_t>(4, std::min<size_t>(declared, 400));
    Exact record(alloc, 0xA5);
    std::memcpy(record.p, data, std::min<size_t>(alloc, 316));
    const Exact frame(data + 316, size - 316);
    int32_t stride = 0;
    if (alloc >= 252) stride = field(record.p, 248);
    Guarded out(stride >= 2 && stride <= 16 ? DV_OUTBUFFER_BYTES(stride) : 0, 0x3C);
    uint32_t count = 7;
    const int32_t rc = dv_demuxaudio(frame.p, uint32_t(frame.n), out.p, &count, reinterpret_cast<dv_audioinfo *>(record.p));
    check(out.before_untouched(), "output written in front of the buffer");
    {  // The same through the plain planes path.
        Exact rec2(alloc, 0xA5);
        std::memcpy(rec2.p, data, std::min<size_t>(alloc, 316));
        Exact out2(size_t(DV_OUTBUFFER_BYTES(16)) + 64, 0x3C);
        uint32_t count2 = 7;
        const int32_t rc2 = dvtest::reference_demuxaudio(frame.p, uint32_t(frame.n), out2.p, &count2,
                                                         reinterpret_cast<dv_audioinfo *>(rec2.p));
        check(rc == rc2 && count == count2, "result differs from the planes path");
        check(std::memcmp(out.p, out2.p, out.n) == 0, "output differs from the planes path");
        check(std::all_of(out2.p + out.n, out2.p + out2.n, [](uint8_t b) { return b == 0x3C; }),
              "the planes path wrote past DV_OUTBUFFER_BYTES(stride)");
        check(std::memcmp(record.p, rec2.p, alloc) == 0, "record differs from the planes path");
    }
    check(std::memcmp(record.p, data, 4) == 0, "size changed");
    for (size_t i = 316; i < record.n; ++i) check(record.p[i] == 0xA5, "record written beyond 316");
    if (declared < 252) {
        check(rc == DV_ERR_INFOSIZE && count == 7, "short record accepted");
        return 0;
    }
    // Only selected may change, and only to present with selectall set.
    for (size_t i = 0; i < 316 && i < record.n; ++i)
        if (i < 108 || i >= 172) check(record.p[i] == data[i], "record field other than selected changed");
    check_output(out.p, out.n, 0x3C, rc, count, field(record.p, 248), selected_count(record.p));
    return 0;
}
