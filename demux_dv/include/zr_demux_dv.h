/*
 * zr_demux_dv - PCM audio out of DV frames (DIF streams).
 *
 * A host hands the library one frame at a time: the bytes of one, two or
 * four DIF channels laid back to back (consumer DV and 25 Mbit/s: one DIF
 * channel of 120000 bytes in 525/60 or 144000 bytes in 625/50; 50 Mbit/s:
 * two; 100 Mbit/s: four). The library either reports the frame's audio
 * configuration (dv_getaudioinfo) or copies the frame's audio samples into
 * the host's buffer as interleaved 16-bit little-endian PCM (dv_demuxaudio).
 *
 * Contract shared by every call:
 *   - The library opens no files, keeps no state between calls, starts no
 *     threads and allocates no heap memory. It reads only data[0, length)
 *     and writes only the record fields that `size` covers and the output
 *     bytes described at dv_demuxaudio.
 *   - All working memory lives on the calling thread's stack (the working
 *     record of one frame, under 100 KiB). DV_STACK_BYTES is a safe bound:
 *     run the calls on a thread with at least that much stack to spare.
 *   - Calls on different threads are independent as long as each uses its
 *     own record and buffers. A record must not be used by two calls at
 *     once: extraction may write its `selected` entries.
 *   - Pointers are not tested for null; they must be valid.
 *   - Frame, output buffer, out_count and record belong to the host; the
 *     library touches them only during a call.
 */
#ifndef ZR_DEMUX_DV_H
#define ZR_DEMUX_DV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(ZR_DEMUX_DV_BUILD)
#    define DV_API __declspec(dllexport)
#  else
#    define DV_API
#  endif
#elif defined(__GNUC__)
#  define DV_API __attribute__((visibility("default")))
#else
#  define DV_API
#endif

/* Result codes (signed 32-bit; 8 to 16 are not used). */
#define DV_OK 0            /* success */
#define DV_ERR_BLOCKS 1    /* a DIF sequence does not yield nine audio blocks */
#define DV_ERR_SIZE 2      /* buffer too short for a DIF channel it holds */
#define DV_ERR_FORMAT 3    /* the frame fits none of the DV layouts */
#define DV_ERR_INFOSIZE 4  /* extraction: record `size` below 252 */
#define DV_ERR_NOAUDIO 5   /* extraction: no `present` entry set */
#define DV_ERR_NOSELECT 6  /* extraction: `selectall` 0 and nothing selected */
#define DV_ERR_SELECT 7    /* extraction: a selected sub-channel is absent */
#define DV_ERR_STRIDE 17   /* extraction: `stride` out of range */

/* Stack a call of dv_getaudioinfo or dv_demuxaudio needs, with margin. */
#define DV_STACK_BYTES (128u * 1024u)

/*
 * Output buffer. No frame yields more than DV_MAX_SAMPLES sample frames per
 * sub-channel (625/50 at 48 kHz with the largest AF_SIZE the format rules
 * admit). The probe's samplesperframe entries give the count of the frame
 * probed; the count changes from frame to frame (1600 and 1602 alternate in
 * 525/60 at 48 kHz), so a host that reuses one record for many frames sizes
 * its buffer with DV_OUTBUFFER_BYTES(stride), which is safe for every frame.
 */
#define DV_MAX_SAMPLES 1936u
#define DV_OUTBUFFER_BYTES(stride) ((size_t)(stride) * DV_MAX_SAMPLES)

/* Sizes of the record that the library knows. */
#define DV_AUDIOINFO_SIZE 316u     /* the full record */
#define DV_AUDIOINFO_MINEXTRACT 252u /* least `size` that extraction takes */

/*
 * The audio info record: 79 32-bit fields at fixed byte offsets, no gaps.
 *
 * Sub-channels are indexed [DIF channel 0..3][half 0..1][member 0..1]:
 * half 0 is the first half of the DIF channel's DIF sequences, half 1 the
 * second; member 0 is the one 16-bit channel of a half or the first of its
 * two 12-bit channels, member 1 the second 12-bit channel. The output
 * order of dv_demuxaudio is this same order, DIF channel outermost.
 *
 * Size gating: the host sets `size` before every call. The library reads
 * or writes the field at byte offset X only when size >= X + 4 (unsigned),
 * never writes `size` and never touches byte 316 or beyond. A host may
 * therefore pass a shorter record; extraction needs size >= 252 (through
 * `stride`).
 */
