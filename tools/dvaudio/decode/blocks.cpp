#include "decode/blocks.h"

#include <array>

#include "dv_internal.h"

namespace dvaudio {

namespace {

// Slot of sample n of the first half for S DIF sequences per half.
template <uint32_t S>
constexpr std::array<uint8_t, DV_PLANESAMPLES> half_slots() {
    std::array<uint8_t, DV_PLANESAMPLES> t{};
    for (uint32_t n = 0; n < DV_PLANESAMPLES; ++n) {
        const dv_position p = dv_audioposition(n, S);
        t[n] = uint8_t(p.sequence * DV_AUDIOBLOCKS + p.block);
    }
    return t;
}
constexpr auto slots525 = half_slots<5>();
constexpr auto slots625 = half_slots<6>();

}  // namespace

uint32_t sample_slot(uint8_t dsf, unsigned half, uint32_t n) {
    const uint32_t S = dv_halfsequences(dsf);
    const uint32_t slot = (dsf ? slots625 : slots525)[n < DV_PLANESAMPLES ? n : 0];
    return slot + half * S * DV_AUDIOBLOCKS;
}

void check_audio_blocks(const uint8_t *frame, uint32_t channels, uint8_t dsf, BlockDamage &damage) {
    damage = BlockDamage{};
    const uint32_t channelbytes = dv_channelsize(dsf);
    const uint32_t sequences = dv_sequencecount(dsf);
    for (uint32_t c = 0; c < channels && c < 4; ++c) {
        const uint32_t base = c * channelbytes;
        const uint8_t number = dv_channelindex(frame + base);
        for (uint32_t s = 0; s < sequences; ++s) {
            const uint32_t seq = base + s * DV_SEQUENCEBYTES;
            uint32_t found = 0;
            for (uint32_t b = 0; b < DV_SEQUENCEBLOCKS && found < DV_AUDIOBLOCKS; ++b) {
                const uint8_t *block = frame + seq + b * DV_BLOCKBYTES;
                if (dv_bitfield(block, 0, 7, 5) != 3) continue;
                dv_blockid id;
                dv_readblockid(block, &id);
                const bool right = b == dv_audioblockindex(found) && id.dseq == s && id.dbn == found &&
                                   dv_channelindex(block) == number;
                if (!right) {
                    ++damage.blocks;
                    damage.slots[c].set(s * DV_AUDIOBLOCKS + found);
                    // The slot the block names holds its data now.
                    if (id.dseq < sequences && id.dbn < DV_AUDIOBLOCKS)
                        damage.slots[c].set(id.dseq * DV_AUDIOBLOCKS + id.dbn);
                }
                ++found;
            }
        }
    }
}

}  // namespace dvaudio
