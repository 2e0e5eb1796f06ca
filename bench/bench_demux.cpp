// Per-frame cost of the library, hot (the same frame again and again) and
// cold (a walk over 3000 distinct frames, far beyond the last-level cache),
// beside two floors and a plain copy of the frame and, when built with it,
// libavformat's DV demuxer on the same frames; and the output writer alone,
// through each of its paths that runs here, on the audio of the frame as an
// extraction leaves it. Floor (a) clears a working
// record and copies the audio data areas; floor (b) is the least work that
// an exact result needs: byte 0 of every block up to the ninth audio block
// of each DIF sequence (any of them could say it is an audio block) and a
// copy of every audio data area.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dif/bits.h"
#include "dif/collect.h"
#include "dv_internal.h"
#include "dvbuilder.h"
#include "extract/output.h"
#include "frames.h"
#include "zr_demux_dv.h"

#ifdef DV_BENCH_LIBAV
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#endif

using namespace dvtest;

namespace {

struct Layout {
    std::string name;
    std::vector<uint8_t> frame;
};

std::vector<Layout> layouts() {
    std::vector<Layout> out;
    std::map<std::string, std::vector<uint8_t>> byname;
    for (auto &f : sample_frames()) byname[f.name] = f.bytes;
    out.push_back({"525_60_16bit_48k_stereo", byname["ntsc_48k#1"]});
    out.push_back({"625_50_16bit_48k_stereo", byname["pal_48k#0"]});
    out.push_back({"525_60_12bit_32k_4ch", byname["12-bit dsf 0"]});
    out.push_back({"50Mbit_525_60", byname["50 Mbit/s dsf 0"]});
    out.push_back({"100Mbit_525_60", byname["100 Mbit/s dsf 0"]});
    return out;
}

const std::vector<Layout> &all() {
    static const std::vector<Layout> l = layouts();
    return l;
}

// 3000 distinct copies of a frame (audio data bytes varied), at most 384 MiB
// (so fewer of the larger frames); one layout's at a time is kept.
const std::vector<uint8_t> &cold_buffer(size_t index, size_t *count) {
    static size_t held = SIZE_MAX;
    static std::vector<uint8_t> buf;
    const auto &frame = all()[index].frame;
    const size_t n = std::min<size_t>(3000, (384u << 20) / frame.size());
    *count = n;
    if (held != index) {
        held = index;
        buf.assign(n * frame.size(), 0);
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(buf.data() + i * frame.size(), frame.data(), frame.size());
            buf[i * frame.size() + 6 * 80 + 8 + (i % 72)] ^= uint8_t(i);
        }
    }
    return buf;
}

dv_audioinfo probe_of(const std::vector<uint8_t> &f) {
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_getaudioinfo(f.data(), uint32_t(f.size()), &info);
    return info;
}

template <class Body>
void per_frame(benchmark::State &state, bool cold, size_t index, Body body) {
    const auto &frame = all()[index].frame;
    size_t count = 1;
    const std::vector<uint8_t> *buf = cold ? &cold_buffer(index, &count) : nullptr;
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t *p = cold ? buf->data() + (i++ % count) * frame.size() : frame.data();
        body(p, uint32_t(frame.size()));
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_probe(benchmark::State &state, size_t index, bool cold) {
    per_frame(state, cold, index, [](const uint8_t *p, uint32_t n) {
        dv_audioinfo info;
        info.size = sizeof info;
        benchmark::DoNotOptimize(dv_getaudioinfo(p, n, &info));
        benchmark::ClobberMemory();
    });
}

void BM_extract(benchmark::State &state, size_t index, bool cold) {
    const dv_audioinfo probed = probe_of(all()[index].frame);
    static uint8_t out[1944 * 16];
    per_frame(state, cold, index, [&](const uint8_t *p, uint32_t n) {
        dv_audioinfo info = probed;
        uint32_t count;
        benchmark::DoNotOptimize(dv_demuxaudio(p, n, out, &count, &info));
        benchmark::ClobberMemory();
    });
}

void BM_probe_extract(benchmark::State &state, size_t index, bool cold) {
    static uint8_t out[1944 * 16];
    per_frame(state, cold, index, [&](const uint8_t *p, uint32_t n) {
        dv_audioinfo info;
        info.size = sizeof info;
        dv_getaudioinfo(p, n, &info);
        uint32_t count;
        benchmark::DoNotOptimize(dv_demuxaudio(p, n, out, &count, &info));
        benchmark::ClobberMemory();
    });
}

// Floor (a): clear a context of the working record's size and copy the
// frame's audio data areas (9 per DIF sequence, 72 bytes each).
void BM_floor(benchmark::State &state, size_t index, bool cold) {
    std::vector<uint8_t> ctx(dv_workingrecordbytes());
    static uint8_t sink[4][12][9][72];
    per_frame(state, cold, index, [&](const uint8_t *p, uint32_t n) {
        std::memset(ctx.data(), 0, ctx.size());
        benchmark::ClobberMemory();
        const uint32_t channels = n / (p[3] & 0x80 ? 144000 : 120000);
        const uint32_t sequences = p[3] & 0x80 ? 12 : 10;
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t s = 0; s < sequences; ++s)
                for (uint32_t k = 0; k < 9; ++k)
                    std::memcpy(sink[c][s][k], p + c * sequences * 12000 + s * 12000 + (6 + 16 * k) * 80 + 8, 72);
        benchmark::ClobberMemory();
    });
}

