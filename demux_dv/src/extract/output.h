// Output straight from the audio data: the selected sub-channels of the DIF
// channels that a buffer holds once are deshuffled (and expanded) directly
// into the host's buffer, column by column, with the bytes that the sample
// planes would have held. (A buffer that holds a DIF channel more than once
// goes through the planes and dv_interleave instead, so that the later
// reading overwrites the earlier one sample by sample.)
#ifndef DV_EXTRACT_OUTPUT_H
#define DV_EXTRACT_OUTPUT_H

#include <cstdint>

#include "dif/context.h"

// How a DIF channel's audio was taken in this call.
struct dv_channelaudio {
    uint8_t extracted;  // its audio was read (its payload holds the last reading)
    uint8_t inplanes;   // read more than once: the earlier readings are in the planes
    uint8_t dsf;
    uint8_t bits;
    uint32_t positions;  // sample positions of each half that the reading fills
};

// Writes samplecount sample frames of the selected sub-channels (entries
// equal to 1, [DIF channel][half][member] order), `stride` bytes apart, from
// the payloads of the extracted DIF channels; zeros for the others.
void dv_writeoutput(const dv_channelstate *channels, const dv_channelaudio *audio,
                    uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                    const int32_t *selected);

// The same straight from the frame, where every extracted DIF channel that
// the selection names has its rows there (dv_framepayload) and a vector
// path of the best (or the given) one writes the selection: returns true
// having written what dv_writeoutput writes, or false having written
// nothing.
bool dv_writeframeoutput(const dv_channelstate *channels, const dv_channelaudio *audio, uint8_t *out_buffer,
                         uint32_t samplecount, int32_t stride, const int32_t *selected);

// The paths of the writer: the portable code, and the vector writers of the
// usual stereo where the build has them (x86 with SSE2 in its baseline) and
// the processor runs them.
enum dv_outputpath : uint32_t {
    DV_OUTPUT_PORTABLE,
    DV_OUTPUT_SSE2,
    DV_OUTPUT_SSSE3,
    DV_OUTPUT_AVX2,
    DV_OUTPUTPATHS
};

// Whether this build and processor run the path.
bool dv_outputpathruns(dv_outputpath path);

// The path dv_writeoutput takes: the fastest that runs.
dv_outputpath dv_bestoutputpath();

// dv_writeoutput through one path (the portable code where it does not
// run), for tests that compare the paths.
void dv_writeoutputthrough(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                           uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected);

bool dv_writeframeoutputthrough(dv_outputpath path, const dv_channelstate *channels, const dv_channelaudio *audio,
                                uint8_t *out_buffer, uint32_t samplecount, int32_t stride, const int32_t *selected);

// The same through the portable code alone (what hosts without a vector
// path run), for tests that compare the two.
void dv_writeoutputportable(const dv_channelstate *channels, const dv_channelaudio *audio,
                            uint8_t *out_buffer, uint32_t samplecount, int32_t stride,
                            const int32_t *selected);

#endif
