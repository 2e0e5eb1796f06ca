#include "extract/output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "dif/bits.h"

#include "extract/deshuffle.h"
#include "extract/expand12.h"

namespace {

// Linear sample of every 12-bit code.
constexpr std::array<uint16_t, 4096> dv_expandtable() {
    std::array<uint16_t, 4096> t{};
    for (uint32_t code = 0; code < 4096; ++code) {
        const uint16_t placed = static_cast<uint16_t>(code & 0x800 ? code | 0xF000 : code);
        t[code] = dv_expandsample12(placed);
    }
    return t;
}
constexpr std::array<uint16_t, 4096> dv_expanded = dv_expandtable();

// A 16-bit word stored most significant byte first, as the host's
// little-endian output wants it (the library runs on little-endian hosts).
inline uint16_t dv_frombigendian(uint16_t v) { return static_cast<uint16_t>(v >> 8 | v << 8); }

inline void dv_put(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// Samples 16-bit: most significant byte first in the payload, low byte
// first in the output.
struct dv_sample16 {
    uint32_t bytes = 2;  // per sample in a data area
    void operator()(const uint8_t *s, uint8_t *at) const {
        uint16_t v;
        std::memcpy(&v, s, 2);
        v = dv_frombigendian(v);
        std::memcpy(at, &v, 2);
    }
};

// Both halves' 16-bit samples into two neighbouring output slots.
struct dv_pair16 {
    uint32_t bytes = 2;
    uint32_t half;  // from the first half's sample to the second's
    void operator()(const uint8_t *s, uint8_t *at) const {
        uint16_t a, b;
        std::memcpy(&a, s, 2);
        std::memcpy(&b, s + half, 2);
        const uint32_t v = uint32_t(dv_frombigendian(a)) | uint32_t(dv_frombigendian(b)) << 16;
        std::memcpy(at, &v, 4);
    }
};

// One 12-bit code of a three-byte group, expanded.
struct dv_sample12 {
    uint32_t bytes = 3;
    bool second;
    void operator()(const uint8_t *g, uint8_t *at) const {
        const uint32_t code = second ? (uint32_t(g[1]) << 4 | (g[2] & 0x0Fu))
                                     : (uint32_t(g[0]) << 4 | uint32_t(g[2]) >> 4);
        dv_put(at, dv_expanded[code]);
    }
};

// Both 12-bit codes of a group into two neighbouring output slots.
struct dv_pair12 {
    uint32_t bytes = 3;
    void operator()(const uint8_t *g, uint8_t *at) const {
        const uint32_t a = dv_expanded[uint32_t(g[0]) << 4 | uint32_t(g[2]) >> 4];
        const uint32_t b = dv_expanded[uint32_t(g[1]) << 4 | (g[2] & 0x0Fu)];
        const uint32_t v = a | b << 16;
        std::memcpy(at, &v, 4);
    }
};

// Writes samples 0 .. count - 1 of a half into one output column: whole
// groups of 9S samples first (sample 9S x j + r of a group lies in the
// block of sample r, j samples further on), then the last partial group.
template <class Sample>
void dv_column(const uint8_t *half, const uint16_t *rows, uint32_t group, uint32_t count,
               uint8_t *column, int64_t stride, Sample sample) {
    const uint32_t whole = count / group;
    uint8_t *at = column;
    for (uint32_t j = 0; j < whole; ++j) {
        const uint8_t *base = half + sample.bytes * j;
        for (uint32_t r = 0; r < group; ++r, at += stride) sample(base + rows[r], at);
    }
    const uint8_t *base = half + sample.bytes * whole;
    for (uint32_t r = 0; r < count - whole * group; ++r, at += stride) sample(base + rows[r], at);
}

// One output column from a DIF channel's payload; returns the samples
// written (those past the positions its rate fills are the caller's).
uint32_t dv_columnfrompayload(const dv_channelstate &ch, const dv_channelaudio &a, uint32_t sub,
                              uint8_t *column, int64_t stride, uint32_t samplecount) {
    uint32_t count = dv_samplecapacity(a.dsf, a.rate);
    const bool twelve = a.bits == 12;
    if (twelve && count > dv_groupcapacity(a.dsf)) count = dv_groupcapacity(a.dsf);
    if (!twelve && (sub & 1)) count = 0;  // 16-bit audio has no second member
    if (count > samplecount) count = samplecount;
    const uint16_t *rows = a.dsf ? dv_rows625.data() : dv_rows525.data();
    const uint32_t group = 9 * dv_halfsequences(a.dsf);
    const uint8_t *half = &ch.payload[0][0][0] + (sub >> 1) * dv_halfbytes(a.dsf);
    if (twelve)
        dv_column(half, rows, group, count, column, stride, dv_sample12{3, (sub & 1) != 0});
    else
        dv_column(half, rows, group, count, column, stride, dv_sample16{});
    return count;
}

// Two neighbouring output slots from one half of a DIF channel's payload,
// zeros past the positions its rate fills.
template <class Pair>
void dv_pairfrompayload(const uint8_t *payload, const dv_channelaudio &a, uint32_t half,
                        uint32_t samplecount, uint8_t *column, int64_t stride, Pair pair) {
    uint32_t count = dv_samplecapacity(a.dsf, a.rate);
    if (a.bits == 12) count = std::min(count, dv_groupcapacity(a.dsf));
    count = std::min(count, samplecount);
    dv_column(payload + half * dv_halfbytes(a.dsf), a.dsf ? dv_rows625.data() : dv_rows525.data(),
              9 * dv_halfsequences(a.dsf), count, column, stride, pair);
    for (uint8_t *at = column + int64_t(count) * stride; count < samplecount; ++count, at += stride) {
        dv_put(at, 0);
        dv_put(at + 2, 0);
    }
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
        uint8_t *column = out_buffer + 2 * slot++;
        uint32_t n = 0;
        const dv_channelaudio &a = audio[k];
        const bool direct = a.extracted && !a.inplanes;
        // The usual stereo of a DIF channel: both halves of 16-bit audio in
        // neighbouring slots, written together.
        if (direct && a.bits != 12 && sub == 0 && selected[entry + 1] != 1 && selected[entry + 2] == 1) {
            dv_pairfrompayload(channels[k].payload[0][0], a, 0, samplecount, column, stride,
                               dv_pair16{2, dv_halfbytes(a.dsf)});
            ++slot;
            entry += 2;
            continue;
        }
        // Both members of a half of 12-bit audio in neighbouring slots.
        if (direct && a.bits == 12 && (sub & 1) == 0 && selected[entry + 1] == 1) {
            dv_pairfrompayload(channels[k].payload[0][0], a, sub >> 1, samplecount, column, stride,
                               dv_pair12{});
            ++slot;
            entry += 1;
            continue;
        }
        if (audio[k].inplanes) {
            const uint8_t(*plane)[DV_PLANESAMPLES] = channels[k].planes[sub];
            for (uint8_t *at = column; n < samplecount; ++n, at += stride) {
                at[0] = plane[0][n];
                at[1] = plane[1][n];
            }
        } else if (audio[k].extracted) {
            n = dv_columnfrompayload(channels[k], audio[k], sub, column, stride, samplecount);
        }
        for (uint8_t *at = column + int64_t(n) * stride; n < samplecount; ++n, at += stride) dv_put(at, 0);
    }
}
