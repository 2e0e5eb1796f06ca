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
}  // namespace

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
