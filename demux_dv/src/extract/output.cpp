// The output writer: the portable one and, on x86 whose baseline has SSE2,
// vector ones (extract/pairs.h) for 16-bit audio written as whole stereo
// pairs of one, two or four DIF channels in packed sample frames: SSE2, and
// SSSE3 and AVX2 where the processor has them, chosen at every call from
// what the processor reports; and SSSE3 and AVX2 ones for the four
// sub-channels of a DIF channel of 12-bit audio in packed sample frames.
#include "extract/output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dif/collect.h"
#include "extract/deshuffle.h"
#include "extract/expand12.h"
#include "extract/pairs.h"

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

// Writes the selection through `pairs` when it is exactly the pairs
// ([k][0][0] and [k][1][0]) of one, two or four DIF channels read once on
// the 16-bit path, with one system and rate, in packed sample frames (stride
// 4 bytes per pair); returns false, having written nothing, to leave it to
// the portable code. inframe: from the frame (dv_framepayload), false when
// a DIF channel's rows are not all there.
bool dv_vectorpairs(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                    [[maybe_unused]] uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected, bool inframe) {
    dv_pairjob job;
    uint32_t K = 0;
    const dv_channelaudio *lead = nullptr;
    for (uint32_t k = 0; k < DV_MAXCHANNELS; ++k) {
        const int32_t *e = selected + 4 * k;
        if (e[0] != 1 && e[1] != 1 && e[2] != 1 && e[3] != 1) continue;
        const dv_channelaudio &a = audio[k];
        if (e[0] != 1 || e[1] == 1 || e[2] != 1 || e[3] == 1 || !a.extracted || a.bits == 12) return false;
        if (lead && (a.dsf != lead->dsf || a.positions != lead->positions)) return false;
        lead = &a;
        const uint8_t *first =
            inframe ? dv_framepayload(&channels[k], a.dsf) : reinterpret_cast<const uint8_t *>(channels[k].payload);
        if (!first) return false;
        job.firsts[K++] = first;
    }
    if (K == 0 || K == 3 || stride != int32_t(4 * K)) return false;
    job.count = std::min(lead->positions, samplecount);
    if (job.count == 0) return false;
    job.channels = K;
    if (inframe) {
        job.rows = lead->dsf ? dv_framerows625.data() : dv_framerows525.data();
        job.half = DV_SEQUENCEBYTES * dv_halfsequences(lead->dsf);
    } else {
        job.rows = lead->dsf ? dv_payloadrows625.data() : dv_payloadrows525.data();
        job.half = dv_halfbytes(lead->dsf);
    }
    job.group = 9 * (lead->dsf ? 6u : 5u);
    job.samplecount = samplecount;
    // Called by name, not through a table of pointers: a direct call has no
    // function type to check, so a sanitized library needs no C++ runtime
    // of the sanitizer to be linked into a C host.
    switch (path) {
#if DV_PAIRS_X86
    case DV_OUTPUT_SSE2: dv_writepairssse2(&job, out_buffer); return true;
    case DV_OUTPUT_SSSE3: dv_writepairsssse3(&job, out_buffer); return true;
    case DV_OUTPUT_AVX2: dv_writepairsavx2(&job, out_buffer); return true;
#endif
    default: return false;
    }
}

