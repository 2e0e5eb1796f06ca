// The probe on arbitrary bytes: input = frame bytes, then two bytes giving
// the record's declared size (0..511).
#include "fuzz_common.h"

using namespace dvfuzz;

#ifdef DV_LIBFUZZER
#include "mutate.h"
// The frame starts at byte 0 and the two size bytes trail it, so pack mutations leave them alone.
DV_FUZZ_MUTATOR(0, 2)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t declared = uint32_t(data[size - 2] | data[size - 1] << 8) % 512;
    const Exact frame(data, size - 2);
    // The size field alone takes four bytes, so a smaller declared size still gets four; 0xA5
    // marks bytes the probe must leave alone.
    Exact record(declared < 4 ? 4 : declared, 0xA5);
    std::memcpy(record.p, &declared, 4);
    const int32_t rc = dv_getaudioinfo(frame.p, uint32_t(frame.n), reinterpret_cast<dv_audioinfo *>(record.p));
    check(rc == DV_OK || rc == DV_ERR_BLOCKS || rc == DV_ERR_SIZE || rc == DV_ERR_FORMAT, "probe result");
    check(field(record.p, 0) == int32_t(declared), "size changed");
    for (size_t i = 316; i < record.n; ++i) check(record.p[i] == 0xA5, "wrote at byte 316 or beyond");
    for (size_t i = 4; i < record.n && i < 316; ++i) {
        // The left side is the end of the four-byte field holding byte i. With 10 declared, bytes
        // 8 and 9 belong to a field ending at 12, so they too must keep 0xA5: a field is written
        // whole or not at all.
        if (i + 4 - i % 4 > declared) check(record.p[i] == 0xA5, "wrote beyond the declared size");
    }
    auto covered = [&](uint32_t off) { return off + 4 <= declared && off + 4 <= 316; };
    const bool cleared = rc != DV_OK || (covered(4) && field(record.p, 4) == 0);
    if (cleared) {
        for (uint32_t off = 4; covered(off); off += 4) check(field(record.p, off) == 0, "failed probe left a field set");
        return 0;
    }
    // From here the record reaches at least byte 256, so the fixed offsets below need no bounds
    // test; only the last loop can still run past the declared size.
    if (!covered(248 + 4)) return 0;
    const uint8_t *r = record.p;
    check(field(r, 4) == 4, "tag");
    int32_t present = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const int32_t p = field(r, 44 + 4 * i);
        check(p == 0 || p == 1, "present not a flag");
        // A fresh probe selects exactly the sub-channels it found.
        check(field(r, 108 + 4 * i) == p, "selected differs from present");
        present += p;
    }
    check(field(r, 8) == present && present <= 8, "channelcount");
    // Two bytes for each sub-channel present: four of them give 8.
    check(field(r, 20) == 2 * present && field(r, 248) == 2 * present, "sampleframesize or stride");
    check(field(r, 172) == 1, "selectall");
    const int32_t rate = field(r, 12), bits = field(r, 16);
    check(rate == 48000 || rate == 44100 || rate == 32000, "samplerate");
    check(bits == 16 || bits == 12 || bits == 20, "bitspersample");
    for (uint32_t off = 28; off < 44; off += 4) check(field(r, off) == 0, "reserved1");
    for (uint32_t off = 176; off < 244; off += 4) check(field(r, off) == 0, "reserved2");
    for (uint32_t i = 0; i < 16 && covered(252 + 4 * i); ++i) {
        const int32_t s = field(r, 252 + 4 * i);
        check(field(r, 44 + 4 * i) ? s >= 1053 && s <= 1936 : s == 0, "samplesperframe");
    }
    return 0;
}
