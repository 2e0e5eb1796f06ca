/*
 * Sorts one DIF channel's payload bytes into four sample planes, low byte in [0] and high byte in
 * [1]. The rate and quantisation give a position count, which is capped before the 16-bit or
 * 12-bit path runs. Both paths take the first half's and second half's samples in one pass,
 * because the same offset plus dv_halfbytes reaches the second half.
 */
#include "extract/deshuffle.h"

#include "extract/expand12.h"

namespace {

void dv_deshuffle16(uint8_t dsf, uint32_t count, const uint8_t *flat,
                    uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    const uint32_t half = dv_halfbytes(dsf);
    uint32_t n = 0;
    dv_eachposition(dsf, 2, count, [&](uint32_t offset) {
        // Samples are stored most significant byte first.
        const uint8_t *first = flat + offset;
        const uint8_t *second = first + half;
        // A 16-bit half carries one sub-channel, so only planes 0 and 2 are written; 1 and 3 keep
        // their contents.
        planes[0][1][n] = first[0];
        planes[0][0][n] = first[1];
        planes[2][1][n] = second[0];
        planes[2][0][n] = second[1];
        ++n;
    });
}

void dv_place12(const uint8_t *group, uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t sub,
                uint32_t n) {
    // The group 80 12 3F gives code 0x803, placed as 0xF803 because bit 11 is set, and code 0x12F,
    // placed as 0x012F.
    const uint16_t a = dv_placecode12(dv_firstcode12(group[0], group[2]));
    const uint16_t b = dv_placecode12(dv_secondcode12(group[1], group[2]));
    planes[sub][1][n] = static_cast<uint8_t>(a >> 8);
    planes[sub][0][n] = static_cast<uint8_t>(a & 0xFF);
    planes[sub + 1][1][n] = static_cast<uint8_t>(b >> 8);
    planes[sub + 1][0][n] = static_cast<uint8_t>(b & 0xFF);
}

void dv_deshuffle12(uint8_t dsf, uint32_t count, const uint8_t *flat,
                    uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    const uint32_t half = dv_halfbytes(dsf);
    uint32_t n = 0;
    dv_eachposition(dsf, 3, count, [&](uint32_t offset) {
        dv_place12(flat + offset, planes, 0, n);
        dv_place12(flat + offset + half, planes, 2, n);
        ++n;
    });
    // Expands just the count samples placed above: later positions may hold samples already
    // expanded by an earlier reading, and a second expansion would change them.
    dv_expand12(planes, count);
}

}  // namespace

void dv_deshuffle(uint8_t dsf, int32_t rate, uint8_t bits,
                  const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                  uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    // Groups past the data areas' capacity do not exist (12-bit audio above
    // 32 kHz); the driver refuses such frames before this point.
    dv_deshufflepositions(dsf, dv_filledpositions(dsf, rate, bits), bits, payload, planes);
}

void dv_deshufflepositions(uint8_t dsf, uint32_t positions, uint8_t bits,
                           const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                           uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    const uint32_t most = dv_heldpositions(dsf, bits == 12 ? 12 : 16);
    const uint32_t count = positions < most ? positions : most;
    if (count == 0) return;
    if (bits == 12)
        dv_deshuffle12(dsf, count, reinterpret_cast<const uint8_t *>(payload), planes);
    else
        dv_deshuffle16(dsf, count, reinterpret_cast<const uint8_t *>(payload), planes);
}
