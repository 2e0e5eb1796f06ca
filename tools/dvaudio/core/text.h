// Words the tool's messages and reports share.
#ifndef DVAUDIO_CORE_TEXT_H
#define DVAUDIO_CORE_TEXT_H

#include <cstdint>
#include <string>

namespace dvaudio {

// "frame 6" or "frames 6-8".
inline std::string frames_text(uint64_t first, uint64_t last) {
    return first == last ? "frame " + std::to_string(first)
                         : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace dvaudio

#endif