// Floor (b): section type of blocks 0..134 of every DIF sequence (the usual
// ninth audio block is block 134) and a copy of the nine data areas.
void BM_floor_b(benchmark::State &state, size_t index, bool cold) {
    static uint8_t sink[4][12][9][72];
    per_frame(state, cold, index, [&](const uint8_t *p, uint32_t n) {
        const bool dsf = p[3] & 0x80;
        const uint32_t size = dsf ? 144000 : 120000, sequences = dsf ? 12 : 10;
        uint32_t audio = 0;
        for (uint32_t c = 0; c < n / size; ++c)
            for (uint32_t s = 0; s < sequences; ++s) {
                const uint8_t *seq = p + c * size + s * 12000;
                for (uint32_t b = 0; b <= 134; ++b) audio += (seq[b * 80] & 0xE0) == 0x60;
                for (uint32_t k = 0; k < 9; ++k) std::memcpy(sink[c][s][k], seq + (6 + 16 * k) * 80 + 8, 72);
            }
        benchmark::DoNotOptimize(audio);
        benchmark::ClobberMemory();
    });
}

void BM_copy(benchmark::State &state, size_t index, bool cold) {
    static std::vector<uint8_t> sink(4 * 144000);
    per_frame(state, cold, index, [&](const uint8_t *p, uint32_t n) {
        std::memcpy(sink.data(), p, n);
        benchmark::ClobberMemory();
    });
}

