// What the library offers its own tools, tests, fuzzers and benchmarks
// beyond the public header: frame geometry, block and pack decoding, the
// format rules and their names. Link dv_core and include only this.
#ifndef ZR_DEMUX_DV_INTERNAL_H
#define ZR_DEMUX_DV_INTERNAL_H

#include "zr_demux_dv.h"

#include "dif/bits.h"
#include "dif/collect.h"
#include "dif/context.h"
#include "dif/format.h"
#include "extract/deshuffle.h"

#endif
