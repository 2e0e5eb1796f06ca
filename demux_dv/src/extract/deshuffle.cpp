#include "extract/deshuffle.h"

#include "dif/bits.h"
#include "extract/expand12.h"

namespace {

// Walks the samples n < count of a half as groups of 9S: calls
// place(n, offset of the sample's block in the flat payload, j).
template <class Place>
void dv_eachsample(const uint16_t *rows, uint32_t group, uint32_t count, Place place) {
    for (uint32_t j = 0, n = 0; n < count; ++j)
        for (uint32_t r = 0; r < group && n < count; ++r, ++n) place(n, rows[r], j);
}

void dv_deshuffle16(const uint16_t *rows, uint32_t group, uint32_t half, uint32_t count,
                    const uint8_t *flat, uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    dv_eachsample(rows, group, count, [&](uint32_t n, uint32_t row, uint32_t j) {
        // Samples are stored most significant byte first.
        const uint8_t *first = flat + row + 2 * j;
        const uint8_t *second = first + half;
        planes[0][1][n] = first[0];
        planes[0][0][n] = first[1];
        planes[2][1][n] = second[0];
        planes[2][0][n] = second[1];
    });
}

void dv_place12(const uint8_t *group, uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t sub,
                uint32_t n) {
    const uint8_t b0 = group[0], b1 = group[1], b2 = group[2];
    planes[sub][1][n] = dv_highbyte12(b0);
    planes[sub][0][n] = dv_lowbytefirst12(b0, b2);
    planes[sub + 1][1][n] = dv_highbyte12(b1);
    planes[sub + 1][0][n] = dv_lowbytesecond12(b1, b2);
}

void dv_deshuffle12(const uint16_t *rows, uint32_t group, uint32_t half, uint32_t count,
                    const uint8_t *flat, uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    dv_eachsample(rows, group, count, [&](uint32_t n, uint32_t row, uint32_t j) {
        dv_place12(flat + row + 3 * j, planes, 0, n);
        dv_place12(flat + row + 3 * j + half, planes, 2, n);
    });
    dv_expand12(planes, count);
}

}  // namespace

void dv_deshuffle(uint8_t dsf, int32_t rate, uint8_t bits,
                  const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                  uint8_t (*planes)[2][DV_PLANESAMPLES]) {
    uint32_t count = dv_samplecapacity(dsf, rate);
    if (count == 0) return;
    const uint16_t *rows = dsf ? dv_rows625.data() : dv_rows525.data();
    const uint32_t group = 9 * dv_halfsequences(dsf);
    const uint8_t *flat = &payload[0][0][0];
    if (bits == 12) {
        // Groups past the data areas' capacity do not exist (12-bit audio
        // above 32 kHz); the driver refuses such frames before this point.
        if (count > dv_groupcapacity(dsf)) count = dv_groupcapacity(dsf);
        dv_deshuffle12(rows, group, dv_halfbytes(dsf), count, flat, planes);
    } else {
        dv_deshuffle16(rows, group, dv_halfbytes(dsf), count, flat, planes);
    }
}
