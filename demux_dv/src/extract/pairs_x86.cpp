// The vector writers of the pairs on x86 (extract/pairs.h). Each function
// carries the instruction set it needs as its own target, so that the file
// builds with the baseline flags and nothing outside these writers uses
// more than the baseline; the caller runs the SSSE3 and AVX2 ones only on
// processors that have them.
#include "extract/pairs.h"

#if DV_PAIRS_X86

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "dif/geometry.h"

namespace {

namespace dv_sse2 {
#define DV_PAIRS_TARGET
#define DV_PAIRS_SWAP16 return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8))
#include "extract/pairs128.inc"
#undef DV_PAIRS_TARGET
#undef DV_PAIRS_SWAP16
}  // namespace dv_sse2

namespace dv_ssse3 {
#define DV_PAIRS_TARGET [[gnu::target("ssse3")]]
#define DV_PAIRS_SWAP16 \
    return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14))
#include "extract/pairs128.inc"
#undef DV_PAIRS_TARGET
#undef DV_PAIRS_SWAP16
}  // namespace dv_ssse3

// The AVX2 writer: the blocks of the 128-bit one (8 rows by 8 or 4 columns
// of the grid), with rows r0..r0+3 in the low lane and r0+4..r0+7 in the
// high lane of each vector, so that one vector holds eight consecutive
// sample frames of a DIF channel.
namespace dv_avx2 {
#define DV_AVX2 [[gnu::target("avx2")]] [[gnu::always_inline]] inline

DV_AVX2 __m256i dv_swap16(__m256i v) {
    const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                           1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, order);
}

// Transposes four rows of four 32-bit elements in each lane.
DV_AVX2 void dv_transpose4(__m256i &x0, __m256i &x1, __m256i &x2, __m256i &x3) {
    const __m256i t0 = _mm256_unpacklo_epi32(x0, x1), t1 = _mm256_unpacklo_epi32(x2, x3);
    const __m256i t2 = _mm256_unpackhi_epi32(x0, x1), t3 = _mm256_unpackhi_epi32(x2, x3);
    x0 = _mm256_unpacklo_epi64(t0, t1);
    x1 = _mm256_unpackhi_epi64(t0, t1);
    x2 = _mm256_unpacklo_epi64(t2, t3);
    x3 = _mm256_unpackhi_epi64(t2, t3);
}

// Bytes a and b in the low and high lane.
template <uint32_t Columns>
DV_AVX2 __m256i dv_load2(const uint8_t *a, const uint8_t *b) {
    if constexpr (Columns == 8)
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), 1);
    else
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a))),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)), 1);
}

// v[c]: the stereo sample frames (first half, second half, low bytes
// first) of column j0 + c, rows r0..r0+7, of one DIF channel: eight
// consecutive sample frames.
template <uint32_t Columns>
DV_AVX2 void dv_pairblock(const uint8_t *first, uint32_t half, const uint32_t *rows, uint32_t r0, uint32_t j0,
                          __m256i (&v)[Columns]) {
    __m256i lo[4], hi[4];  // rows r0 + i and r0 + 4 + i: columns j0..j0+3, j0+4..j0+7
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t *a = first + rows[r0 + i] + 2 * j0, *b = first + rows[r0 + 4 + i] + 2 * j0;
        const __m256i va = dv_load2<Columns>(a, b), vb = dv_load2<Columns>(a + half, b + half);
        lo[i] = dv_swap16(_mm256_unpacklo_epi16(va, vb));
        if constexpr (Columns == 8) hi[i] = dv_swap16(_mm256_unpackhi_epi16(va, vb));
    }
    dv_transpose4(lo[0], lo[1], lo[2], lo[3]);
    for (uint32_t q = 0; q < 4; ++q) v[q] = lo[q];
    if constexpr (Columns == 8) {
        dv_transpose4(hi[0], hi[1], hi[2], hi[3]);
        for (uint32_t q = 0; q < 4; ++q) v[4 + q] = hi[q];
    }
}

