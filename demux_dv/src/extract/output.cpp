// The output writer: the portable one and, on x86-64 (SSE2, chosen at
// compile time), a vector one for 16-bit audio written as whole stereo pairs
// of one, two or four DIF channels in packed sample frames.
#include "extract/output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "extract/deshuffle.h"
#include "extract/expand12.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define DV_OUTPUT_SSE2 1
#else
#define DV_OUTPUT_SSE2 0
#endif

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

// Four samples into neighbouring output slots, low bytes first: one value
// stored byte by byte from the least significant up, which compilers turn
// into one store on little-endian hosts.
inline void dv_put4(uint8_t *at, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    const uint64_t v = uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32 | uint64_t(d) << 48;
    for (uint32_t i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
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

// All four sub-channels of 12-bit audio into four neighbouring output slots:
// both codes of the first half's group, then both of the second half's.
struct dv_quad12 {
    uint32_t bytes = 3;
    uint32_t half;  // from the first half's group to the second's
    void operator()(const uint8_t *g, uint8_t *at) const {
        const uint8_t *h = g + half;
        dv_put4(at, dv_expandcode12(dv_firstcode12(g[0], g[2])), dv_expandcode12(dv_secondcode12(g[1], g[2])),
                dv_expandcode12(dv_firstcode12(h[0], h[2])), dv_expandcode12(dv_secondcode12(h[1], h[2])));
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

#if DV_OUTPUT_SSE2

// Swaps the bytes of every 16-bit lane: most significant byte first (the
// payload) to low byte first (the output).
inline __m128i dv_swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// Transposes four rows of four 32-bit elements.
inline void dv_transpose4(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3) {
    const __m128i t0 = _mm_unpacklo_epi32(x0, x1), t1 = _mm_unpacklo_epi32(x2, x3);
    const __m128i t2 = _mm_unpackhi_epi32(x0, x1), t3 = _mm_unpackhi_epi32(x2, x3);
    x0 = _mm_unpacklo_epi64(t0, t1);
    x1 = _mm_unpackhi_epi64(t0, t1);
    x2 = _mm_unpacklo_epi64(t2, t3);
    x3 = _mm_unpackhi_epi64(t2, t3);
}

// Sample n = 9S x j + r of a half lies at rows[r] + 2j (dv_eachposition): a
// grid of 9S rows by 36 columns. For the rows r0..r0+7 and the Columns (8 or
// 4) columns from j0 of one DIF channel, calls sink(c, g, frames) with the
// stereo sample frames (first half, second half, low bytes first) of column
// j0 + c and rows r0 + 4g .. r0 + 4g + 3: four consecutive sample frames.
template <uint32_t Columns, class Sink>
[[gnu::always_inline]] inline void dv_pairblock(const uint8_t *first, uint32_t half, const uint16_t *rows,
                                                uint32_t r0, uint32_t j0, Sink sink) {
    for (uint32_t g = 0; g < 2; ++g) {
        __m128i lo[4], hi[4];  // row r0 + 4g + i: columns j0..j0+3, j0+4..j0+7
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t *a = first + rows[r0 + 4 * g + i] + 2 * j0;
            if constexpr (Columns == 8) {
                const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
                const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + half));
                lo[i] = dv_swap16(_mm_unpacklo_epi16(va, vb));
                hi[i] = dv_swap16(_mm_unpackhi_epi16(va, vb));
            } else {
                const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a));
                const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + half));
                lo[i] = dv_swap16(_mm_unpacklo_epi16(va, vb));
            }
        }
        dv_transpose4(lo[0], lo[1], lo[2], lo[3]);
        for (uint32_t q = 0; q < 4; ++q) sink(q, g, lo[q]);
        if constexpr (Columns == 8) {
            dv_transpose4(hi[0], hi[1], hi[2], hi[3]);
            for (uint32_t q = 0; q < 4; ++q) sink(4 + q, g, hi[q]);
        }
    }
}

