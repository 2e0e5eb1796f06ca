// Audio blocks checked against the layout of a well-formed DIF sequence:
// the nine audio blocks sit at blocks 6, 22, ..., 134 and their IDs name
// their DIF channel, DIF sequence and place. The library takes the first
// nine blocks that say they are audio, wherever they are, and its walk
// reports each one's faults; a block that is out of place or misnamed makes
// the samples of its slot unreliable.
#ifndef DVAUDIO_DECODE_BLOCKS_H
#define DVAUDIO_DECODE_BLOCKS_H

#include <bitset>
#include <cstdint>

struct dv_blockreport;

namespace dvaudio {

// Damaged audio slots of a frame: bit 9s + k of DIF channel c for audio
// block k of DIF sequence s.
struct BlockDamage {
    std::bitset<108> slots[4];
    uint32_t blocks = 0;  // audio blocks out of place or misnamed
    bool any() const { return blocks != 0; }
};

// The damage of a frame of system dsf, from the block report of the
// library's probe of it.
void check_audio_blocks(const dv_blockreport &walk, uint8_t dsf, BlockDamage &damage);

// Slot (9s + k, s counted over the whole DIF channel) of sample n of half h.
uint32_t sample_slot(uint8_t dsf, unsigned half, uint32_t n);

}  // namespace dvaudio

#endif