// Stores eight consecutive sample frames of K DIF channels (4K bytes each)
// from frame n on, those below count (Whole: all eight are), from each DIF
// channel's vector of them.
template <uint32_t K, bool Whole>
DV_AVX2 void dv_storeframes(uint8_t *out, uint32_t n, uint32_t count, __m256i (&c)[K]) {
    constexpr uint32_t framebytes = 4 * K;
    __m256i f[K];
    if constexpr (K == 1) {
        f[0] = c[0];
    } else if constexpr (K == 2) {
        f[0] = _mm256_unpacklo_epi32(c[0], c[1]);  // frames 0, 1 | 4, 5
        f[1] = _mm256_unpackhi_epi32(c[0], c[1]);  // frames 2, 3 | 6, 7
    } else {
        dv_transpose4(c[0], c[1], c[2], c[3]);  // frame i | 4 + i
        for (uint32_t i = 0; i < 4; ++i) f[i] = c[i];
    }
    uint8_t *at = out + size_t(n) * framebytes;
    alignas(32) uint8_t part[8 * framebytes];
    uint8_t *to = Whole || n + 8 <= count ? at : part;
    if (!Whole && to == part && n >= count) return;
    if constexpr (K == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), f[0]);
    } else {
        for (uint32_t k = 0; k < K; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * k), _mm256_castsi256_si128(f[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * (K + k)), _mm256_extracti128_si256(f[k], 1));
        }
    }
    if (!Whole && to == part) std::memcpy(at, part, size_t(count - n) * framebytes);
}

// One block of the grid (rows r0..r0+7, Columns columns from j0) of K DIF
// channels: the sample frames from frame n = group x j0 + r0 on, eight in
// each column, `group` frames from one column to the next.
template <uint32_t K, uint32_t Columns, bool Whole>
DV_AVX2 void dv_pairframes(const uint8_t *const *firsts, uint32_t half, const uint32_t *rows, uint32_t group,
                           uint32_t r0, uint32_t j0, uint32_t count, uint8_t *out) {
    __m256i v[K][Columns];
    for (uint32_t k = 0; k < K; ++k) dv_pairblock<Columns>(firsts[k], half, rows, r0, j0, v[k]);
    uint32_t n = group * j0 + r0;
    for (uint32_t c = 0; c < Columns; ++c, n += group) {
        __m256i frames[K];
        for (uint32_t k = 0; k < K; ++k) frames[k] = v[k][c];
        dv_storeframes<K, Whole>(out, n, count, frames);
    }
}

// The wide block: rows r0..r0+3 and the 16 columns from j0 of K DIF
// channels, each row of a half in one load. In each lane of a vector the
// four sample frames of one column: columns j0 + c and j0 + 8 + c in the low
// and the high lane of v[c] (c 0..7).
template <uint32_t K, bool Whole>
DV_AVX2 void dv_wideframes(const uint8_t *const *firsts, uint32_t half, const uint32_t *rows, uint32_t group,
                           uint32_t r0, uint32_t j0, uint32_t count, uint8_t *out) {
    __m256i v[K][8];
    for (uint32_t k = 0; k < K; ++k) {
        __m256i *lo = v[k], *hi = v[k] + 4;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t *a = firsts[k] + rows[r0 + i] + 2 * j0;
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
            const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + half));
            lo[i] = dv_swap16(_mm256_unpacklo_epi16(va, vb));
            hi[i] = dv_swap16(_mm256_unpackhi_epi16(va, vb));
        }
        dv_transpose4(lo[0], lo[1], lo[2], lo[3]);
        dv_transpose4(hi[0], hi[1], hi[2], hi[3]);
    }
    constexpr uint32_t framebytes = 4 * K;
    for (uint32_t c = 0; c < 8; ++c) {
        // Four sample frames of all K DIF channels in each lane.
        __m256i f[K];
        if constexpr (K == 1) {
            f[0] = v[0][c];
        } else if constexpr (K == 2) {
            f[0] = _mm256_unpacklo_epi32(v[0][c], v[1][c]);
            f[1] = _mm256_unpackhi_epi32(v[0][c], v[1][c]);
        } else {
            for (uint32_t k = 0; k < 4; ++k) f[k] = v[k][c];
            dv_transpose4(f[0], f[1], f[2], f[3]);
        }
        for (uint32_t lane = 0; lane < 2; ++lane) {
            const uint32_t n = group * (j0 + c + 8 * lane) + r0;
            uint8_t *at = out + size_t(n) * framebytes;
            alignas(16) uint8_t part[4 * framebytes];
            const bool all = Whole || n + 4 <= count;
            if (!all && n >= count) continue;
            uint8_t *to = all ? at : part;
            for (uint32_t k = 0; k < K; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * k),
                                 lane ? _mm256_extracti128_si256(f[k], 1) : _mm256_castsi256_si128(f[k]));
            if (!all) std::memcpy(at, part, size_t(count - n) * framebytes);
        }
    }
}

