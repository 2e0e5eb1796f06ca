// dv_demuxaudio done the plain way, for differential tests of the fast
// output path: the same walk, every read DIF channel deshuffled into its
// sample planes in buffer order, then the planes interleaved.
#ifndef DVTEST_REFERENCE_H
#define DVTEST_REFERENCE_H

#include <cstdint>

#include "zr_demux_dv.h"

namespace dvtest {

int32_t reference_demuxaudio(const uint8_t *data, uint32_t length, uint8_t *out_buffer,
                             uint32_t *out_count, dv_audioinfo *info);

}  // namespace dvtest

#endif
