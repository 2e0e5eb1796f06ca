// The vector writers of the usual stereo: the pairs (first half, second
// half) of one, two or four DIF channels of 16-bit audio, one system and
// rate, read once each, as packed sample frames of 4 bytes per DIF channel.
// On x86 whose baseline has SSE2: an SSE2 writer, and SSSE3 and AVX2 writers
// that the caller runs only where the processor has them (dv_vectorpairs in
// extract/output.cpp); and SSSE3 and AVX2 writers of the four sub-channels
// of one DIF channel of 12-bit audio (dv_vectorquads). Every writer writes exactly
// the bytes the portable writer does.
#ifndef DV_EXTRACT_PAIRS_H
#define DV_EXTRACT_PAIRS_H

#include <cstdint>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define DV_PAIRS_X86 1
#else
#define DV_PAIRS_X86 0
#endif

// What a writer writes: sample n = group x j + r of the first half lies at
// byte rows[r] + 2j from firsts[k], that of the second half `half` bytes
// further (a grid of `group` rows by 36 columns; a writer reads nothing but
// the 72 bytes of each row's data areas);
// `count` sample frames come from the payloads, zeros follow up to
// samplecount.
struct dv_pairjob {
    // Each DIF channel's payload, seen as one flat array, or its first byte
    // in the frame where its usual audio blocks hold every row.
    const uint8_t *firsts[4];
    uint32_t channels;         // 1, 2 or 4, in output order
    const uint32_t *rows;      // dv_payloadrows525/625, or dv_framerows525/625
    uint32_t group;            // rows of the grid: 9 x the DIF sequences of a half
    uint32_t half;             // bytes from the first half's rows to the second's
    uint32_t count;            // 1 .. group x 36
    uint32_t samplecount;      // at least count
};

#if DV_PAIRS_X86
void dv_writepairssse2(const dv_pairjob *job, uint8_t *out);
void dv_writepairsssse3(const dv_pairjob *job, uint8_t *out);  // SSSE3 processors only
void dv_writepairsavx2(const dv_pairjob *job, uint8_t *out);   // AVX2 processors only
// The four sub-channels of one DIF channel of 12-bit audio (firsts[0],
// channels 1; three-byte groups, a grid of `group` rows by 24 columns,
// count up to group x 24) expanded, as sample frames of 8 bytes back to
// back; SSSE3 (AVX2) processors only.
void dv_writequadsssse3(const dv_pairjob *job, uint8_t *out);
void dv_writequadsavx2(const dv_pairjob *job, uint8_t *out);  // AVX2 processors only
#endif

#endif
