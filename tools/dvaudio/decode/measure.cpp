// The decode stage's channel measurements (see measure.h).
//
// The audio position rule repeats every 9S samples of a half (S DIF
// sequences): sample n lies in the audio block of sample n mod 9S, and the
// 9S residues fill the 9S audio blocks of the half one each. So a channel is
// walked in rows of 9S samples, residue r standing for its block, with no
// position computed per sample: the row loops count, sum and compare (the
// compiler vectorises them), and only a block whose samples all equal its
// first one, none error-coded, is walked again sample by sample to judge it
// (BlockSamples).
#include "decode/measure.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/system.h"
#include "dv_internal.h"

namespace dvaudio {
namespace {

constexpr uint32_t max_period = 9 * 6;

// Residue r of a half of S DIF sequences: its DIF sequence within the half
// and the index of its audio block (DIF sequence x 9 + block).
struct Residues {
    std::array<uint8_t, max_period> sequence{}, block{};
};

constexpr Residues residues(uint32_t S) {
    Residues t;
    for (uint32_t r = 0; r < 9 * S; ++r) {
        const dv_position p = dv_audioposition(r, S);
        t.sequence[r] = p.sequence;
        t.block[r] = static_cast<uint8_t>(p.sequence * DV_AUDIOBLOCKS + p.block);
    }
    return t;
}

constexpr Residues residues525 = residues(5), residues625 = residues(6);

// Every audio block of a half holds exactly one residue.
constexpr bool one_residue_a_block(const Residues &t, uint32_t S) {
    std::array<bool, max_period> seen{};
    for (uint32_t r = 0; r < 9 * S; ++r) {
        if (t.block[r] >= 9 * S || seen[t.block[r]]) return false;
        seen[t.block[r]] = true;
    }
    return true;
}
static_assert(one_residue_a_block(residues525, 5) && one_residue_a_block(residues625, 6));

// Samples of a channel measured at a time: whole rows of either system, at
// least the positions a 625/50 half holds (a frame's samples in one piece).
constexpr uint32_t max_run = 8 * 270;
static_assert(max_run % (9 * 5) == 0 && max_run % (9 * 6) == 0 && max_run >= DV_PLANESAMPLES);

// One channel's samples, out of the interleaved PCM, into x.
template <unsigned Channels>
void gather(const int16_t *pcm, uint32_t count, unsigned channels, unsigned k, int16_t *x) {
    const unsigned stride = Channels ? Channels : channels;
    for (uint32_t n = 0; n < count; ++n) x[n] = pcm[size_t(n) * stride + k];
}

// How many of m samples x are `value` (a loop the compiler vectorises).
uint32_t count_of(const int16_t *x, uint32_t m, int16_t value) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m; ++i) n += x[i] == value;
    return n;
}

// The figures of m samples x of a channel, none error-coded: into
// `unlike`, by residue, the bits in which a sample differs from first[r].
void measure_clean(const int16_t *x, uint32_t m, uint32_t period, const int16_t *first, uint16_t *unlike,
                   uint64_t &squares, int32_t &peak, uint16_t &bits) {
    uint64_t sq = 0;
    int32_t top = 0;
    uint16_t any = 0;
    for (uint32_t n = 0; n < m; ++n) {
        const int32_t v = x[n];
        sq += uint32_t(v * v);
        top = std::max(top, std::abs(v));
        any |= uint16_t(x[n]);
    }
    for (uint32_t row = 0; row < m; row += period) {
        const uint32_t width = std::min(period, m - row);
        for (uint32_t r = 0; r < width; ++r) unlike[r] |= uint16_t(x[row + r] ^ first[r]);
    }
    squares += sq;
    peak = std::max(peak, top);
    bits |= any;
}