#undef DV_AVX2

// The blocks of Columns columns from j0, every row: wide blocks of 4 rows
// for 16 columns, else blocks of 8 rows; the last block of rows overlaps
// the one before.
template <uint32_t K, uint32_t Columns>
[[gnu::target("avx2")]] void dv_pairrows(const dv_pairjob *job, uint32_t j0, uint8_t *out) {
    constexpr uint32_t Rows = Columns == 16 ? 4 : 8;
    // The job in locals: the stores through out could alias it.
    const uint8_t *firsts[K];
    for (uint32_t k = 0; k < K; ++k) firsts[k] = job->firsts[k];
    const uint32_t group = job->group, half = job->half, count = job->count;
    const uint32_t *rows = job->rows;
    for (uint32_t r = 0; r < group; r += Rows) {
        const uint32_t r0 = r < group - Rows ? r : group - Rows;
        const bool whole = group * (j0 + Columns - 1) + r0 + Rows - 1 < count;
        if constexpr (Columns == 16) {
            if (whole) dv_wideframes<K, true>(firsts, half, rows, group, r0, j0, count, out);
            else dv_wideframes<K, false>(firsts, half, rows, group, r0, j0, count, out);
        } else {
            if (whole) dv_pairframes<K, Columns, true>(firsts, half, rows, group, r0, j0, count, out);
            else dv_pairframes<K, Columns, false>(firsts, half, rows, group, r0, j0, count, out);
        }
    }
}

// The columns in wide blocks of 16 while more than 8 are left (the last
// one overlapping the one before where the data area ends), the rest in a
// block of 8 or 4 (a data area holds 36).
template <uint32_t K>
[[gnu::target("avx2")]] void dv_writepairs(const dv_pairjob *job, uint8_t *out) {
    const uint32_t group = job->group, count = job->count;
    const uint32_t columns = (count + group - 1) / group, last = DV_DATABYTES / 2;  // 36
    uint32_t j0 = 0;
    for (; j0 + 8 < columns; j0 += 16) dv_pairrows<K, 16>(job, j0 < last - 16 ? j0 : last - 16, out);
    if (j0 + 4 < columns)
        dv_pairrows<K, 8>(job, j0 < last - 8 ? j0 : last - 8, out);
    else if (j0 < columns)
        dv_pairrows<K, 4>(job, j0, out);
    if (job->samplecount > count)
        std::memset(out + size_t(count) * 4 * K, 0, size_t(job->samplecount - count) * 4 * K);
}

}  // namespace dv_avx2

// The SSSE3 writer of the four sub-channels of one DIF channel of 12-bit
// audio (dv_writequadsssse3): a grid of `group` rows by 24 columns of
// three-byte groups, eight columns of four rows at a time.
namespace dv_quads {
#define DV_SSSE3 [[gnu::target("ssse3")]] [[gnu::always_inline]] inline

// The codes A (b0, then the high nibble of b2) and B (b1, then the low
// nibble of b2) of the eight groups from g on, one in each 16-bit lane, as
// dv_firstcode12 and dv_secondcode12 give them. Reads the 24 bytes of the
// groups and nothing else.
DV_SSSE3 void dv_codes(const uint8_t *g, __m128i &a, __m128i &b) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g));     // groups 0..4 and a part
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + 8));  // groups 5..7 in bytes 7..15
    // Lane i: b2 of group i in its low byte, b0 (for A) or b1 (for B) in its high byte.
    const __m128i alo = _mm_setr_epi8(2, 0, 5, 3, 8, 6, 11, 9, 14, 12, -1, -1, -1, -1, -1, -1);
    const __m128i ahi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 7, 12, 10, 15, 13);
    const __m128i blo = _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, -1, -1, -1, -1, -1, -1);
    const __m128i bhi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 8, 12, 11, 15, 14);
    const __m128i wa = _mm_or_si128(_mm_shuffle_epi8(lo, alo), _mm_shuffle_epi8(hi, ahi));
    const __m128i wb = _mm_or_si128(_mm_shuffle_epi8(lo, blo), _mm_shuffle_epi8(hi, bhi));
    a = _mm_srli_epi16(wa, 4);
    b = _mm_or_si128(_mm_srli_epi16(_mm_and_si128(wb, _mm_set1_epi16(int16_t(0xFF00))), 4),
                     _mm_and_si128(wb, _mm_set1_epi16(0x000F)));
}

