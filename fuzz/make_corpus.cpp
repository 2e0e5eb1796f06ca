// Writes the seed corpora: frames of every layout from the test fixtures and
// the test-frame builder (fuzz/corpus/common), and the same frames behind a
// probed record for the extraction target (fuzz/corpus/extract); and the
// built regression frames (fuzz/corpus/regressions/built_*).
//   make_corpus FUZZ_DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dvbuilder.h"
#include "frames.h"
#include "zr_demux_dv.h"

namespace {

// Frames whose first half carries no channel and declares more samples than
// the second half, which carries one: extraction once took the first
// half's count and wrote past a buffer of stride x the probe's largest
// samplesperframe.
std::vector<dvtest::NamedFrame> silent_first_half() {
    const struct {
        const char *name;
        dvtest::ChannelPlan plan;
        bool twelve;
        uint8_t mode[2], af_size[2];
    } cases[] = {
        {"silent_first_half_525_16", dvtest::consumer(0), false, {15, 0}, {40, 20}},
        {"silent_first_half_625_16", dvtest::consumer(1), false, {15, 0}, {40, 20}},
        {"silent_first_half_525_12", dvtest::camcorder12(0), true, {15, 0}, {27, 14}},
        {"silent_first_half_625_12", dvtest::camcorder12(1), true, {15, 1}, {27, 0}},
    };
    std::vector<dvtest::NamedFrame> out;
    for (const auto &c : cases) {
        dvtest::ChannelPlan plan = c.plan;
        plan.sample16 = [](int h, uint32_t n) { return int16_t(h * 7000 + int(n)); };
        if (c.twelve) plan.sample16 = nullptr, plan.code12 = [](int h, int m, uint32_t n) { return uint16_t((h * 2 + m) * 900 + n); };
        for (int h = 0; h < 2; ++h) {
            dvtest::SourcePack p;
            p.fiftysixty = plan.dsf;
            if (c.twelve) p.qu = 1, p.smp = 2, p.chn = 1;
            p.audio_mode = c.mode[h];
            p.af_size = c.af_size[h];
            plan.source[h] = p.bytes();
        }
        out.push_back({c.name, dvtest::build_frame({plan})});
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    if (argc != 2) return 2;
    const fs::path common = fs::path(argv[1]) / "corpus" / "common", extract = fs::path(argv[1]) / "corpus" / "extract";
    const fs::path regressions = fs::path(argv[1]) / "corpus" / "regressions";
    fs::create_directories(common);
    fs::create_directories(extract);
    fs::create_directories(regressions);
    auto save = [](const fs::path &p, const std::vector<uint8_t> &bytes) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    };
    // Frame, then the eight bytes of fuzz_probe_extract: the probe's record
    // kept, and a subset at a raised stride.
    const std::vector<uint8_t> tail = {0x3C, 0x01, 0x00, 0xFF, 0xFF, 0x06, 0x00, 0x00};
    for (auto f : silent_first_half()) {
        f.bytes.insert(f.bytes.end(), tail.begin(), tail.end());
        save(regressions / ("built_" + f.name), f.bytes);
    }
    const char *keep[] = {"ntsc_48k#1", "pal_44k#0", "dv50_ntsc", "12-bit dsf 0",
                          "100 Mbit/s dsf 0", "50 Mbit/s reversed dsf 1", "tf1"};
    const char *forextract[] = {"ntsc_48k#1", "12-bit dsf 0", "50 Mbit/s reversed dsf 1"};
    for (const auto &f : dvtest::sample_frames()) {
        bool wanted = false;
        for (const char *k : keep) wanted |= f.name == k;
        if (!wanted) continue;
        std::string name = f.name;
        for (char &c : name)
            if (c == ' ' || c == '/' || c == '#') c = '_';
        std::vector<uint8_t> with_tail = f.bytes;
        with_tail.insert(with_tail.end(), tail.begin(), tail.end());
        save(common / name, with_tail);
        bool record = false;
        for (const char *k : forextract) record |= f.name == k;
        if (!record) continue;
        dv_audioinfo info{};
        info.size = sizeof info;
        dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &info);
        std::vector<uint8_t> rec(sizeof info);
        std::memcpy(rec.data(), &info, sizeof info);
        rec.insert(rec.end(), f.bytes.begin(), f.bytes.end());
        save(extract / name, rec);
    }
    return 0;
}
