// Extraction driver: checks the host's record, walks the frame's DIF
// channels and writes the selected sub-channels.
#ifndef DV_EXTRACT_EXTRACT_H
#define DV_EXTRACT_EXTRACT_H

#include <cstdint>

#include "zr_demux_dv.h"

// Record checks, in the order extraction runs them. The record reaches
// through stride once dv_checkinfosize has passed.
int32_t dv_checkinfosize(const dv_audioinfo *info);
int32_t dv_checkselection(dv_audioinfo *info);
int32_t dv_checkstride(const dv_audioinfo *info);

// Counting over the 16 entries of a [4][2][2] array.
uint32_t dv_countset(const int32_t *entries);       // entries not 0
uint32_t dv_countselected(const int32_t *entries);  // entries equal to 1
bool dv_selectedabsent(const int32_t *present, const int32_t *selected);

#endif
