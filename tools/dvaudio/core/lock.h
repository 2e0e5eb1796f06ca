// Whether the audio of frames is locked to the video clock (LF 0), with one
// name table.
#ifndef DVAUDIO_CORE_LOCK_H
#define DVAUDIO_CORE_LOCK_H

#include <cstdint>

namespace dvaudio {

enum class Lock : uint8_t { none, locked, unlocked, mixed };

// Of frames some of which are locked and some not.
inline constexpr Lock lock_of(bool locked, bool unlocked) {
    return locked && unlocked ? Lock::mixed : unlocked ? Lock::unlocked : locked ? Lock::locked : Lock::none;
}

inline constexpr const char *lock_name(Lock l) {
    switch (l) {
    case Lock::none: return "none";
    case Lock::locked: return "locked";
    case Lock::unlocked: return "unlocked";
    case Lock::mixed: return "mixed";
    }
    return "unknown";
}

}  // namespace dvaudio

#endif
