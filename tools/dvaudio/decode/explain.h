// Words for what the library decided about a frame: its result codes and
// the format rules a refused DIF channel breaks.
#ifndef DVAUDIO_DECODE_EXPLAIN_H
#define DVAUDIO_DECODE_EXPLAIN_H

#include <cstdint>
#include <string>

namespace dvaudio {

// The library's result code in words.
const char *result_text(int32_t rc);

// Why the library refuses this frame, in words: the DIF channel and the
// rules it breaks.
std::string explain_refusal(const uint8_t *data, uint32_t length);

// The rules of a trace mask, in words, comma-separated.
std::string rules_text(uint64_t mask);

}  // namespace dvaudio

#endif
