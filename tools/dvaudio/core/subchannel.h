// Where an audio channel lives in a frame: DIF channel 0..3, half 0..1 of
// its DIF sequences, member 0..1 (the second 12-bit channel of a half is
// member 1). Its index among the 16 sub-channels is 4c + 2h + m; this is
// the one place that splits and joins that index.
#ifndef DVAUDIO_CORE_SUBCHANNEL_H
#define DVAUDIO_CORE_SUBCHANNEL_H

#include <cstdint>

namespace dvaudio {

struct SubchannelPlace {
    uint8_t difchannel = 0;
    uint8_t half = 0;
    uint8_t member = 0;
    constexpr unsigned index() const { return 4u * difchannel + 2u * half + member; }
};

inline constexpr SubchannelPlace subchannel_place(unsigned index) {
    return {uint8_t(index / 4), uint8_t(index / 2 % 2), uint8_t(index % 2)};
}

}  // namespace dvaudio

#endif
