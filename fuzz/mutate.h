// A libFuzzer mutator that knows where a DIF channel keeps its AAUX packs
// and header flags. Byte mutations seldom change a pack the way a
// recorder would (the field of every DIF sequence of a half at once, so
// that the pack read last changes too), so a share of the mutations sets
// one such field; the rest are libFuzzer's own. Compiled into the libFuzzer
// targets only (DV_LIBFUZZER); the replays have no mutator.
#ifndef DV_FUZZ_MUTATE_H
#define DV_FUZZ_MUTATE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace dvfuzz {

// Sets bits [low, low + width) of `at` to v.
inline void set_bits(uint8_t *at, unsigned low, unsigned width, unsigned v) {
    const unsigned mask = ((1u << width) - 1) << low;
    *at = uint8_t((*at & ~mask) | ((v << low) & mask));
}

// One mutation of the DIF channels in frame[0, size); returns false when
// the frame is too short to hold one.
inline bool mutate_packs(uint8_t *frame, size_t size, std::minstd_rand &rng) {
    if (size < 120000) return false;
    const size_t channel = frame[3] & 0x80 ? 144000 : 120000;
    const size_t channels = std::max<size_t>(1, size / channel);
    const uint32_t sequences = channel == 144000 ? 12 : 10, half_sequences = sequences / 2;
    const size_t base = (rng() % channels) * channel;
    const uint32_t half = rng() % 2;
    // Source pack bytes 1..4: (byte, low bit, width) of AF_SIZE, LF, AUDIO
    // MODE, PA, CHN, SM, STYPE, 50/60, ML, QU, SMP, TC, EF.
    static constexpr uint8_t fields[][3] = {{1, 0, 6}, {1, 7, 1}, {2, 0, 4}, {2, 4, 1}, {2, 5, 2},
                                            {2, 7, 1}, {3, 0, 5}, {3, 5, 1}, {3, 6, 1}, {4, 0, 3},
                                            {4, 3, 3}, {4, 6, 1}, {4, 7, 1}};
    const unsigned kind = rng() % 8;
    const auto &f = fields[rng() % (sizeof fields / sizeof fields[0])];
    const unsigned value = rng();
    const uint32_t one = half * half_sequences + rng() % half_sequences;
    for (uint32_t s = half * half_sequences; s < (half + 1) * half_sequences; ++s) {
        const size_t sequence = base + s * 12000;
        if (sequence + 12000 > size) break;
        const uint32_t source = (s & 1) ? 0 : 3;  // the source pack's audio block
        uint8_t *pack = frame + sequence + (6 + 16 * source) * 80 + 3;
        switch (kind) {
            case 0: case 1: case 2: case 3:  // a source pack field, the whole half
                set_bits(pack + f[0], f[1], f[2], value);
                break;
            case 4:  // the same in one DIF sequence only
                if (s == one) set_bits(pack + f[0], f[1], f[2], value);
                break;
            case 5:  // a source-control pack byte, the whole half
                pack[80 + 1 + value % 4] = uint8_t(value >> 8);
                break;
            case 6:  // the pack header of one DIF sequence's source pack
                if (s == one) pack[0] = (value & 1) ? 0x50 : uint8_t(value >> 8);
                break;
            default:  // the DIF channel's header: DSF, TF1 or APT
                if (s == one) {
                    uint8_t *header = frame + base;
                    const unsigned which = value % 3;
                    if (which == 0) header[3] ^= 0x80;
                    if (which == 1) header[5] ^= 0x80;
                    if (which == 2) set_bits(header + 4, 0, 3, value >> 8);
                }
        }
    }
    return true;
}

// The mutator of a target whose frame starts at byte `offset` of its input
// and leaves `trailer` bytes after it.
inline size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned seed, size_t offset, size_t trailer) {
    std::minstd_rand rng(seed);
    if (rng() % 3 == 0 && size >= offset + trailer &&
        mutate_packs(data + offset, size - offset - trailer, rng))
        return size;
    return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace dvfuzz

// Defines the custom mutator of a target.
#define DV_FUZZ_MUTATOR(offset, trailer)                                                            \
    extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,           \
                                              unsigned int seed) {                                 \
        return dvfuzz::mutate(data, size, max_size, seed, (offset), (trailer));                    \
    }

#endif