typedef struct dv_audioinfo {
    uint32_t size;            /*   0: declared size of the record, host-set */
    int32_t tag;              /*   4: 4 after a probe that found audio */
    int32_t channelcount;     /*   8: present sub-channels, 0..8 */
    int32_t samplerate;       /*  12: 48000, 44100 or 32000 */
    int32_t bitspersample;    /*  16: as the frame codes it: 16, 12 or 20 */
    int32_t sampleframesize;  /*  20: 2 x channelcount */
    int32_t audioblocks;      /*  24: audio blocks per frame (x2 for 12-bit) */
    int32_t reserved1[4];     /*  28: cleared by the probe */
    int32_t present[4][2][2]; /*  44: 1 where the frame carries that audio */
    int32_t selected[4][2][2];/* 108: 1 where the host wants it output */
    int32_t selectall;        /* 172: non-zero: output every present one */
    int32_t reserved2[17];    /* 176: written as 0 by the probe */
    int32_t lockedflag;       /* 244: LF bit of the AAUX source pack */
    int32_t stride;           /* 248: bytes per output sample frame, 2..16 */
    int32_t samplesperframe[4][2][2]; /* 252: samples this frame carries */
} dv_audioinfo;

#if defined(__cplusplus)
#  define DV_STATIC_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define DV_STATIC_CHECK(name, cond) _Static_assert(cond, #name)
#else
#  define DV_STATIC_CHECK(name, cond) \
      typedef char dv_static_check_##name[(cond) ? 1 : -1]
#endif
DV_STATIC_CHECK(size_316, sizeof(dv_audioinfo) == 316);
DV_STATIC_CHECK(off_size, offsetof(dv_audioinfo, size) == 0);
DV_STATIC_CHECK(off_tag, offsetof(dv_audioinfo, tag) == 4);
DV_STATIC_CHECK(off_channelcount, offsetof(dv_audioinfo, channelcount) == 8);
DV_STATIC_CHECK(off_samplerate, offsetof(dv_audioinfo, samplerate) == 12);
DV_STATIC_CHECK(off_bitspersample, offsetof(dv_audioinfo, bitspersample) == 16);
DV_STATIC_CHECK(off_sampleframesize, offsetof(dv_audioinfo, sampleframesize) == 20);
DV_STATIC_CHECK(off_audioblocks, offsetof(dv_audioinfo, audioblocks) == 24);
DV_STATIC_CHECK(off_reserved1, offsetof(dv_audioinfo, reserved1) == 28);
DV_STATIC_CHECK(off_present, offsetof(dv_audioinfo, present) == 44);
DV_STATIC_CHECK(off_selected, offsetof(dv_audioinfo, selected) == 108);
DV_STATIC_CHECK(off_selectall, offsetof(dv_audioinfo, selectall) == 172);
DV_STATIC_CHECK(off_reserved2, offsetof(dv_audioinfo, reserved2) == 176);
DV_STATIC_CHECK(off_lockedflag, offsetof(dv_audioinfo, lockedflag) == 244);
DV_STATIC_CHECK(off_stride, offsetof(dv_audioinfo, stride) == 248);
DV_STATIC_CHECK(off_samplesperframe, offsetof(dv_audioinfo, samplesperframe) == 252);
#undef DV_STATIC_CHECK

/*
 * Probe one frame.
 *
 * Clears every field of *info that `size` covers (except `size`) before it
 * checks anything, so a failed probe leaves zeros. On DV_OK the record
 * describes the frame: present sub-channels and their sample counts, rate,
 * quantisation, and extraction defaults (selectall 1, selected = present,
 * stride = sampleframesize). A frame whose DIF channels all have TF1 set
 * gives DV_OK with the record still cleared.
 *
 * Results: DV_OK, DV_ERR_BLOCKS, DV_ERR_SIZE (length below 120000 or a DIF
 * channel past the end), DV_ERR_FORMAT (DIF channels not numbered 0, 1, 2, 3
 * in order, or no DV layout fits).
 *
 * An audio block whose own DIF sequence number is 12..15 or whose block
 * number is 9 or above has no place among a DIF channel's audio data: its
 * 72 data bytes are dropped (the samples there read as zero), its AAUX pack
 * is still read, and it still counts among the nine audio blocks of its DIF
 * sequence.
 */
