#include "extract/deshuffle.h"

#include "dif/bits.h"
#include "extract/expand12.h"

namespace {

void dv_deshuffle16(const dv_position *table, uint32_t S, uint32_t count,
                    const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                    uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    for (uint32_t n = 0; n < count; ++n) {
        const dv_position p = table[n];
        const uint32_t o = p.offset16 - DV_DATAOFFSET;
        // Samples are stored most significant byte first.
        const uint8_t *first = payload[p.sequence][p.block] + o;
        const uint8_t *second = payload[p.sequence + S][p.block] + o;
        planes[0][1][n] = first[0];
        planes[0][0][n] = first[1];
        planes[2][1][n] = second[0];
        planes[2][0][n] = second[1];
    }
}

void dv_place12(const uint8_t *group, uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t sub,
                uint32_t n) {
    const uint8_t b0 = group[0], b1 = group[1], b2 = group[2];
    planes[sub][1][n] = dv_highbyte12(b0);
    planes[sub][0][n] = dv_lowbytefirst12(b0, b2);
    planes[sub + 1][1][n] = dv_highbyte12(b1);
    planes[sub + 1][0][n] = dv_lowbytesecond12(b1, b2);
}

void dv_deshuffle12(const dv_position *table, uint32_t S, uint32_t count,
                    const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                    uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    for (uint32_t n = 0; n < count; ++n) {
        const dv_position p = table[n];
        const uint32_t o = p.offset12 - DV_DATAOFFSET;
        dv_place12(payload[p.sequence][p.block] + o, planes, 0, n);
        dv_place12(payload[p.sequence + S][p.block] + o, planes, 2, n);
    }
    dv_expand12(planes, count);
}

}  // namespace

void dv_deshuffle(uint8_t dsf, int32_t rate, uint8_t bits,
                  const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                  uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    uint32_t count = dv_samplecapacity(dsf, rate);
    if (count == 0) return;
    const uint32_t S = dv_halfsequences(dsf);
    const dv_position *table = dsf ? dv_positions625.data() : dv_positions525.data();
    if (bits == 12) {
        // Groups past the data areas' capacity do not exist (12-bit audio
        // above 32 kHz); the driver refuses such frames before this point.
        if (count > dv_groupcapacity(dsf)) count = dv_groupcapacity(dsf);
        dv_deshuffle12(table, S, count, payload, planes);
    } else {
        dv_deshuffle16(table, S, count, payload, planes);
    }
}