// Four consecutive sample frames of K DIF channels' pairs, 4K bytes each,
// from each channel's vector of those four frames.
template <uint32_t K>
inline void dv_combine(__m128i (&c)[K], __m128i (&frames)[K]) {
    if constexpr (K == 1) {
        frames[0] = c[0];
    } else if constexpr (K == 2) {
        frames[0] = _mm_unpacklo_epi32(c[0], c[1]);
        frames[1] = _mm_unpackhi_epi32(c[0], c[1]);
    } else {
        dv_transpose4(c[0], c[1], c[2], c[3]);
        for (uint32_t i = 0; i < 4; ++i) frames[i] = c[i];
    }
}

// Stores four consecutive sample frames (4K bytes each) from frame n on,
// those below count; Whole: all four are.
template <uint32_t K, bool Whole>
[[gnu::always_inline]] inline void dv_storeframes(uint8_t *out, uint32_t n, uint32_t count,
                                                  __m128i (&frames)[K]) {
    constexpr uint32_t framebytes = 4 * K;
    uint8_t *at = out + size_t(n) * framebytes;
    if (Whole || n + 4 <= count) {
        for (uint32_t k = 0; k < K; ++k) _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 16 * k), frames[k]);
    } else if (n < count) {
        alignas(16) uint8_t part[4 * framebytes];
        for (uint32_t k = 0; k < K; ++k) _mm_store_si128(reinterpret_cast<__m128i *>(part + 16 * k), frames[k]);
        std::memcpy(at, part, size_t(count - n) * framebytes);
    }
}

// Writes the sample frames of one block of the grid (rows r0..r0+7, Columns
// columns from j0) of K DIF channels, 4K bytes each, those below `count`;
// Whole: every one of them is.
template <uint32_t K, uint32_t Columns, bool Whole>
[[gnu::always_inline]] inline void dv_pairframes(const uint8_t *const *firsts, uint32_t half,
                                                 const uint16_t *rows, uint32_t group, uint32_t r0,
                                                 uint32_t j0, uint32_t count, uint8_t *out) {
    auto frame = [&](uint32_t c, uint32_t g) { return group * (j0 + c) + r0 + 4 * g; };
    if constexpr (K == 1) {
        dv_pairblock<Columns>(firsts[0], half, rows, r0, j0, [&](uint32_t c, uint32_t g, __m128i v) {
            __m128i frames[1] = {v};
            dv_storeframes<1, Whole>(out, frame(c, g), count, frames);
        });
    } else {
        __m128i v[8][2][K];
        for (uint32_t k = 0; k < K; ++k)
            dv_pairblock<Columns>(firsts[k], half, rows, r0, j0,
                                  [&](uint32_t c, uint32_t g, __m128i x) { v[c][g][k] = x; });
        for (uint32_t c = 0; c < Columns; ++c)
            for (uint32_t g = 0; g < 2; ++g) {
                __m128i frames[K];
                dv_combine<K>(v[c][g], frames);
                dv_storeframes<K, Whole>(out, frame(c, g), count, frames);
            }
    }
}

// The blocks of Columns columns from j0, every row; the last block of rows
// overlaps the one before.
template <uint32_t K, uint32_t Columns>
void dv_pairrows(const uint8_t *const *firsts, uint32_t half, const uint16_t *rows, uint32_t group,
                 uint32_t j0, uint32_t count, uint8_t *out) {
    for (uint32_t r = 0; r < group; r += 8) {
        const uint32_t r0 = std::min(r, group - 8);
        if (group * (j0 + Columns - 1) + r0 + 7 < count)
            dv_pairframes<K, Columns, true>(firsts, half, rows, group, r0, j0, count, out);
        else
            dv_pairframes<K, Columns, false>(firsts, half, rows, group, r0, j0, count, out);
    }
}

