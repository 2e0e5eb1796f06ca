// Words the tool's messages and reports share.
#ifndef DVAUDIO_CORE_TEXT_H
#define DVAUDIO_CORE_TEXT_H

#include <cstdint>
#include <string>

#include "core/system.h"

namespace dvaudio {

// "frame 6" or "frames 6-8".
inline std::string frames_text(uint64_t first, uint64_t last) {
    return first == last ? "frame " + std::to_string(first)
                         : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

// "525/60 48000 Hz 16-bit, 2 channels".
inline std::string config_text(uint8_t dsf, int32_t rate, int32_t bits, unsigned channels) {
    return system_name(dsf) + " " + std::to_string(rate) + " Hz " + std::to_string(bits) + "-bit, " +
           std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// A CSV field: quoted when it holds a comma, a quote or a line break,
// quotes doubled.
inline std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace dvaudio

#endif
