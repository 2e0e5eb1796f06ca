// A set of frames of every layout, from the committed fixtures and the
// test-frame builder, for tests that run the library over many inputs.
#ifndef DVTEST_FRAMES_H
#define DVTEST_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace dvtest {

struct NamedFrame {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every frame of the interoperability fixtures, plus built frames: 12-bit
// four channels in both systems, 50 and 100 Mbit/s, TF1, DIF channels out of
// order.
std::vector<NamedFrame> sample_frames();

std::vector<uint8_t> read_fixture(const std::string &name);

}  // namespace dvtest

#endif
