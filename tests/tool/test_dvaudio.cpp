// dvaudio end to end: streams on disk, the real binary, the files it writes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "dvbuilder.h"

using namespace dvtest;
namespace fs = std::filesystem;

namespace {

struct Result {
    int exit;
    std::string out, err;
};

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dvaudio_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string &name) const { return dir_ / name; }

    Result run(const std::string &args) const {
        const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) + " " + args +
                                " >" + quote(path("stdout").string()) + " 2>" + quote(path("stderr").string());
        const int status = std::system(cmd.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("stdout")), slurp(path("stderr"))};
        fs::remove(path("stdout"));
        fs::remove(path("stderr"));
        return r;
    }

    void write(const std::string &name, const std::vector<std::vector<uint8_t>> &frames) const {
        std::ofstream out(path(name), std::ios::binary);
        for (const auto &f : frames) out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    }

    // Files in the directory other than the inputs given.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

struct Wav {
    std::string riff;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, mask = 0;
    std::vector<int16_t> samples;
};

uint32_t le32(const std::string &s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t le16(const std::string &s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

Wav read_wav(const fs::path &p) {
    const std::string s = slurp(p);
    Wav w;
    EXPECT_GE(s.size(), 44u) << p;
    if (s.size() < 44) return w;
    w.riff = s.substr(0, 4);
    EXPECT_EQ(s.substr(8, 4), "WAVE");
    size_t at = 12;
    uint64_t ds64data = 0;
    while (at + 8 <= s.size()) {
        const std::string id = s.substr(at, 4);
        uint64_t size = le32(s, at + 4);
        if (id == "ds64") ds64data = le32(s, at + 16) | uint64_t(le32(s, at + 20)) << 32;
        if (id == "fmt ") {
            w.format = le16(s, at + 8);
            w.channels = le16(s, at + 10);
            w.rate = le32(s, at + 12);
            w.bits = le16(s, at + 22);
            if (w.format == 0xFFFE) w.mask = le32(s, at + 28);
        }
        if (id == "data") {
            if (size == 0xFFFFFFFF) size = ds64data;
            EXPECT_EQ(at + 8 + size, s.size()) << p;
            for (size_t i = at + 8; i + 1 < at + 8 + size; i += 2) w.samples.push_back(int16_t(le16(s, i)));
            break;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

std::vector<int16_t> read_pcm(const fs::path &p) {
    const std::string s = slurp(p);
    std::vector<int16_t> v(s.size() / 2);
    std::memcpy(v.data(), s.data(), v.size() * 2);
    return v;
}

// Frames of a 525/60 stream with the usual 1600/1602 cadence; sample n of
// half h of frame f is value(f, h, n).
std::vector<std::vector<uint8_t>> ntsc_stream(uint32_t frames,
                                              std::function<int16_t(uint32_t, int, uint32_t)> value) {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t f = 0; f < frames; ++f) {
        ChannelPlan c = consumer();
        SourcePack p;
        p.af_size = f % 5 == 0 ? 20 : 22;
        c.set_source(p);
        c.sample16 = [=](int h, uint32_t n) { return value(f, h, n); };
        out.push_back(build_frame({c}));
    }
    return out;
}

int16_t tone(uint32_t f, int h, uint32_t n) { return int16_t((f * 1000 + n) * (h ? 7 : 3) % 20000 - 10000); }

uint32_t cadence(uint32_t f) { return f % 5 == 0 ? 1600 : 1602; }

}  // namespace

TEST_F(Tool, InteropFixturesGiveTheEncodersPcm) {
    for (std::string name : {"ntsc_48k", "pal_48k", "pal_44k", "pal_32k"}) {
        const std::string dv = std::string(DV_TESTDATA) + "/" + name + ".dv";
        const Result r = run("extract -q " + quote(dv) + " -o " + name + ".wav");
        ASSERT_EQ(r.exit, 0) << name << r.err;
        const Wav w = read_wav(path(name + ".wav"));
        EXPECT_EQ(w.riff, "RIFF");
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.bits, 16);
        EXPECT_EQ(w.samples, read_pcm(std::string(DV_TESTDATA) + "/" + name + ".pcm")) << name;
    }
    // FLAC holds the same samples.
    const Result r = run("extract -q " + quote(std::string(DV_TESTDATA) + "/ntsc_48k.dv") + " -o a.flac");
    ASSERT_EQ(r.exit, 0) << r.err;
    SF_INFO info{};
    SNDFILE *f = sf_open(path("a.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> got(size_t(info.frames) * 2);
    sf_readf_short(f, got.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    EXPECT_EQ(got, read_pcm(std::string(DV_TESTDATA) + "/ntsc_48k.pcm"));
}

TEST_F(Tool, MultiChannelLayoutsAndSplits) {
    // 100 Mbit/s, 625/50: eight channels.
    std::vector<ChannelPlan> plans;
    for (uint8_t c = 0; c < 4; ++c) {
        ChannelPlan s = dv100(c, 1);
        s.sample16 = [c](int h, uint32_t n) { return int16_t(c * 4000 + h * 1000 + int(n % 500)); };
        plans.push_back(s);
    }
    const auto f100 = build_frame(plans);
    write("hd.dv", {f100, f100, f100});
    Result r = run("extract hd.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    Wav w = read_wav(path("hd.wav"));
    EXPECT_EQ(w.format, 0xFFFE);
    EXPECT_EQ(w.channels, 8);
    EXPECT_EQ(w.mask, 0x63Fu);
    ASSERT_EQ(w.samples.size(), 3u * 1920 * 8);
    for (uint32_t i = 0; i < 1920; i += 13)
        for (uint32_t k = 0; k < 8; ++k)
            ASSERT_EQ(w.samples[size_t(1920 + i) * 8 + k], int16_t((k / 2) * 4000 + (k % 2) * 1000 + int(i % 500)));

    // 50 Mbit/s, one stereo file per pair.
    const auto f50 = build_frame({plans[0].dsf ? dv50(0, 1) : dv50(0), dv50(1, 1)});
    write("dv50.dv", {f50, f50});
    r = run("extract dv50.dv --pairs");
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const char *name : {"dv50.pair1.wav", "dv50.pair2.wav"}) {
        w = read_wav(path(name));
        EXPECT_EQ(w.channels, 2) << name;
        EXPECT_EQ(w.format, 1) << name;
        EXPECT_EQ(w.samples.size(), 2u * 1920 * 2) << name;
    }

    // 12-bit four channels at 32 kHz: mono files, chosen channels.
    ChannelPlan t = camcorder12(0, 14);
    t.code12 = [](int h, int m, uint32_t n) { return uint16_t((h * 2 + m + 1) * 100 + n % 50); };
    const auto f12 = build_frame({t});
    write("cam.dv", {f12, f12});
    r = run("extract cam.dv --mono --channels 2,4");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::exists(path("cam.ch1.wav")));
    for (int k : {2, 4}) {
        w = read_wav(path("cam.ch" + std::to_string(k) + ".wav"));
        EXPECT_EQ(w.channels, 1);
        EXPECT_EQ(w.rate, 32000u);
        ASSERT_EQ(w.samples.size(), 2u * 1067);
        EXPECT_EQ(w.samples[10], expand12(uint16_t(k * 100 + 10)));
    }
    r = run("extract cam.dv --channels 3-4 -o back.wav");
    ASSERT_EQ(r.exit, 0) << r.err;
    w = read_wav(path("back.wav"));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples[1], expand12(uint16_t(400)));
    EXPECT_EQ(run("extract cam.dv --channels 5 -o none.wav").exit, 2);
    EXPECT_EQ(run("extract cam.dv --channels x -o none.wav").exit, 2);
    EXPECT_FALSE(fs::exists(path("none.wav")));
}

TEST_F(Tool, DropSilentSecondPair) {
    ChannelPlan t = camcorder12(0, 14);
    t.code12 = [](int h, int m, uint32_t n) { return uint16_t(h ? 0 : (m + 1) * 100 + n % 50); };
    const auto f12 = build_frame({t});
    write("cam.dv", {f12, f12, f12});
    ASSERT_EQ(run("extract cam.dv").exit, 0);
    EXPECT_EQ(read_wav(path("cam.wav")).channels, 4);
    ASSERT_EQ(run("extract cam.dv --drop-silent -o kept.wav").exit, 0);
    const Wav w = read_wav(path("kept.wav"));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples[2], expand12(101));
}

TEST_F(Tool, DamagedFramesKeepSync) {
    auto frames = ntsc_stream(10, tone);
    frames[6][audio_block(3, 4)] = 0x97;  // refused: eight audio blocks in a sequence
    ChannelPlan off = consumer();
    off.tf1 = 1;
    frames[8] = build_frame({off});       // no audio
    write("tape.dv", frames);
    const Result r = run("extract tape.dv");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("frame 6: refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame 8: no audio"), std::string::npos) << r.err;
    const Wav w = read_wav(path("tape.wav"));
    uint32_t total = 0;
    for (uint32_t f = 0; f < 10; ++f) total += cadence(f);
    ASSERT_EQ(w.samples.size(), size_t(total) * 2);
    uint32_t at = 0;
    for (uint32_t f = 0; f < 10; ++f) {
        for (uint32_t n = 0; n < cadence(f); ++n)
            for (int h = 0; h < 2; ++h) {
                const int16_t want = f == 6 || f == 8 ? 0 : tone(f, h, n);
                ASSERT_EQ(w.samples[size_t(at + n) * 2 + h], want) << f << " " << n;
            }
        at += cadence(f);
    }
    // --strict: an error, and nothing written.
    const Result s = run("extract tape.dv --strict -o strict.wav");
    EXPECT_EQ(s.exit, 3);
    EXPECT_FALSE(fs::exists(path("strict.wav")));
}

TEST_F(Tool, LeadingDamagedFramesTakeTheCadenceOfTheirSuccessors) {
    auto frames = ntsc_stream(8, tone);
    frames[0][audio_block(0, 0)] = 0x97;
    frames[1][audio_block(0, 0)] = 0x97;
    write("lead.dv", frames);
    const Result r = run("extract lead.dv");
    EXPECT_EQ(r.exit, 1) << r.err;
    uint32_t total = 0;
    for (uint32_t f = 0; f < 8; ++f) total += cadence(f);
    const Wav w = read_wav(path("lead.wav"));
    ASSERT_EQ(w.samples.size(), size_t(total) * 2);
    EXPECT_EQ(w.samples[size_t(1600 + 1602) * 2], tone(2, 0, 0));
}

TEST_F(Tool, DropoutsAreConcealedUnlessRaw) {
    auto frames = ntsc_stream(3, [](uint32_t, int h, uint32_t n) {
        if (h == 0 && n >= 100 && n < 104) return int16_t(-32768);  // error code
        return int16_t(n * 10);
    });
    write("drop.dv", frames);
    Result r = run("extract drop.dv");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("drop.wav: 12 error-coded samples (dropouts), concealed in 3 runs; first in channel 1 "
                         "(DIF channel 0, first half) at frame 0"),
              std::string::npos)
        << r.err;
    Wav w = read_wav(path("drop.wav"));
    for (uint32_t n = 99; n <= 104; ++n) EXPECT_EQ(w.samples[n * 2], int16_t(n * 10)) << n;
    // --raw leaves them, and still says so; --strict fails on them even then.
    r = run("extract drop.dv --raw -o raw.wav");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("raw.wav: 12 error-coded samples (dropouts), left as they are (--raw)"), std::string::npos)
        << r.err;
    EXPECT_EQ(run("extract drop.dv --raw --strict -o strict.wav").exit, 3);
    EXPECT_FALSE(fs::exists(path("strict.wav")));
    w = read_wav(path("raw.wav"));
    EXPECT_EQ(w.samples[101 * 2], -32768);
}

