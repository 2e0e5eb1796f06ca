// Per-frame cost of the decode stage of dvaudio (decode_frame: the library's
// probe and extraction, the damage of the audio blocks, the recording
// metadata, the error-code counts), hot (one frame again and again) and cold
// (distinct copies larger than the last-level cache), on the bundled sample's
// frames, on a frame read although the format rules refuse it, and with the
// quality report's measures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "dvbuilder.h"

namespace {

// The first frame of the bundled sample (525/60 consumer DV).
std::vector<uint8_t> sample_frame() {
    std::ifstream in(std::string(DV_SAMPLES) + "/sample.dv", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(120000);
    return bytes;
}

// Two 50 Mbit/s DIF channels with unlocked audio: read under the structural
// policy, with the strict rules' reason.
std::vector<uint8_t> nonconformant_frame() {
    dvtest::ChannelPlan first = dvtest::dv50(0), second = dvtest::dv50(1);
    dvtest::SourcePack p;
    p.lf = 1;
    first.set_source(p);
    second.set_source(p);
    return dvtest::build_frame({first, second});
}

const std::vector<uint8_t> &frame(int which) {
    static const std::vector<uint8_t> sample = sample_frame();
    static const std::vector<uint8_t> relaxed = nonconformant_frame();
    return which == 0 ? sample : relaxed;
}

void BM_decode_frame(benchmark::State &state, int which, bool cold, bool measure) {
    const std::vector<uint8_t> &f = frame(which);
    std::vector<uint8_t> buf;
    size_t count = 1;
    if (cold) {
        count = (256u << 20) / f.size();
        buf.resize(count * f.size());
        for (size_t i = 0; i < count; ++i) std::memcpy(buf.data() + i * f.size(), f.data(), f.size());
    }
    dvaudio::DecodeOptions options;
    options.measure = measure;
    dvaudio::DecodedFrame out;
    size_t i = 0;
    for (auto _ : state) {
        dvaudio::Frame fr;
        fr.data = cold ? buf.data() + (i++ % count) * f.size() : f.data();
        fr.length = uint32_t(f.size());
        dvaudio::decode_frame(fr, options, out);
        benchmark::DoNotOptimize(out.count);
        benchmark::ClobberMemory();
    }
    if (out.kind != dvaudio::FrameKind::audio) state.SkipWithError("the frame did not decode");
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_decode_frame, sample_hot, 0, false, false);
BENCHMARK_CAPTURE(BM_decode_frame, sample_cold, 0, true, false);
BENCHMARK_CAPTURE(BM_decode_frame, sample_measured_hot, 0, false, true);
BENCHMARK_CAPTURE(BM_decode_frame, nonconformant_50Mbit_hot, 1, false, false);
BENCHMARK_CAPTURE(BM_decode_frame, nonconformant_50Mbit_cold, 1, true, false);

}  // namespace

BENCHMARK_MAIN();
