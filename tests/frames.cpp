/*
 * Supplies one list of named DV frames that tests can loop over. Recorded fixtures are cut into
 * single frames, then built frames are added for further layouts and channel orders, with sample
 * content that follows simple formulas. The name of a frame tells which fixture or plan it came
 * from.
 */
#include "frames.h"

#include <fstream>
#include <iterator>

#include "dvbuilder.h"

namespace dvtest {

std::vector<uint8_t> read_fixture(const std::string &name) {
    std::ifstream in(std::string(DV_TESTDATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<NamedFrame> sample_frames() {
    std::vector<NamedFrame> out;
    for (const char *f : {"ntsc_48k", "pal_48k", "pal_44k", "pal_32k"}) {
        const auto dv = read_fixture(std::string(f) + ".dv");
        // Length alone cannot tell the systems apart: 720000 bytes are six frames of 120000 or
        // five of 144000, so the top bit of byte 3 decides.
        const size_t size = dv.size() % 144000 == 0 && dv[3] & 0x80 ? 144000 : 120000;
        for (size_t at = 0, i = 0; at + size <= dv.size(); at += size, ++i)
            out.push_back({std::string(f) + "#" + std::to_string(i),
                           std::vector<uint8_t>(dv.begin() + long(at), dv.begin() + long(at + size))});
    }
    out.push_back({"dv50_ntsc", read_fixture("dv50_ntsc.dv")});
    // With up to 1944 samples per half, half 0 spans -900..1043 and half 1 spans 4100..6043, so
    // swapped halves cannot give equal values.
    auto ramp = [](int h, uint32_t n) { return int16_t(h * 5000 + int(n) - 900); };
    // The largest code is 3 * 700 + 1295 = 3395, which still fits 12 bits.
    auto codes = [](int h, int m, uint32_t n) { return uint16_t((h * 2 + m) * 700 + n); };
    for (uint8_t dsf : {0, 1}) {
        ChannelPlan c = camcorder12(dsf, dsf ? 27 : 14);
        c.code12 = codes;
        out.push_back({"12-bit dsf " + std::to_string(dsf), build_frame({c})});
        std::vector<ChannelPlan> four, two;
        for (uint8_t n = 0; n < 4; ++n) {
            ChannelPlan s = dv100(n, dsf);
            s.sample16 = ramp;
            four.push_back(s);
        }
        for (uint8_t n = 0; n < 2; ++n) {
            ChannelPlan s = dv50(n, dsf);
            s.sample16 = ramp;
            two.push_back(s);
        }
        out.push_back({"100 Mbit/s dsf " + std::to_string(dsf), build_frame(four)});
        out.push_back({"50 Mbit/s dsf " + std::to_string(dsf), build_frame(two)});
        out.push_back({"50 Mbit/s reversed dsf " + std::to_string(dsf), build_frame({two[1], two[0]})});
    }
    ChannelPlan off = consumer();
    off.tf1 = 1;
    out.push_back({"tf1", build_frame({off})});
    return out;
}

}  // namespace dvtest
