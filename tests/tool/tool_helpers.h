// Small helpers the tool's tests share: a file's bytes, whether a program
// is installed, a word quoted for the shell, a framemd5 text without the
// line naming the program, little-endian fields of a file's bytes, and a
// run on one CPU.
#ifndef DVAUDIO_TESTS_TOOL_HELPERS_H
#define DVAUDIO_TESTS_TOOL_HELPERS_H

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace dvtest {

inline std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// framemd5 lines but the one naming the program ("#software: ...").
inline std::string without_software(const std::string &framemd5) {
    std::istringstream in(framemd5);
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("#software:", 0) != 0) out += line + "\n";
    return out;
}

inline uint16_t le16(const std::string &s, size_t at) {
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

inline uint32_t le32(const std::string &s, size_t at) {
    return uint32_t(le16(s, at)) | uint32_t(le16(s, at + 2)) << 16;
}

// Runs `run` with the calling thread pinned to one of its CPUs (the
// threads it starts inherit that).
template <typename Run>
void on_one_cpu(Run run) {
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    run();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace dvtest

#endif
