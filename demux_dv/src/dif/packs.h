// The decoders of AAUX codes into rates, widths and counts, and the decoded
// packs and their readers, are in the internal API, dv_internal.h.
//
// Clean header (see geometry.h).
#ifndef DV_DIF_PACKS_H
#define DV_DIF_PACKS_H

#include <cstdint>

#include "../../internal/dv_internal.h"

#endif