// The output writer through one path, on the frame's DIF channels collected
// once (every sub-channel the probe selects, at its stride).
void BM_writer(benchmark::State &state, size_t index, dv_outputpath path) {
    const auto &frame = all()[index].frame;
    const dv_audioinfo info = probe_of(frame);
    auto ctx = std::make_unique<dv_parsecontext>();
    dv_clearcontext(ctx.get());
    dv_channelaudio audio[DV_MAXCHANNELS] = {};
    for (size_t at = 0; at + DV_HEADERBYTES <= frame.size();) {
        dv_channelstate *st = &ctx->channels[dv_channelindex(frame.data() + at)];
        dv_readheaderflags(frame.data() + at, &st->header);
        const uint8_t dsf = st->header.dsf;
        if (!st->header.tf1 && dv_collectaudio(frame.data() + at, dsf, st) == DV_OK) {
            const dv_aauxsource &src = st->aaux[0].source;
            const uint8_t bits = uint8_t(dv_quantbits(src.qu));
            audio[dv_channelindex(frame.data() + at)] = {1, 0, dsf, bits,
                                                         dv_filledpositions(dsf, dv_samplerate(uint8_t(src.smp)), bits)};
        }
        at += dv_channelsize(dsf);
    }
    const int32_t *counts = &info.samplesperframe[0][0][0];
    const uint32_t samplecount = uint32_t(*std::max_element(counts, counts + 16));
    static uint8_t out[1944 * 16];
    for (auto _ : state) {
        dv_writeoutputthrough(path, ctx->channels, audio, out, samplecount, info.stride, &info.selected[0][0][0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

#ifdef DV_BENCH_LIBAV
struct Memory {
    const uint8_t *data;
    size_t size, pos;
};

int read_memory(void *opaque, uint8_t *buf, int n) {
    auto *m = static_cast<Memory *>(opaque);
    const size_t left = m->size - m->pos;
    if (left == 0) return AVERROR_EOF;
    const size_t k = std::min(left, size_t(n));
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return int(k);
}

// libavformat's "dv" demuxer over an in-memory stream of `frames` frames;
// returns the audio packets read.
int64_t libav_demux(const uint8_t *data, size_t size) {
    Memory m{data, size, 0};
    const size_t iosize = 1 << 16;
    auto *iobuf = static_cast<uint8_t *>(av_malloc(iosize));
    AVIOContext *io = avio_alloc_context(iobuf, int(iosize), 0, &m, read_memory, nullptr, nullptr);
    AVFormatContext *fmt = avformat_alloc_context();
    fmt->pb = io;
    const AVInputFormat *dv = av_find_input_format("dv");
    int64_t packets = 0;
    if (avformat_open_input(&fmt, nullptr, dv, nullptr) == 0) {
        for (unsigned s = 0; s < fmt->nb_streams; ++s)
            if (fmt->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) fmt->streams[s]->discard = AVDISCARD_ALL;
        AVPacket *pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            packets += fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    } else {
        avformat_free_context(fmt);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return packets;
}

// Per frame: the demuxer reads a stream of frames (hot: the same frame 64
// times; cold: the distinct frames) and its cost is divided by the frames.
void BM_libav(benchmark::State &state, size_t index, bool cold) {
    const auto &frame = all()[index].frame;
    std::vector<uint8_t> hot;
    size_t count = 64;
    const uint8_t *data;
    if (cold) {
        data = cold_buffer(index, &count).data();
    } else {
        for (size_t i = 0; i < count; ++i) hot.insert(hot.end(), frame.begin(), frame.end());
        data = hot.data();
    }
    int64_t packets = 0;
    for (auto _ : state) packets += libav_demux(data, count * frame.size());
    state.SetIterationTime(0);
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations() * count), benchmark::Counter::kIsRate);
    state.counters["packets"] = double(packets) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}
#endif

void register_all() {
    for (size_t i = 0; i < all().size(); ++i)
        for (bool cold : {false, true}) {
            const std::string suffix = all()[i].name + (cold ? "/cold" : "/hot");
            benchmark::RegisterBenchmark(("probe/" + suffix).c_str(), BM_probe, i, cold);
            benchmark::RegisterBenchmark(("extract/" + suffix).c_str(), BM_extract, i, cold);
            benchmark::RegisterBenchmark(("probe+extract/" + suffix).c_str(), BM_probe_extract, i, cold);
            benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), BM_floor, i, cold);
            benchmark::RegisterBenchmark(("floor_b/" + suffix).c_str(), BM_floor_b, i, cold);
            benchmark::RegisterBenchmark(("copy/" + suffix).c_str(), BM_copy, i, cold);
#ifdef DV_BENCH_LIBAV
            benchmark::RegisterBenchmark(("libavformat/" + suffix).c_str(), BM_libav, i, cold);
#endif
        }
    const std::pair<dv_outputpath, const char *> paths[] = {
        {DV_OUTPUT_PORTABLE, "portable"}, {DV_OUTPUT_SSE2, "sse2"}, {DV_OUTPUT_SSSE3, "ssse3"}, {DV_OUTPUT_AVX2, "avx2"}};
    for (size_t i = 0; i < all().size(); ++i)
        for (const auto &[path, name] : paths)
            if (dv_outputpathruns(path))
                benchmark::RegisterBenchmark(("writer/" + std::string(name) + "/" + all()[i].name + "/hot").c_str(),
                                             BM_writer, i, path);
}

// Collects ns per frame of every run to print the ratios at the end.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0) ns_[r.benchmark_name()] = 1e9 / it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %10s %10s %10s %10s %10s %12s\n", "layout", "extract ns", "probe ns",
                    "floor b ns", "ext/flr b", "prb/flr b", "libav/ours");
        for (const auto &[name, ns] : ns_) {
            if (name.rfind("extract/", 0) != 0) continue;
            const std::string rest = name.substr(8);
            const double floor = ns_.count("floor_b/" + rest) ? ns_["floor_b/" + rest] : 0;
            const double probe = ns_.count("probe/" + rest) ? ns_["probe/" + rest] : 0;
            const double libav = ns_.count("libavformat/" + rest) ? ns_["libavformat/" + rest] : 0;
            std::printf("%-36s %10.0f %10.0f %10.0f %10.2f %10.2f %12s\n", rest.c_str(), ns, probe, floor,
                        floor ? ns / floor : 0, floor ? probe / floor : 0,
                        libav ? std::to_string(libav / ns).substr(0, 6).c_str() : "-");
        }
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
