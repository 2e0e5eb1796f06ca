// One frame through the library: probe, then extract every present
// sub-channel; and the words that explain a refused frame.
#ifndef DVAUDIO_DECODE_H
#define DVAUDIO_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "zr_demux_dv.h"

namespace dvaudio {

// What decides one output file: frames with the same configuration go into
// the same file.
struct Config {
    uint8_t dsf = 0;
    int32_t rate = 0;
    int32_t bits = 0;
    uint16_t present = 0;  // bit 4c + 2h + m for sub-channel [c][h][m]
    bool operator==(const Config &) const = default;
    unsigned channels() const { return unsigned(__builtin_popcount(present)); }
    // Sub-channel index (4c + 2h + m) of output channel k.
    unsigned subchannel(unsigned k) const;
};

enum class FrameKind { audio, noaudio, refused };

struct DecodedFrame {
    FrameKind kind = FrameKind::refused;
    int32_t rc = DV_OK;
    Config config;
    int32_t locked = 0;
    uint32_t difchannels = 0;
    uint32_t count = 0;           // sample frames
    std::vector<int16_t> pcm;     // interleaved, config.channels() channels
    std::string reason;           // for noaudio and refused frames
};

// Probes and extracts one frame. pcm keeps its capacity between calls.
void decode_frame(const uint8_t *data, uint32_t length, DecodedFrame &out);

// The library's result code in words.
const char *result_text(int32_t rc);

// Why the library refuses this frame, in words: the DIF channel and the
// rules it breaks.
std::string explain_refusal(const uint8_t *data, uint32_t length);

// Error code of a dropout in the library's output for a quantisation.
inline int16_t error_code(int32_t bits) { return bits == 12 ? int16_t(-32705) : int16_t(-32768); }

// Readable names.
std::string system_name(uint8_t dsf);
std::string layout_name(uint32_t difchannels);
std::string subchannel_name(unsigned sub);  // "DIF channel c, half h[, second]"
double frame_rate(uint8_t dsf);

}  // namespace dvaudio

#endif
