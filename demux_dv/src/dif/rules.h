// The three DIF layouts in order, and the opening and the test of the
// candidate flags. (The layouts, the flags, the rule ids and the trace are
// in the internal API, dv_internal.h.)
//
// Clean header (see geometry.h).
#ifndef DV_DIF_RULES_H
#define DV_DIF_RULES_H

#include <cstdint>

#include "../../internal/dv_internal.h"

inline constexpr dv_layout dv_layouts[DV_LAYOUTS] = {DV_LAYOUT_CONSUMER, DV_LAYOUT_25_50, DV_LAYOUT_100};

inline void dv_setformats(dv_formatflags *flags) {
    flags->open[DV_LAYOUT_CONSUMER] = 1;
    flags->open[DV_LAYOUT_25_50] = 1;
    flags->open[DV_LAYOUT_100] = 1;
}

inline bool dv_formatleft(const dv_formatflags *flags) {
    return flags->open[DV_LAYOUT_CONSUMER] || flags->open[DV_LAYOUT_25_50] || flags->open[DV_LAYOUT_100];
}

#endif
