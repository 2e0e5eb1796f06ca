// Audio probe: dv_getaudioinfo walks a frame and reports its audio
// configuration in the host's record.
#ifndef DV_PROBE_PROBE_H
#define DV_PROBE_PROBE_H

#include <cstdint>

#include "dif/context.h"

// Channels that one half carries, by its source pack's AUDIO MODE.
uint8_t dv_halfchannels16(const dv_aauxinfo *aaux);
uint8_t dv_halfchannels12(const dv_aauxinfo *aaux);
// The same for a quantisation of 16 or 12 bits; 0 for any other.
uint8_t dv_halfchannels(const dv_aauxinfo *aaux, int32_t bits);

// Copies the 16 present entries of a full record into its selected entries.
void dv_selectpresent(dv_audioinfo *record);

// Marks the sub-channels of DIF channel `number` that a read DIF channel
// carries, with their sample counts, in a full record; adds them to
// channelcount. bits is the quantisation of the DIF channel's first half.
void dv_markpresent(const dv_channelstate *state, uint8_t number, int32_t bits,
                    dv_audioinfo *record);

#endif
