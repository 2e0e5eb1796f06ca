/*
 * Links samples to audio blocks through one number, 9s + k: sample_slot gives the block that
 * carries a sample and check_audio_blocks sets the bits of damaged blocks, so testing the first
 * against the second finds the unreliable samples.
 */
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
    // The tables cover the first half, so the second half starts S * 9 slots later: 45 in 525/60,
    // 54 in 625/50.
    return slot + half * S * DV_AUDIOBLOCKS;
}

void check_audio_blocks(const dv_blockreport &walk, uint8_t dsf, BlockDamage &damage) {
    damage = BlockDamage{};
    const uint32_t sequences = dv_sequencecount(dsf);
    for (uint32_t c = 0; c < DV_MAXCHANNELS; ++c) {
        const dv_channelblocks &channel = walk.channels[c];
        for (uint32_t s = 0; s < channel.sequences; ++s)
            for (uint32_t k = 0; k < channel.found[s]; ++k) {
                const dv_audioblock &block = channel.blocks[s][k];
                if (!(block.fault & (DV_BLOCK_MOVED | DV_BLOCK_MISNAMED))) continue;
                ++damage.blocks;
                // A block found at k = 2 of sequence 2 whose ID names sequence 4, block 0 marks
                // two slots, 20 and 36, but counts once in blocks.
                damage.slots[c].set(s * DV_AUDIOBLOCKS + k);
                // The slot the block names holds its data now.
                if (block.dseq < sequences && block.dbn < DV_AUDIOBLOCKS)
                    damage.slots[c].set(block.dseq * DV_AUDIOBLOCKS + block.dbn);
            }
    }
}

}  // namespace dvaudio
