// What a frame on the timeline is, with one name table: the word the
// messages use and the name the JSON and CSV outputs use.
#ifndef DVAUDIO_CORE_FRAME_KIND_H
#define DVAUDIO_CORE_FRAME_KIND_H

#include <cstdint>

namespace dvaudio {

enum class FrameKind : uint8_t {
    audio,     // decoded audio
    no_audio,  // a whole frame that carries no audio (TF1, no AAUX source pack, an empty edit)
    refused,   // the library refuses its audio
    damaged,   // cut short or its header damaged: its place is known, its audio is not usable
    gap,       // no bytes: a container's empty edit
    lost,      // not in the input at all: bytes that are not DV stood in its place
};

struct FrameKindNames {
    const char *json;   // "no_audio"
    const char *words;  // "no audio"
};

inline constexpr FrameKindNames frame_kind_names(FrameKind k) {
    switch (k) {
    case FrameKind::audio: return {"audio", "audio"};
    case FrameKind::no_audio: return {"no_audio", "no audio"};
    case FrameKind::refused: return {"refused", "refused"};
    case FrameKind::damaged: return {"damaged", "damaged"};
    case FrameKind::gap: return {"gap", "missing"};
    case FrameKind::lost: return {"lost", "lost"};
    }
    return {"unknown", "unknown"};
}
inline constexpr const char *frame_kind_name(FrameKind k) { return frame_kind_names(k).json; }
inline constexpr const char *frame_kind_words(FrameKind k) { return frame_kind_names(k).words; }

}  // namespace dvaudio

#endif
