// Emphasis (decode/recording.h) as the AAUX source pack states it: EF (0:
// the audio was recorded with emphasis) and TC (1: the 50/15 us time
// constant).
#ifndef DVAUDIO_DECODE_EMPHASIS_H
#define DVAUDIO_DECODE_EMPHASIS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decode/decode.h"

struct dv_aauxsource;

namespace dvaudio {

Emphasis emphasis_of(const dv_aauxsource &source);
// The emphasis of a frame: from the first AAUX source pack (pack header
// 0x50) in the audio blocks of its first DIF sequences; nullopt when none is
// found.
std::optional<Emphasis> read_emphasis(const uint8_t *frame, size_t length);
// "off", "on (50/15 us)", "on (time constant TC=0)".
std::string emphasis_text(const Emphasis &e);

// The DIF sequence (within its DIF channel) that carries sample n of a
// frame of configuration `config`, in channel k (0-based, output order).
uint32_t dif_sequence_of(const Config &config, unsigned k, uint32_t n);

}  // namespace dvaudio

#endif
