// Audio deshuffling: puts the samples of a DIF channel's audio blocks back
// in time order in the sample planes, by the audio position rule
// (extract/position.h).
#ifndef DV_EXTRACT_DESHUFFLE_H
#define DV_EXTRACT_DESHUFFLE_H

#include <cstdint>

#include "dif/context.h"
#include "extract/position.h"

// Deshuffles one DIF channel: bits 12 takes the 12-bit path (then expands),
// every other value the 16-bit path. An unknown rate writes nothing.
void dv_deshuffle(uint8_t dsf, int32_t rate, uint8_t bits,
                  const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                  uint8_t (*planes)[2][DV_PLANESAMPLES]);

// The same for the first `positions` sample positions of each half (at most
// what the data areas hold for the quantisation).
void dv_deshufflepositions(uint8_t dsf, uint32_t positions, uint8_t bits,
                           const uint8_t (*payload)[DV_AUDIOBLOCKS][DV_DATABYTES],
                           uint8_t (*planes)[2][DV_PLANESAMPLES]);

#endif
