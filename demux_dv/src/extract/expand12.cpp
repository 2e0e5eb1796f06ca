/*
 * Turns placed 12-bit codes into linear samples in place, once per placed sample: 600 becomes 688,
 * which a second run would turn into 864.
 */
#include "extract/expand12.h"

void dv_expand12(uint8_t (*planes)[2][DV_PLANESAMPLES], uint32_t count) {
    if (count > DV_PLANESAMPLES) count = DV_PLANESAMPLES;
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t s = 0; s < 4; ++s) {
            const uint16_t word = static_cast<uint16_t>(planes[s][1][i] << 8 | planes[s][0][i]);
            const uint16_t linear = dv_expandsample12(word);
            planes[s][0][i] = static_cast<uint8_t>(linear & 0xFF);
            planes[s][1][i] = static_cast<uint8_t>(linear >> 8);
        }
}