TEST_F(Tool, ConfigurationChangeStartsANewFile) {
    auto frames = ntsc_stream(5, tone);
    ChannelPlan t = camcorder12(0, 14);
    t.code12 = [](int, int, uint32_t n) { return uint16_t(n % 100); };
    for (int i = 0; i < 3; ++i) frames.push_back(build_frame({t}));
    write("mixed.dv", frames);
    const Result r = run("extract mixed.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("frame 5: audio changes to"), std::string::npos) << r.err;
    const Wav a = read_wav(path("mixed.wav")), b = read_wav(path("mixed.2.wav"));
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.rate, 48000u);
    EXPECT_EQ(a.samples.size(), size_t(1600 + 4 * 1602) * 2);
    EXPECT_EQ(b.channels, 4);
    EXPECT_EQ(b.rate, 32000u);
    EXPECT_EQ(b.samples.size(), size_t(3) * 1067 * 4);
}

TEST_F(Tool, BadInputsAndExistingOutputs) {
    auto frames = ntsc_stream(3, tone);
    write("good.dv", frames);
    {  // truncated: the partial last frame is skipped and reported
        std::vector<uint8_t> cut = frames[2];
        cut.resize(50000);
        write("cut.dv", {frames[0], frames[1], cut});
        const Result r = run("extract cut.dv");
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("partial frame"), std::string::npos) << r.err;
        EXPECT_EQ(read_wav(path("cut.wav")).samples.size(), size_t(1600 + 1602) * 2);
    }
    write("empty.dv", {});
    write("text.dv", {std::vector<uint8_t>(300000, 'x')});
    for (const char *name : {"empty", "text"}) {
        const Result r = run(std::string("extract ") + name + ".dv");
        EXPECT_EQ(r.exit, 2) << name;
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(path(std::string(name) + ".wav"))) << name;
    }
    EXPECT_EQ(run("extract missing.dv").exit, 2);
    EXPECT_EQ(run("extract").exit, 2);

    ASSERT_EQ(run("extract good.dv").exit, 0);
    const std::string before = slurp(path("good.wav"));
    const Result again = run("extract good.dv");
    EXPECT_EQ(again.exit, 4);
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    EXPECT_EQ(slurp(path("good.wav")), before);
    EXPECT_EQ(run("extract good.dv --force").exit, 0);
    // The input is never the output, not even with --force.
    fs::copy_file(path("good.dv"), path("in.wav"));
    EXPECT_EQ(run("extract in.wav --force").exit, 4);
    EXPECT_EQ(slurp(path("in.wav")), slurp(path("good.dv")));
    // No temporary file is left anywhere.
    for (const std::string &f : files()) EXPECT_NE(f[0], '.') << f;
}