// Writes the selection through the 12-bit writer when it is exactly the four
// sub-channels of one DIF channel read once on the 12-bit path, in packed
// sample frames (stride 8); false, having written nothing, otherwise (the
// SSE2 path has no 12-bit writer). inframe: as for dv_vectorpairs.
bool dv_vectorquads(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                    [[maybe_unused]] uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected, bool inframe) {
    if (stride != 8) return false;
    uint32_t k = DV_MAXCHANNELS;
    for (uint32_t entry = 0; entry < 16; ++entry) {
        if (selected[entry] != 1) continue;
        if (k == DV_MAXCHANNELS) k = entry / 4;
        if (entry / 4 != k) return false;
    }
    if (k == DV_MAXCHANNELS) return false;
    const int32_t *e = selected + 4 * k;
    const dv_channelaudio &a = audio[k];
    if (e[0] != 1 || e[1] != 1 || e[2] != 1 || e[3] != 1 || !a.extracted || a.bits != 12) return false;
    dv_pairjob job;
    job.count = std::min(a.positions, samplecount);
    if (job.count == 0 || job.count > dv_heldpositions(a.dsf, 12)) return false;
    job.firsts[0] =
        inframe ? dv_framepayload(&channels[k], a.dsf) : reinterpret_cast<const uint8_t *>(channels[k].payload);
    if (!job.firsts[0]) return false;
    job.channels = 1;
    if (inframe) {
        job.rows = a.dsf ? dv_framerows625.data() : dv_framerows525.data();
        job.half = DV_SEQUENCEBYTES * dv_halfsequences(a.dsf);
    } else {
        job.rows = a.dsf ? dv_payloadrows625.data() : dv_payloadrows525.data();
        job.half = dv_halfbytes(a.dsf);
    }
    job.group = 9 * dv_halfsequences(a.dsf);
    job.samplecount = samplecount;
    switch (path) {
#if DV_PAIRS_X86
    case DV_OUTPUT_SSSE3: dv_writequadsssse3(&job, out_buffer); return true;
    case DV_OUTPUT_AVX2: dv_writequadsavx2(&job, out_buffer); return true;
#endif
    default: return false;
    }
}

// The vector writers that take the selection, if one does.
bool dv_vectorwrite(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected,
                    bool inframe) {
    return dv_vectorpairs(path, channels, audio, out_buffer, samplecount, stride, selected, inframe) ||
           dv_vectorquads(path, channels, audio, out_buffer, samplecount, stride, selected, inframe);
}

// The writer; a vector path, when given, takes the selections it can write.
void dv_writeoutputwith(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                        uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected) {
    if (samplecount == 0) return;
    if (path != DV_OUTPUT_PORTABLE &&
        dv_vectorwrite(path, channels, audio, out_buffer, samplecount, stride, selected, false))
        return;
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

bool dv_outputpathruns(dv_outputpath path) {
    switch (path) {
    case DV_OUTPUT_PORTABLE: return true;
#if DV_PAIRS_X86
    case DV_OUTPUT_SSE2: return true;
    case DV_OUTPUT_SSSE3: return __builtin_cpu_supports("ssse3");
    case DV_OUTPUT_AVX2: return __builtin_cpu_supports("avx2");
#endif
    default: return false;
    }
}

dv_outputpath dv_bestoutputpath() {
#if DV_PAIRS_X86
    if (__builtin_cpu_supports("avx2")) return DV_OUTPUT_AVX2;
    if (__builtin_cpu_supports("ssse3")) return DV_OUTPUT_SSSE3;
    return DV_OUTPUT_SSE2;
#else
    return DV_OUTPUT_PORTABLE;
#endif
}

void dv_writeoutput(const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected) {
    dv_writeoutputwith(dv_bestoutputpath(), channels, audio, out_buffer, samplecount, stride,
                       selected);
}

bool dv_writeframeoutputthrough(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                                uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected) {
    if (samplecount == 0) return true;
    return path != DV_OUTPUT_PORTABLE && dv_outputpathruns(path) &&
           dv_vectorwrite(path, channels, audio, out_buffer, samplecount, stride, selected, true);
}

bool dv_writeframeoutput(const dv_channelstate *channels, const dv_channelaudio *audio, uint8_t *out_buffer,
                         uint32_t samplecount, int32_t stride, const int32_t *selected) {
    return dv_writeframeoutputthrough(dv_bestoutputpath(), channels, audio, out_buffer, samplecount, stride,
                                      selected);
}

void dv_writeoutputportable(const dv_channelstate *channels, const dv_channelaudio *audio,
                            uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                            const int32_t *selected) {
    dv_writeoutputwith(DV_OUTPUT_PORTABLE, channels, audio, out_buffer, samplecount, stride, selected);
}

void dv_writeoutputthrough(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                           uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected) {
    dv_writeoutputwith(dv_outputpathruns(path) ? path : DV_OUTPUT_PORTABLE, channels, audio, out_buffer,
                       samplecount, stride, selected);
}
