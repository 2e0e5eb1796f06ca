// Words for what the library decided about a frame: its result codes and
// the format rules a refused DIF channel breaks.
#ifndef DVAUDIO_DECODE_EXPLAIN_H
#define DVAUDIO_DECODE_EXPLAIN_H

#include <cstdint>
#include <string>

struct dv_diagnosis;

namespace dvaudio {

// The library's result code in words.
const char *result_text(int32_t rc);

// Why the library refused a frame of `length` bytes, in words (the DIF
// channel, the rules it breaks), from the diagnosis of the call that
// refused it.
std::string explain_refusal(const dv_diagnosis &diagnosis, uint32_t length);

// Why the format rules refuse it, from the strict verdict of the same
// diagnosis: for a frame read all the same under the structural policy.
std::string explain_strict(const dv_diagnosis &diagnosis, uint32_t length);

// The rules of a trace mask, in words, comma-separated.
std::string rules_text(uint64_t mask);

// What a DIF channel read although the rules refuse it breaks, with the
// values its packs hold: "the 50 Mbit/s rules: LF=1 (unlocked), PA=0,
// TC=0, ISR=1". `layout` is a dv_layout; difchannels the frame's count.
std::string broken_rules_text(unsigned layout, uint64_t broken, const void *aaux, uint32_t difchannels);

}  // namespace dvaudio

#endif