// dv_expandcode12 of the 12-bit code in every 16-bit lane: the code
// sign-extended to Y; for Y >= 0, segment v = Y >> 8, k = v - 1 (0 for v
// 0 and 1) and X = (Y - 256k) x 2^k; the negative half mirrored through
// the complement (X = ~F(~Y)).
DV_SSSE3 __m128i dv_expand(__m128i code) {
    const __m128i y = _mm_srai_epi16(_mm_slli_epi16(code, 4), 4);
    const __m128i sign = _mm_srai_epi16(y, 15);
    const __m128i z = _mm_xor_si128(y, sign);  // 0..2047
    // The segment in each lane's low byte; 0x80 in the high byte picks a zero.
    const __m128i segment = _mm_or_si128(_mm_srli_epi16(z, 8), _mm_set1_epi16(int16_t(0x8000)));
    const __m128i ks = _mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i steps = _mm_setr_epi8(1, 1, 2, 4, 8, 16, 32, 64, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i k = _mm_shuffle_epi8(ks, segment), step = _mm_shuffle_epi8(steps, segment);
    const __m128i x = _mm_mullo_epi16(_mm_sub_epi16(z, _mm_slli_epi16(k, 8)), step);
    return _mm_xor_si128(x, sign);
}

// For rows r0..r0+3 and the eight columns from j0: v[i][q] holds the
// sample frames (A, B of the first half, A, B of the second, expanded,
// low bytes first) of row r0 + i, columns j0 + 2q and j0 + 2q + 1.
DV_SSSE3 void dv_quadblock(const uint8_t *first, uint32_t half, const uint32_t *rows, uint32_t r0, uint32_t j0,
                           __m128i (&v)[4][4]) {
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t *g = first + rows[r0 + i] + 3 * j0;
        __m128i a1, b1, a2, b2;
        dv_codes(g, a1, b1);
        dv_codes(g + half, a2, b2);
        a1 = dv_expand(a1);
        b1 = dv_expand(b1);
        a2 = dv_expand(a2);
        b2 = dv_expand(b2);
        const __m128i p1lo = _mm_unpacklo_epi16(a1, b1), p1hi = _mm_unpackhi_epi16(a1, b1);
        const __m128i p2lo = _mm_unpacklo_epi16(a2, b2), p2hi = _mm_unpackhi_epi16(a2, b2);
        v[i][0] = _mm_unpacklo_epi32(p1lo, p2lo);
        v[i][1] = _mm_unpackhi_epi32(p1lo, p2lo);
        v[i][2] = _mm_unpacklo_epi32(p1hi, p2hi);
        v[i][3] = _mm_unpackhi_epi32(p1hi, p2hi);
    }
}