DV_API int32_t dv_getaudioinfo(const uint8_t *data, uint32_t length,
                               dv_audioinfo *info);

/*
 * Extract the selected sub-channels of one frame.
 *
 * `info` is a record filled by dv_getaudioinfo, possibly edited by the host
 * (clear `selectall` and edit `selected`; change `stride` to 2..16). The
 * record, not the frame, decides which DIF channels are read and which
 * sub-channels reach the output. While `selectall` is non-zero, extraction
 * copies `present` into `selected`.
 *
 * Checks, in this order, before the frame is looked at: size >= 252
 * (DV_ERR_INFOSIZE, *out_count untouched); then *out_count = 0; a present
 * entry (DV_ERR_NOAUDIO); with selectall 0: a selected entry
 * (DV_ERR_NOSELECT) that is present (DV_ERR_SELECT); stride from 2 to 16 and
 * at least 2 x the number of sub-channels written and, with selectall set,
 * at least `sampleframesize` (DV_ERR_STRIDE).
 *
 * Output: sample frame i at out_buffer[i * stride]; in it every selected
 * sub-channel in [DIF channel][half][member] order takes two bytes, low
 * byte first. Bytes of a sample frame after the last selected sub-channel
 * are never written. *out_count receives the sample frames written: the
 * count of the first half's AAUX source pack of the DIF channel read last,
 * or of its second half's when only the second half carries a channel, so
 * never more than the probe's largest samplesperframe entry for that frame
 * and never more than DV_MAX_SAMPLES. out_buffer must hold stride x that
 * many bytes: stride x the probe's largest samplesperframe for the frame
 * probed, DV_OUTBUFFER_BYTES(stride) for a record reused across frames.
 * The output is written only after the whole frame was walked without
 * failure; on any failure *out_count is 0 and out_buffer is untouched.
 * Selected sub-channels of DIF channels with TF1 set or not in the buffer
 * come out as zeros.
 *
 * 12-bit audio declared at 44.1 or 48 kHz cannot fit a DIF channel's audio
 * data areas (they hold 1080 (525/60) or 1296 (625/50) 12-bit samples per
 * channel, fewer than those rates need): such a frame is refused with
 * DV_ERR_FORMAT rather than output in part.
 *
 * Results: any of the codes above.
 */
DV_API int32_t dv_demuxaudio(const uint8_t *data, uint32_t length,
                             uint8_t *out_buffer, uint32_t *out_count,
                             dv_audioinfo *info);

/*
 * API extension query. dv_demuxGetAPIExt(DV_APIEXT_ID) returns the query
 * callback; any other id gives NULL. The callback answers, writing at `out`
 * (the host provides the room; no terminating zero is written):
 *   DV_APIEXT_QUERY_ONE      the 32-bit integer 1 (4 bytes)
 *   DV_APIEXT_QUERY_VERSION  the version string "8.5.0.40805" (11 bytes)
 *   DV_APIEXT_QUERY_PLATFORM the platform string "ZRPLATFORM_X64" (14 bytes)
 * and returns 0; any other query, or a null `out`, returns 1 and writes
 * nothing. Thread-safe; the pointer stays valid while the library is loaded.
 *
 * The version string is the interface version that hosts of this API test
 * for, fixed for compatibility; it is not the package version (the SONAME
 * and the CMake/pkg-config version say that).
 */
#define DV_APIEXT_ID 1
#define DV_APIEXT_QUERY_ONE 3
#define DV_APIEXT_QUERY_VERSION 4
#define DV_APIEXT_QUERY_PLATFORM 5

typedef int32_t (*dv_apiext_fn)(int32_t query, void *out);

DV_API dv_apiext_fn dv_demuxGetAPIExt(int32_t id);

#ifdef __cplusplus
}
#endif

#endif /* ZR_DEMUX_DV_H */
