// Writes the seed corpora: frames of every layout from the test fixtures and
// the test-frame builder (fuzz/corpus/common), and the same frames behind a
// probed record for the extraction target (fuzz/corpus/extract).
//   make_corpus FUZZ_DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frames.h"
#include "zr_demux_dv.h"

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    if (argc != 2) return 2;
    const fs::path common = fs::path(argv[1]) / "corpus" / "common", extract = fs::path(argv[1]) / "corpus" / "extract";
    fs::create_directories(common);
    fs::create_directories(extract);
    auto save = [](const fs::path &p, const std::vector<uint8_t> &bytes) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    };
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
        with_tail.insert(with_tail.end(), {0x3C, 0x01, 0x00, 0xFF, 0xFF, 0x06, 0x00, 0x00});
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
