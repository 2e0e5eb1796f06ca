// The raw DIF frame source over 256 MB in memory: a stream of valid 525/60
// frames, and 256 MB of zeros (and of noise) in which the search for a frame
// finds none. Finding nothing in zeros must cost no more than reading valid
// frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "dvbuilder.h"
#include "source/byte_source.h"
#include "source/raw_dif.h"

namespace {

constexpr size_t kBytes = 256u << 20;

const std::vector<uint8_t> &valid() {
    static const std::vector<uint8_t> bytes = [] {
        const std::vector<uint8_t> frame = dvtest::build_frame({dvtest::consumer(0)});
        std::vector<uint8_t> v;
        v.reserve(kBytes);
        while (v.size() + frame.size() <= kBytes) v.insert(v.end(), frame.begin(), frame.end());
        return v;
    }();
    return bytes;
}

const std::vector<uint8_t> &noise() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(kBytes);
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto &b : v) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = uint8_t(x >> 24);
        }
        return v;
    }();
    return bytes;
}

const std::vector<uint8_t> &zeros() {
    static const std::vector<uint8_t> bytes(kBytes, 0);
    return bytes;
}

// Reads all of `bytes`; counts the frames and the skipped bytes.
void read_through(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    dvaudio::Batch batch;
    uint64_t frames = 0, skipped = 0;
    for (auto _ : state) {
        auto in = dvaudio::memory_source(bytes.data(), bytes.size());
        auto source = dvaudio::raw_dif_source(*in);
        while (source->next_batch(batch, 256)) {
            frames += batch.frames.size();
            for (const auto &s : batch.skipped) skipped += s.bytes;
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.counters["skipped_bytes"] = double(skipped) / double(state.iterations());
}

void BM_ReadValid(benchmark::State &state) { read_through(state, valid()); }
void BM_ResyncZeros(benchmark::State &state) { read_through(state, zeros()); }
void BM_ResyncNoise(benchmark::State &state) { read_through(state, noise()); }

}  // namespace

BENCHMARK(BM_ReadValid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResyncZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResyncNoise)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
