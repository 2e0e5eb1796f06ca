// Probe, then extract as a host does: first with the probe's record, then
// with the record edited by the input's last eight bytes (size, selectall,
// selected, stride).
#include <algorithm>

#include "fuzz_common.h"
#include "reference.h"

using namespace dvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const uint8_t *tail = data + size - 8;
    const Exact frame(data, size - 8);
    dv_audioinfo info{};
    info.size = sizeof info;
    if (dv_getaudioinfo(frame.p, uint32_t(frame.n), &info) != DV_OK || info.channelcount == 0) return 0;
    int32_t most = 0;
    for (int32_t s : info.samplesperframe[0][0]) most = std::max(most, s);
    for (int c = 0; c < 4; ++c)
        for (int h = 0; h < 2; ++h)
            for (int m = 0; m < 2; ++m) most = std::max(most, info.samplesperframe[c][h][m]);

    {  // The probe's own record: exactly (count - 1) x stride + 2 x channels bytes.
        dv_audioinfo rec = info;
        const size_t bytes = size_t(most - 1) * size_t(rec.stride) + 2 * size_t(rec.channelcount);
        Exact out(bytes, 0x3C);
        uint32_t count = 7;
        const int32_t rc = dv_demuxaudio(frame.p, uint32_t(frame.n), out.p, &count, &rec);
        check_output(out.p, out.n, 0x3C, rc, count, rec.stride, unsigned(rec.channelcount));
        const bool onechannel = frame.n == 120000 || frame.n == 144000;
        if (rc == DV_OK && onechannel && info.present[0][0][0])
            check(count == uint32_t(info.samplesperframe[0][0][0]), "out_count differs from the probe");
    }

    // An edited record, in an exactly sized allocation.
    const uint32_t declared = 240 + uint32_t(tail[0] | tail[1] << 8) % 100;
    Exact record(declared, 0xA5);
    std::memcpy(record.p, &info, std::min<size_t>(declared, sizeof info));
    std::memcpy(record.p, &declared, 4);
    if (declared >= 252) {
        const int32_t selectall = tail[2] & 1;
        std::memcpy(record.p + 172, &selectall, 4);
        const uint32_t mask = uint32_t(tail[3] | tail[4] << 8);
        for (uint32_t i = 0; i < 16; ++i) {
            const int32_t v = (mask >> i & 1) ? ((tail[7] >> (i % 8)) & 1 ? 2 : 1) : 0;
            if (tail[6] & 1) std::memcpy(record.p + 108 + 4 * i, &v, 4);
        }
        const int32_t stride = int32_t(tail[5] % 22) - 2;
        std::memcpy(record.p + 248, &stride, 4);
        if (tail[6] & 2) {
            const int32_t sfs = int32_t(tail[7] % 20) - 2;
            std::memcpy(record.p + 20, &sfs, 4);
        }
    }
    Exact rec2(record.n, 0);
    std::memcpy(rec2.p, record.p, record.n);
    Exact out(size_t(1936) * 16 + 64, 0x3C), out2(out.n, 0x3C);
    uint32_t count = 7, count2 = 7;
    const int32_t rc = dv_demuxaudio(frame.p, uint32_t(frame.n), out.p, &count, reinterpret_cast<dv_audioinfo *>(record.p));
    const int32_t rc2 = dvtest::reference_demuxaudio(frame.p, uint32_t(frame.n), out2.p, &count2,
                                                     reinterpret_cast<dv_audioinfo *>(rec2.p));
    check(rc == rc2 && count == count2 && std::memcmp(out.p, out2.p, out.n) == 0,
          "extraction differs from the planes path");
    if (declared < 252) {
        check(rc == DV_ERR_INFOSIZE && count == 7, "short record accepted");
        return 0;
    }
    for (size_t i = 316; i < record.n; ++i) check(record.p[i] == 0xA5, "record written beyond 316");
    check_output(out.p, out.n, 0x3C, rc, count, field(record.p, 248), selected_count(record.p));
    return 0;
}
