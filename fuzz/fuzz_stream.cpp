// The tool's first two stages on any bytes: the frame source finds frames
// (or skips bytes) and every frame goes through the decode stage.
#include "decode/decode.h"
#include "fuzz_common.h"
#include "source/open.h"

#ifdef DV_LIBFUZZER
#include "mutate.h"
DV_FUZZ_MUTATOR(0, 0)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto bytes = dvaudio::memory_source(data, size);
    std::unique_ptr<dvaudio::FrameSource> source;
    try {
        source = dvaudio::open_frame_source(*bytes);
    } catch (const std::exception &) {
        return 0;  // a container too damaged to read: a clear error, not a crash
    }
    dvaudio::Batch batch;
    dvaudio::DecodedFrame d;
    try {
        while (source->next_batch(batch, 64))
            for (const dvaudio::Frame &f : batch.frames) {
                if (f.kind != dvaudio::Frame::Kind::gap)
                    dvfuzz::check(f.offset + f.length <= size, "frame past the end of the input");
                dvaudio::decode_frame(f, dvaudio::DecodeOptions{}, d);
                dvfuzz::check(d.kind != dvaudio::FrameKind::audio || d.pcm.size() == size_t(d.count) * d.config.channels(),
                              "samples and count disagree");
            }
    } catch (const std::exception &) {
    }
    return 0;
}