[[gnu::target("ssse3")]] void dv_writequads(const dv_pairjob *job, uint8_t *out) {
    const uint8_t *first = job->firsts[0];
    const uint32_t group = job->group, half = job->half, count = job->count;
    const uint32_t *rows = job->rows;
    constexpr uint32_t columns = DV_DATABYTES / 3;  // 24
    for (uint32_t j0 = 0; j0 < columns && group * j0 < count; j0 += 8)
        for (uint32_t r = 0; r < group; r += 4) {
            const uint32_t r0 = r < group - 4 ? r : group - 4;
            __m128i v[4][4];
            dv_quadblock(first, half, rows, r0, j0, v);
            for (uint32_t c = 0; c < 8; ++c) {
                const uint32_t q = c / 2, n = group * (j0 + c) + r0;
                const __m128i f01 = c & 1 ? _mm_unpackhi_epi64(v[0][q], v[1][q]) : _mm_unpacklo_epi64(v[0][q], v[1][q]);
                const __m128i f23 = c & 1 ? _mm_unpackhi_epi64(v[2][q], v[3][q]) : _mm_unpacklo_epi64(v[2][q], v[3][q]);
                uint8_t *at = out + size_t(n) * 8;
                if (n + 4 <= count) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), f01);
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 16), f23);
                } else if (n < count) {
                    alignas(16) uint8_t part[32];
                    _mm_store_si128(reinterpret_cast<__m128i *>(part), f01);
                    _mm_store_si128(reinterpret_cast<__m128i *>(part + 16), f23);
                    std::memcpy(at, part, size_t(count - n) * 8);
                }
            }
        }
    if (job->samplecount > count) std::memset(out + size_t(count) * 8, 0, size_t(job->samplecount - count) * 8);
}

#undef DV_SSSE3
}  // namespace dv_quads

// The AVX2 writer of the same: the steps of the SSSE3 one, on rows r0 + i
// in the low lane and r0 + 4 + i in the high lane of each vector, eight
// rows at a time.
namespace dv_quads256 {
#define DV_AVX2 [[gnu::target("avx2")]] [[gnu::always_inline]] inline

DV_AVX2 __m256i dv_both(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// dv_quads::dv_codes of the groups from g (low lane) and from h (high lane).
DV_AVX2 void dv_codes(const uint8_t *g, const uint8_t *h, __m256i &a, __m256i &b) {
    const __m256i lo = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(g))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 1);
    const __m256i hi = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(g + 8))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 8)), 1);
    const __m256i alo = dv_both(_mm_setr_epi8(2, 0, 5, 3, 8, 6, 11, 9, 14, 12, -1, -1, -1, -1, -1, -1));
    const __m256i ahi = dv_both(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 7, 12, 10, 15, 13));
    const __m256i blo = dv_both(_mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, -1, -1, -1, -1, -1, -1));
    const __m256i bhi = dv_both(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 8, 12, 11, 15, 14));
    const __m256i wa = _mm256_or_si256(_mm256_shuffle_epi8(lo, alo), _mm256_shuffle_epi8(hi, ahi));
    const __m256i wb = _mm256_or_si256(_mm256_shuffle_epi8(lo, blo), _mm256_shuffle_epi8(hi, bhi));
    a = _mm256_srli_epi16(wa, 4);
    b = _mm256_or_si256(_mm256_srli_epi16(_mm256_and_si256(wb, _mm256_set1_epi16(int16_t(0xFF00))), 4),
                        _mm256_and_si256(wb, _mm256_set1_epi16(0x000F)));
}

