// Per-frame cost of reading the recording metadata (timecode, recording
// date and time, REC START/END) that dvaudio reads from every frame, beside
// the probe whose block report gives the audio blocks' packs: on
// frames from a real encoder (both systems) and on a 100 Mbit/s frame of
// four DIF channels carrying the same packs; hot (the same frame again) and
// cold (a walk over distinct copies larger than the last-level cache).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/recording.h"
#include "dv_internal.h"
#include "dvbuilder.h"
#include "frames.h"

namespace {

std::vector<uint8_t> first_frame(const char *file, uint32_t size) {
    std::vector<uint8_t> dv = dvtest::read_fixture(file);
    dv.resize(size);
    return dv;
}

// Four 525/60 DIF channels whose header areas (subcode and VAUX blocks) and
// audio-block packs are those of the encoder's frame.
std::vector<uint8_t> four_channels(const std::vector<uint8_t> &encoded) {
    std::vector<dvtest::ChannelPlan> plans;
    for (uint8_t n = 0; n < 4; ++n) plans.push_back(dvtest::dv100(n));
    std::vector<uint8_t> f = dvtest::build_frame(plans);
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t s = 0; s < 10; ++s) {
            const uint32_t at = s * 12000, to = c * 120000 + at;
            std::memcpy(f.data() + to + 80, encoded.data() + at + 80, 5 * 80);
            for (uint32_t k = 0; k < 9; ++k)
                std::memcpy(f.data() + to + dvtest::audio_block(0, k) + 3,
                            encoded.data() + at + dvtest::audio_block(0, k) + 3, 5);
        }
    return f;
}

const std::vector<uint8_t> &frame(int which) {
    static const std::vector<uint8_t> ntsc = first_frame("rec_ntsc_df.dv", 120000);
    static const std::vector<uint8_t> pal = first_frame("rec_pal_wrap.dv", 144000);
    static const std::vector<uint8_t> four = four_channels(ntsc);
    return which == 0 ? ntsc : which == 1 ? pal : four;
}

void BM_read_frame_meta(benchmark::State &state, int which, bool cold) {
    const std::vector<uint8_t> &f = frame(which);
    std::vector<uint8_t> buf;
    size_t count = 1;
    if (cold) {
        count = (64u << 20) / f.size();
        buf.resize(count * f.size());
        for (size_t i = 0; i < count; ++i) std::memcpy(buf.data() + i * f.size(), f.data(), f.size());
    }
    // The packs of the audio blocks come from the probe that the decode
    // stage makes anyway; its block report is made once here.
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_blockreport blocks;
    dv_probeframe(f.data(), uint32_t(f.size()), &info, DV_POLICY_STRUCTURAL, nullptr, &blocks);
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t *p = cold ? buf.data() + (i++ % count) * f.size() : f.data();
        benchmark::DoNotOptimize(dvaudio::read_frame_meta(p, uint32_t(f.size()), blocks));
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_read_frame_meta, 525_60_hot, 0, false);
BENCHMARK_CAPTURE(BM_read_frame_meta, 625_50_hot, 1, false);
BENCHMARK_CAPTURE(BM_read_frame_meta, 100Mbit_525_60_hot, 2, false);
BENCHMARK_CAPTURE(BM_read_frame_meta, 525_60_cold, 0, true);
BENCHMARK_CAPTURE(BM_read_frame_meta, 100Mbit_525_60_cold, 2, true);

}  // namespace

BENCHMARK_MAIN();
