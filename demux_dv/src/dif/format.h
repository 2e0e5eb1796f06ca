// Format conformance: narrows the candidate DV layouts (consumer DV, 25/50
// Mbit/s, 100 Mbit/s) for one DIF channel. Rules only ever clear flags; the
// DIF channel is refused when none is left. The layouts, the rule ids and
// the trace are in dif/rules.h.
#ifndef DV_DIF_FORMAT_H
#define DV_DIF_FORMAT_H

#include <cstdint>

#include "dif/context.h"
#include "dif/rules.h"

// Clears the flags of the layouts that do not admit length / channelsize
// DIF channels in a buffer. DV_ERR_FORMAT when none is left.
int32_t dv_checkframecount(uint32_t channelsize, uint32_t length, dv_formatflags *flags,
                           dv_ruletrace *trace = nullptr);

// Applies the block-ID rules to the last audio block and the pack rules to
// both halves' AAUX records. DV_ERR_FORMAT when no candidate is left.
int32_t dv_checkformat(const dv_channelstate *state, dv_formatflags *flags,
                       dv_ruletrace *trace = nullptr);

void dv_checkblockid(uint8_t dsf, const dv_blockid *id, dv_formatflags *flags,
                     dv_ruletrace *trace = nullptr);
void dv_checkaaux(const dv_aauxinfo *aaux, dv_formatflags *flags, uint8_t dsf,
                  dv_ruletrace *trace = nullptr);
void dv_checksourcepack(const dv_aauxsource *source, dv_formatflags *flags,
                        dv_ruletrace *trace = nullptr);
void dv_checkcontrolpack(const dv_aauxcontrol *control, dv_formatflags *flags, uint8_t dsf,
                         dv_ruletrace *trace = nullptr);

#endif