// dv_quads::dv_expand in every 16-bit lane.
DV_AVX2 __m256i dv_expand(__m256i code) {
    const __m256i y = _mm256_srai_epi16(_mm256_slli_epi16(code, 4), 4);
    const __m256i sign = _mm256_srai_epi16(y, 15);
    const __m256i z = _mm256_xor_si256(y, sign);
    const __m256i segment = _mm256_or_si256(_mm256_srli_epi16(z, 8), _mm256_set1_epi16(int16_t(0x8000)));
    const __m256i ks = dv_both(_mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i steps = dv_both(_mm_setr_epi8(1, 1, 2, 4, 8, 16, 32, 64, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i k = _mm256_shuffle_epi8(ks, segment), step = _mm256_shuffle_epi8(steps, segment);
    const __m256i x = _mm256_mullo_epi16(_mm256_sub_epi16(z, _mm256_slli_epi16(k, 8)), step);
    return _mm256_xor_si256(x, sign);
}

// v[i][q]: dv_quads::dv_quadblock's v[i][q] of row r0 + i in the low lane,
// of row r0 + 4 + i in the high lane.
DV_AVX2 void dv_quadblock(const uint8_t *first, uint32_t half, const uint32_t *rows, uint32_t r0, uint32_t j0,
                          __m256i (&v)[4][4]) {
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t *g = first + rows[r0 + i] + 3 * j0, *h = first + rows[r0 + 4 + i] + 3 * j0;
        __m256i a1, b1, a2, b2;
        dv_codes(g, h, a1, b1);
        dv_codes(g + half, h + half, a2, b2);
        a1 = dv_expand(a1);
        b1 = dv_expand(b1);
        a2 = dv_expand(a2);
        b2 = dv_expand(b2);
        const __m256i p1lo = _mm256_unpacklo_epi16(a1, b1), p1hi = _mm256_unpackhi_epi16(a1, b1);
        const __m256i p2lo = _mm256_unpacklo_epi16(a2, b2), p2hi = _mm256_unpackhi_epi16(a2, b2);
        v[i][0] = _mm256_unpacklo_epi32(p1lo, p2lo);
        v[i][1] = _mm256_unpackhi_epi32(p1lo, p2lo);
        v[i][2] = _mm256_unpacklo_epi32(p1hi, p2hi);
        v[i][3] = _mm256_unpackhi_epi32(p1hi, p2hi);
    }
}

[[gnu::target("avx2")]] void dv_writequads(const dv_pairjob *job, uint8_t *out) {
    const uint8_t *first = job->firsts[0];
    const uint32_t group = job->group, half = job->half, count = job->count;
    const uint32_t *rows = job->rows;
    constexpr uint32_t columns = DV_DATABYTES / 3;  // 24
    for (uint32_t j0 = 0; j0 < columns && group * j0 < count; j0 += 8)
        for (uint32_t r = 0; r < group; r += 8) {
            const uint32_t r0 = r < group - 8 ? r : group - 8;
            __m256i v[4][4];
            dv_quadblock(first, half, rows, r0, j0, v);
            for (uint32_t c = 0; c < 8; ++c) {
                const uint32_t q = c / 2, n = group * (j0 + c) + r0;
                // Rows r0, r0 + 1 | r0 + 4, r0 + 5 and r0 + 2, r0 + 3 | r0 + 6, r0 + 7.
                const __m256i x01 =
                    c & 1 ? _mm256_unpackhi_epi64(v[0][q], v[1][q]) : _mm256_unpacklo_epi64(v[0][q], v[1][q]);
                const __m256i x23 =
                    c & 1 ? _mm256_unpackhi_epi64(v[2][q], v[3][q]) : _mm256_unpacklo_epi64(v[2][q], v[3][q]);
                const __m256i f0 = _mm256_permute2x128_si256(x01, x23, 0x20);  // rows r0 .. r0 + 3
                const __m256i f1 = _mm256_permute2x128_si256(x01, x23, 0x31);  // rows r0 + 4 .. r0 + 7
                uint8_t *at = out + size_t(n) * 8;
                if (n + 8 <= count) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), f0);
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + 32), f1);
                } else if (n < count) {
                    alignas(32) uint8_t part[64];
                    _mm256_store_si256(reinterpret_cast<__m256i *>(part), f0);
                    _mm256_store_si256(reinterpret_cast<__m256i *>(part + 32), f1);
                    std::memcpy(at, part, size_t(count - n) * 8);
                }
            }
        }
    if (job->samplecount > count) std::memset(out + size_t(count) * 8, 0, size_t(job->samplecount - count) * 8);
}

#undef DV_AVX2
}  // namespace dv_quads256
}  // namespace

void dv_writequadsssse3(const dv_pairjob *job, uint8_t *out) { dv_quads::dv_writequads(job, out); }

void dv_writequadsavx2(const dv_pairjob *job, uint8_t *out) { dv_quads256::dv_writequads(job, out); }

void dv_writepairssse2(const dv_pairjob *job, uint8_t *out) { dv_sse2::dv_writepairsany(job, out); }

[[gnu::target("ssse3")]] void dv_writepairsssse3(const dv_pairjob *job, uint8_t *out) {
    dv_ssse3::dv_writepairsany(job, out);
}

[[gnu::target("avx2")]] void dv_writepairsavx2(const dv_pairjob *job, uint8_t *out) {
    if (job->channels == 1) dv_avx2::dv_writepairs<1>(job, out);
    else if (job->channels == 2) dv_avx2::dv_writepairs<2>(job, out);
    else dv_avx2::dv_writepairs<4>(job, out);
}

#endif