TEST_F(Tool, Rf64) {
    write("s.dv", ntsc_stream(2, tone));
    ASSERT_EQ(run("extract s.dv --rf64").exit, 0);
    const std::string raw = slurp(path("s.wav"));
    EXPECT_EQ(raw.substr(0, 4), "RF64");
    EXPECT_EQ(raw.substr(12, 4), "ds64");
    const Wav w = read_wav(path("s.wav"));
    EXPECT_EQ(w.samples.size(), size_t(1600 + 1602) * 2);
    EXPECT_EQ(w.samples[3], tone(0, 1, 1));
}

TEST_F(Tool, SeveralInputsInParallel) {
    write("a.dv", ntsc_stream(2, tone));
    write("b.dv", ntsc_stream(3, tone));
    fs::create_directories(path("out"));
    const Result r = run("extract a.dv b.dv -j 2 -o out");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(read_wav(path("out/a.wav")).samples.size(), size_t(1600 + 1602) * 2);
    EXPECT_EQ(read_wav(path("out/b.wav")).samples.size(), size_t(1600 + 2 * 1602) * 2);
    EXPECT_EQ(run("extract a.dv b.dv -o single.wav").exit, 2);
}

TEST_F(Tool, InfoJson) {
    auto frames = ntsc_stream(6, tone);
    frames[3][audio_block(1, 1)] = 0x97;
    write("t.dv", frames);
    const Result r = run("info --json t.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto all = nlohmann::json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 1u);
    const auto &j = all[0];
    EXPECT_EQ(j["systems"], nlohmann::json::array({"525/60"}));
    EXPECT_EQ(j["dif_channels"], nlohmann::json::array({1}));
    EXPECT_EQ(j["frames"], 6);
    ASSERT_EQ(j["configurations"].size(), 1u);
    EXPECT_EQ(j["configurations"][0]["sample_rate"], 48000);
    EXPECT_EQ(j["configurations"][0]["channels"], 2);
    EXPECT_EQ(j["configurations"][0]["samples_per_frame"]["1602"], 3);
    ASSERT_EQ(j["damaged"].size(), 1u);
    EXPECT_EQ(j["damaged"][0]["first_frame"], 3);
    EXPECT_EQ(j["damaged"][0]["reasons"][0]["code"], DV_ERR_BLOCKS);
    EXPECT_NE(j["damaged"][0]["reasons"][0]["reason"].get<std::string>().find("DIF sequence 1"), std::string::npos);
}

TEST_F(Tool, InfoExplainsRefusals) {
    const std::string dv50 = std::string(DV_TESTDATA) + "/dv50_ntsc.dv";
    Result r = run("info " + quote(dv50));
    EXPECT_EQ(r.exit, 2) << r.err;  // no frame the library accepts
    EXPECT_NE(r.err.find("no frame has audio that the library accepts"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("DIF channel 0: not 25/50 Mbit/s (unlocked audio (LF=1), PA=0, TC=0, ISR is not 3)"),
              std::string::npos) << r.out;
    // TF1 0 but every AAUX pack 0xFF.
    ChannelPlan c = consumer();
    c.source[0] = c.source[1] = c.control[0] = c.control[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    write("silent.dv", {build_frame({c})});
    r = run("info silent.dv");
    EXPECT_NE(r.out.find("no AAUX source pack"), std::string::npos) << r.out;
}

TEST_F(Tool, InterruptedRunLeavesNothing) {
    ASSERT_EQ(::mkfifo(path("pipe.dv").c_str(), 0600), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::chdir(dir_.c_str());
        ::execl(DVAUDIO, DVAUDIO, "extract", "-q", "pipe.dv", "-o", "live.wav", nullptr);
        ::_exit(127);
    }
    // Open the pipe's writing end once the tool has opened its reading end.
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = ::open(path("pipe.dv").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "the tool did not open its input";
    ::fcntl(fd, F_SETFL, 0);
    for (const auto &f : ntsc_stream(40, tone))
        if (::write(fd, f.data(), f.size()) != ssize_t(f.size())) break;
    // The tool now waits for more input with its output open.
    for (int i = 0; i < 200 && files().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files().size(), 2u);  // the pipe and a temporary output
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(files(), std::vector<std::string>{"pipe.dv"});
}

TEST_F(Tool, BundledSample) {
    const Result r = run("extract " + quote(std::string(DV_SAMPLES) + "/sample.dv") + " -o sample.wav");
    ASSERT_EQ(r.exit, 0) << r.err;
    const Wav w = read_wav(path("sample.wav"));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.samples.size(), size_t(90 / 5 * 8008) * 2);
}
