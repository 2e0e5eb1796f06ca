// The decode stage's measurements of one frame's channels, for the quality
// report: error-coded samples by DIF sequence parity, constant blocks,
// peak and level. The report folds them; it does not measure.
//
// A constant block is an audio block that holds at least 8 samples of a
// channel, none error-coded, all of one value, while at least half of
// those samples have a time neighbour (previous or next sample of the
// channel, which lies in another block) that is not error-coded and
// differs from that value. Digital silence or a steady DC level is
// therefore never a constant block; a block of zeros or of any fill value
// inside sounding audio is.
#ifndef DVAUDIO_DECODE_MEASURE_H
#define DVAUDIO_DECODE_MEASURE_H

#include <cstdint>
#include <vector>

#include "core/subchannel.h"

namespace dvaudio {

struct ChannelFrame {
    uint32_t error_samples_even = 0, error_samples_odd = 0;  // error-coded samples by DIF sequence parity
    uint32_t concealed = 0;        // samples concealed by interpolation
    uint32_t damaged_blocks = 0;   // audio blocks of the channel whose place or ID is wrong
    uint32_t constant_blocks = 0;  // audio blocks holding one fill value (see above)
    int32_t peak = 0;              // largest |sample| over the measured samples
    double sum_squares = 0;        // over the measured samples, for RMS
    uint32_t measured = 0;         // samples that are not error-coded
    bool nonzero = false;
};

// One channel's samples in one audio block, gathered sample by sample to
// judge whether the block is a constant block (see above).
struct BlockSamples {
    static constexpr uint32_t least = 8;  // samples a block needs to be judged
    uint32_t samples = 0, differing = 0;
    int16_t value = 0;
    bool equal = true, error = false;

    void add_error() { error = true; }
    // v: a sample that is not error-coded; neighbour_differs: its previous
    // or next sample of the channel is not error-coded and differs from v.
    void add(int16_t v, bool neighbour_differs) {
        if (samples == 0) value = v;
        equal = equal && v == value;
        ++samples;
        differing += neighbour_differs ? 1 : 0;
    }
    bool constant() const { return !error && equal && samples >= least && 2 * differing >= samples; }
};

// Fills out[k] (k < channels) from one frame's interleaved PCM as the
// library delivers it, before concealment: error-coded samples by DIF
// sequence parity, constant blocks, peak, sum of squares, measured samples,
// non-zero. places[k] says where output channel k comes from (at least
// `channels` entries). concealed and damaged_blocks are left 0.
void measure_channels(const int16_t *pcm, uint32_t count, unsigned channels, int16_t error_code,
                      const std::vector<SubchannelPlace> &places, uint8_t dsf,
                      std::vector<ChannelFrame> &out);

}  // namespace dvaudio

#endif
