#include "extract/output.h"

#include <algorithm>
#include <array>

#include "extract/deshuffle.h"
#include "extract/expand12.h"

namespace {

// A 16-bit sample as the output wants it, low byte first, on hosts of
// either byte order.
inline void dv_put(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// Two samples into neighbouring output slots, low bytes first.
inline void dv_put2(uint8_t *at, uint16_t a, uint16_t b) {
    at[0] = static_cast<uint8_t>(a & 0xFF);
    at[1] = static_cast<uint8_t>(a >> 8);
    at[2] = static_cast<uint8_t>(b & 0xFF);
    at[3] = static_cast<uint8_t>(b >> 8);
}

// Samples 16-bit: most significant byte first in the payload, low byte
// first in the output.
struct dv_sample16 {
    uint32_t bytes = 2;  // per sample in a data area
    void operator()(const uint8_t *s, uint8_t *at) const {
        at[0] = s[1];
        at[1] = s[0];
    }
};

// Both halves' 16-bit samples into two neighbouring output slots.
struct dv_pair16 {
    uint32_t bytes = 2;
    uint32_t half;  // from the first half's sample to the second's
    void operator()(const uint8_t *s, uint8_t *at) const {
        at[0] = s[1];
        at[1] = s[0];
        at[2] = s[half + 1];
        at[3] = s[half];
    }
};

// One 12-bit code of a three-byte group, expanded.
struct dv_sample12 {
    uint32_t bytes = 3;
    bool second;
    void operator()(const uint8_t *g, uint8_t *at) const {
        const uint32_t code = second ? dv_secondcode12(g[1], g[2]) : dv_firstcode12(g[0], g[2]);
        dv_put(at, dv_expandcode12(code));
    }
};

// Both 12-bit codes of a group into two neighbouring output slots.
struct dv_pair12 {
    uint32_t bytes = 3;
    void operator()(const uint8_t *g, uint8_t *at) const {
        dv_put2(at, dv_expandcode12(dv_firstcode12(g[0], g[2])),
                dv_expandcode12(dv_secondcode12(g[1], g[2])));
    }
};

// Writes the first `count` samples of a half into one output column, then
// zeros up to samplecount. Sample is one of the writers above; `slots` is
// how many output slots it fills (2 for the pairs).
template <class Sample>
void dv_column(const uint8_t *half, uint8_t dsf, uint32_t count, uint32_t samplecount,
               uint8_t *column, int64_t stride, uint32_t slots, Sample sample) {
    uint8_t *at = column;
    dv_eachposition(dsf, sample.bytes, count, [&](uint32_t offset) {
        sample(half + offset, at);
        at += stride;
    });
    for (; count < samplecount; ++count, at += stride)
        for (uint32_t k = 0; k < slots; ++k) dv_put(at + 2 * k, 0);
}

}  // namespace

void dv_writeoutput(const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected) {
    if (samplecount == 0) return;
    uint32_t slot = 0;
    for (uint32_t entry = 0; entry < 16; ++entry) {
        if (selected[entry] != 1) continue;
        const uint32_t k = entry / 4, sub = entry % 4;
        const dv_channelaudio &a = audio[k];
        uint8_t *column = out_buffer + 2 * slot++;
        const bool twelve = a.bits == 12;
        // Positions the reading filled; none for a DIF channel not read, or
        // for the second member of 16-bit audio.
        uint32_t count = a.extracted && (twelve || (sub & 1) == 0) ? a.positions : 0;
        if (count > samplecount) count = samplecount;
        // The payload seen as the one flat array it is.
        const uint8_t *half = reinterpret_cast<const uint8_t *>(channels[k].payload) +
                              (sub >> 1) * dv_halfbytes(a.dsf);
        if (count > 0 && !twelve && sub == 0 && selected[entry + 1] != 1 && selected[entry + 2] == 1) {
            // The usual stereo of a DIF channel: both halves in neighbouring slots.
            dv_column(half, a.dsf, count, samplecount, column, stride, 2, dv_pair16{2, dv_halfbytes(a.dsf)});
            ++slot;
            entry += 2;
        } else if (count > 0 && twelve && (sub & 1) == 0 && selected[entry + 1] == 1) {
            // Both members of a half of 12-bit audio in neighbouring slots.
            dv_column(half, a.dsf, count, samplecount, column, stride, 2, dv_pair12{});
            ++slot;
            entry += 1;
        } else if (twelve) {
            dv_column(half, a.dsf, count, samplecount, column, stride, 1, dv_sample12{3, (sub & 1) != 0});
        } else {
            dv_column(half, a.dsf, count, samplecount, column, stride, 1, dv_sample16{});
        }
    }
}
