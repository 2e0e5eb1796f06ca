// The decode stage's channel measurements (see measure.h).
#include "decode/measure.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/system.h"
#include "dv_internal.h"

namespace dvaudio {

void measure_channels(const int16_t *pcm, uint32_t count, unsigned channels, int16_t error_code,
                      const std::vector<SubchannelPlace> &places, uint8_t dsf,
                      std::vector<ChannelFrame> &out) {
    if (places.size() < channels)
        throw std::invalid_argument(fmt::format("measure_channels: {} places for {} channels",
                                                places.size(), channels));
    out.assign(channels, ChannelFrame{});
    const uint32_t S = dif_sequences(dsf) / 2;
    for (unsigned k = 0; k < channels; ++k) {
        ChannelFrame &c = out[k];
        const uint32_t first_sequence = places[k].half * S;
        std::array<BlockSamples, 9 * 6> blocks{};
        auto at = [&](uint32_t n) { return pcm[size_t(n) * channels + k]; };
        for (uint32_t n = 0; n < count; ++n) {
            const int16_t v = at(n);
            const dv_position p = dv_audioposition(n, S);
            BlockSamples &b = blocks[p.sequence * DV_AUDIOBLOCKS + p.block];
            if (v == error_code) {
                ((first_sequence + p.sequence) % 2 == 0 ? c.error_samples_even : c.error_samples_odd)++;
                b.add_error();
                continue;
            }
            ++c.measured;
            c.peak = std::max<int32_t>(c.peak, std::abs(int32_t(v)));
            c.sum_squares += double(v) * double(v);
            c.nonzero = c.nonzero || v != 0;
            auto differs = [&](uint32_t m) { return at(m) != error_code && at(m) != v; };
            b.add(v, (n > 0 && differs(n - 1)) || (n + 1 < count && differs(n + 1)));
        }
        for (const BlockSamples &b : blocks)
            if (b.constant()) ++c.constant_blocks;
    }
}

}  // namespace dvaudio
