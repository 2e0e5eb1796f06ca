// The layouts of a DV frame by its DIF channels, with one name table.
#ifndef DVAUDIO_CORE_LAYOUT_H
#define DVAUDIO_CORE_LAYOUT_H

#include <cstdint>
#include <string>

namespace dvaudio {

// "25 Mbit/s (1 DIF channel)", "50 Mbit/s (2 DIF channels)", "100 Mbit/s (4
// DIF channels)"; another count as "3 DIF channels".
inline std::string layout_name(uint32_t difchannels) {
    switch (difchannels) {
    case 1: return "25 Mbit/s (1 DIF channel)";
    case 2: return "50 Mbit/s (2 DIF channels)";
    case 4: return "100 Mbit/s (4 DIF channels)";
    default: return std::to_string(difchannels) + " DIF channels";
    }
}

}  // namespace dvaudio

#endif
