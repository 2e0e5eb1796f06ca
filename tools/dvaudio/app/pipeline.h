// The pipeline of one input: its frame source is read on a thread of its
// own, batches of frames are decoded on the shared pool while earlier ones
// go through the timeline and the sinks, and every frame reaches the
// caller in stream order. Where the process may run on one CPU only, the
// stages take turns on the calling thread instead.
#ifndef DVAUDIO_APP_PIPELINE_H
#define DVAUDIO_APP_PIPELINE_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "app/pool.h"
#include "decode/decode.h"
#include "source/frame_source.h"

namespace dvaudio {

struct PipelineEvents {
    // Every frame in stream order, with its index.
    std::function<void(uint64_t index, const Frame &, const DecodedFrame &)> frame;
    // Bytes skipped before frame `before_frame`, in stream order.
    std::function<void(const Skipped &)> skipped;
};

// Counters that a progress display reads.
struct PipelineCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> frames{0};
};

// Runs the source to its end. Throws what the source or the events throw
// (InputError from the source after every frame before the failure was
// delivered).
void run_pipeline(FrameSource &source, Pool &pool, const DecodeOptions &options,
                  const PipelineEvents &events, PipelineCounters *counters);

}  // namespace dvaudio

#endif