// The same where some samples may be error-coded; errors[r] counts them.
void measure_mixed(const int16_t *x, uint32_t m, uint32_t period, int16_t error_code, const int16_t *first,
                   uint16_t *unlike, uint32_t *errors, uint64_t &squares, int32_t &peak, uint16_t &bits) {
    for (uint32_t row = 0; row < m; row += period) {
        const uint32_t width = std::min(period, m - row);
        const int16_t *v = x + row;
        for (uint32_t r = 0; r < width; ++r) {
            const bool error = v[r] == error_code;
            const int32_t s = error ? 0 : v[r];
            errors[r] += error;
            unlike[r] |= uint16_t(v[r] ^ first[r]);
            squares += uint32_t(s * s);
            peak = std::max(peak, std::abs(s));
            bits |= uint16_t(s);
        }
    }
}

}  // namespace

void measure_channels(const int16_t *pcm, uint32_t count, unsigned channels, int16_t error_code,
                      const std::vector<SubchannelPlace> &places, uint8_t dsf,
                      std::vector<ChannelFrame> &out) {
    if (places.size() < channels)
        throw std::invalid_argument(fmt::format("measure_channels: {} places for {} channels",
                                                places.size(), channels));
    out.assign(channels, ChannelFrame{});
    const uint32_t S = dif_sequences(dsf) / 2;
    const uint32_t period = 9 * S;
    const Residues &table = S == 6 ? residues625 : residues525;
    auto *const gather_channel = channels == 1   ? gather<1>
                                 : channels == 2 ? gather<2>
                                 : channels == 4 ? gather<4>
                                                 : gather<0>;
    std::array<int16_t, max_run> x;  // one channel's samples, a piece at a time
    for (unsigned k = 0; k < channels; ++k) {
        ChannelFrame &c = out[k];
        const uint32_t first_sequence = places[k].half * S;
        auto at = [&](uint32_t n) { return pcm[size_t(n) * channels + k]; };
        // By residue: error-coded samples; the bits in which a sample
        // differs from the block's first sample.
        std::array<uint32_t, max_period> errors{};
        std::array<uint16_t, max_period> unlike{};
        std::array<int16_t, max_period> first{};
        for (uint32_t r = 0; r < period && r < count; ++r) first[r] = at(r);
        // Each square is at most 2^30, so below 2^23 samples (a frame holds
        // at most 1944 a channel) every partial sum is exact as a double too:
        // the integer sum is the sum of the squares as doubles, bit for bit.
        uint64_t squares = 0;
        int32_t peak = 0;
        uint16_t bits = 0;  // OR of the measured samples
        for (uint32_t start = 0; start < count; start += max_run) {
            const uint32_t m = std::min(count - start, max_run);
            gather_channel(pcm + size_t(start) * channels, m, channels, k, x.data());
            if (count_of(x.data(), m, error_code) == 0)
                measure_clean(x.data(), m, period, first.data(), unlike.data(), squares, peak, bits);
            else
                measure_mixed(x.data(), m, period, error_code, first.data(), unlike.data(), errors.data(), squares,
                              peak, bits);
        }
        uint32_t errors_all = 0;
        for (uint32_t r = 0; r < period; ++r) {
            ((first_sequence + table.sequence[r]) % 2 == 0 ? c.error_samples_even : c.error_samples_odd) += errors[r];
            errors_all += errors[r];
        }
        c.measured = count - errors_all;
        c.peak = peak;
        c.sum_squares = double(squares);
        c.nonzero = bits != 0;
        // A block is judged only when all its samples equal its first and
        // none is error-coded; any other block is not a constant block.
        for (uint32_t r = 0; r < period && r < count; ++r) {
            if (errors[r] != 0 || unlike[r] != 0) continue;
            BlockSamples b;
            for (uint32_t n = r; n < count; n += period) {
                const int16_t v = at(n);
                auto differs = [&](uint32_t i) { return at(i) != error_code && at(i) != v; };
                b.add(v, (n > 0 && differs(n - 1)) || (n + 1 < count && differs(n + 1)));
            }
            if (b.constant()) ++c.constant_blocks;
        }
    }
}

}  // namespace dvaudio