// The pairs of K DIF channels (one system and rate, 16-bit path) as sample
// frames of 4K bytes back to back: `count` frames from the payloads (the
// payload of each DIF channel at firsts[k], seen as one flat array), then
// zeros up to samplecount. The grid is covered in blocks of 8 columns, the
// last ones by a block of 4 where that covers them (a data area holds 36).
template <uint32_t K>
void dv_writepairs(const uint8_t *const *firsts, uint8_t dsf, uint32_t count, uint32_t samplecount,
                   uint8_t *out) {
    const uint16_t *rows = dsf ? dv_rows625.data() : dv_rows525.data();
    const uint32_t group = 9 * (dsf ? 6u : 5u), half = dv_halfbytes(dsf);
    const uint32_t columns = (count + group - 1) / group, last = DV_DATABYTES / 2;  // 36
    for (uint32_t j0 = 0; j0 < columns; j0 += 8) {
        if (j0 + 4 >= columns && j0 + 4 <= last)
            dv_pairrows<K, 4>(firsts, half, rows, group, j0, count, out);
        else
            dv_pairrows<K, 8>(firsts, half, rows, group, std::min(j0, last - 8), count, out);
    }
    if (samplecount > count)
        std::memset(out + size_t(count) * 4 * K, 0, size_t(samplecount - count) * 4 * K);
}

// Writes the selection when it is exactly the pairs ([k][0][0] and [k][1][0])
// of one, two or four DIF channels read once on the 16-bit path, with one
// system and rate, in packed sample frames (stride 4 bytes per pair);
// returns false, having written nothing, to leave it to the portable code.
bool dv_vectorpairs(const dv_channelstate *channels, const dv_channelaudio *audio, uint8_t *out_buffer,
                    uint32_t samplecount, int32_t stride, const int32_t *selected) {
    const uint8_t *firsts[DV_MAXCHANNELS];
    uint32_t K = 0;
    const dv_channelaudio *lead = nullptr;
    for (uint32_t k = 0; k < DV_MAXCHANNELS; ++k) {
        const int32_t *e = selected + 4 * k;
        if (e[0] != 1 && e[1] != 1 && e[2] != 1 && e[3] != 1) continue;
        const dv_channelaudio &a = audio[k];
        if (e[0] != 1 || e[1] == 1 || e[2] != 1 || e[3] == 1 || !a.extracted || a.bits == 12) return false;
        if (lead && (a.dsf != lead->dsf || a.positions != lead->positions)) return false;
        lead = &a;
        firsts[K++] = reinterpret_cast<const uint8_t *>(channels[k].payload);
    }
    if (K == 0 || K == 3 || stride != int32_t(4 * K)) return false;
    const uint32_t count = std::min(lead->positions, samplecount);
    if (count == 0) return false;
    if (K == 1) dv_writepairs<1>(firsts, lead->dsf, count, samplecount, out_buffer);
    else if (K == 2) dv_writepairs<2>(firsts, lead->dsf, count, samplecount, out_buffer);
    else dv_writepairs<4>(firsts, lead->dsf, count, samplecount, out_buffer);
    return true;
}

#endif

// The writer; Vector lets it take the vector paths that the build has.
template <bool Vector>
void dv_writeoutputwith(const dv_channelstate *channels, const dv_channelaudio *audio,
                        uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                        const int32_t *selected) {
    if (samplecount == 0) return;
#if DV_OUTPUT_SSE2
    if constexpr (Vector)
        if (dv_vectorpairs(channels, audio, out_buffer, samplecount, stride, selected)) return;
#endif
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
        } else if (count > 0 && twelve && sub == 0 && selected[entry + 1] == 1 && selected[entry + 2] == 1 &&
                   selected[entry + 3] == 1) {
            // All four sub-channels of a DIF channel of 12-bit audio.
            dv_column(half, a.dsf, count, samplecount, column, stride, 4, dv_quad12{3, dv_halfbytes(a.dsf)});
            slot += 3;
            entry += 3;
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

}  // namespace

void dv_writeoutput(const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected) {
    dv_writeoutputwith<true>(channels, audio, out_buffer, samplecount, stride, selected);
}

void dv_writeoutputportable(const dv_channelstate *channels, const dv_channelaudio *audio,
                            uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                            const int32_t *selected) {
    dv_writeoutputwith<false>(channels, audio, out_buffer, samplecount, stride, selected);
}
