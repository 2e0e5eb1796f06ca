// dvaudio end to end: streams on disk, the real binary, the files it writes.
#include <gtest/gtest.h>
#include <FLAC/metadata.h>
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
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "dvbuilder.h"
#include "temp_folder.h"
#include "tool_helpers.h"

using namespace dvtest;
namespace fs = std::filesystem;

namespace {

struct Result {
    int exit;
    std::string out, err;
};

using dvtest::quote;

using dvtest::slurp;

class Tool : public ::testing::Test {
protected:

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

    TempFolder folder_;
    const fs::path &dir_ = folder_.path();
};

struct Wav {
    std::string riff;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, mask = 0;
    std::vector<int16_t> samples;
};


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
            EXPECT_LE(at + 8 + size, s.size()) << p;
            for (size_t i = at + 8; i + 1 < at + 8 + size; i += 2) w.samples.push_back(int16_t(le16(s, i)));
            // Whole chunks after the samples (the MD5 chunk last), up to
            // the end of the file.
            size_t end = at + 8 + size;
            std::string last;
            while (end + 8 <= s.size()) last = s.substr(end, 4), end += 8 + le32(s, end + 4) + (le32(s, end + 4) & 1);
            EXPECT_EQ(end, s.size()) << p;
            if (end > at + 8 + size) {
                EXPECT_EQ(last, "MD5 ") << p;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

// Sample frames of a WAV or FLAC file, through libsndfile.
uint64_t read_wav_or_flac_frames(const fs::path &p) {
    SF_INFO info{};
    SNDFILE *f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return uint64_t(info.frames);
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

// Frames without usable audio keep their place: silence of the cadence
// length (their own system's, the count of the frame one period away),
// every other frame's audio where it belongs.
TEST_F(Tool, DamagedFramesKeepTheirPlace) {
    using Frames = std::vector<std::vector<uint8_t>>;
    const struct Case {
        const char *name;
        std::function<Frames()> make;
        std::string wav;                   // the file checked: 525/60 frames of ntsc_stream's tone
        uint32_t frames;                   // in that file
        std::vector<uint32_t> silent;      // its frames that are silence
        std::vector<std::string> said;     // in the messages
        std::pair<std::string, size_t> other{};  // another file and its sample count
    } cases[] = {
        {"a refused frame and one without audio", [] {
             auto f = ntsc_stream(10, tone);
             f[6][audio_block(3, 4)] = 0x97;  // refused: eight audio blocks in a sequence
             ChannelPlan off = consumer();
             off.tf1 = 1;
             f[8] = build_frame({off});  // no audio
             return f;
         }, "tape.wav", 10, {6, 8}, {"frame 6: refused", "frame 8: no audio"}},
        {"leading refused frames take the cadence of their successors", [] {
             auto f = ntsc_stream(8, tone);
             f[0][audio_block(0, 0)] = 0x97;
             f[1][audio_block(0, 0)] = 0x97;
             return f;
         }, "tape.wav", 8, {0, 1}, {"frames 0-1: refused"}},
        {"refused frames after another system take their own system's cadence", [] {
             auto f = ntsc_stream(5, tone);
             ChannelPlan pal = consumer(1);
             pal.sample16 = [](int, uint32_t n) { return int16_t(n); };
             for (int i = 0; i < 3; ++i) f.push_back(build_frame({pal}));
             auto tail = ntsc_stream(10, tone);
             tail[0][audio_block(1, 1)] = 0x97;
             tail[1][audio_block(1, 1)] = 0x97;
             for (auto &t : tail) f.push_back(t);
             return f;
         }, "tape.3.wav", 10, {0, 1}, {"frames 8-9: refused"}, {"tape.2.wav", size_t(3 * 1920) * 2}},
        {"a frame cut short", [] {
             auto f = ntsc_stream(10, tone);
             f[5].erase(f[5].begin() + 60000, f[5].end());  // its second half is gone
             return f;
         }, "tape.wav", 10, {5}, {"frame 5: refused: the frame is cut short"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write("tape.dv", c.make());
        const Result r = run("extract --force tape.dv");
        EXPECT_EQ(r.exit, 1) << r.err;
        for (const std::string &said : c.said) EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        const Wav w = read_wav(path(c.wav));
        uint32_t total = 0;
        for (uint32_t f = 0; f < c.frames; ++f) total += cadence(f);
        ASSERT_EQ(w.samples.size(), size_t(total) * 2);
        uint32_t at = 0;
        for (uint32_t f = 0; f < c.frames; ++f) {
            const bool silent = std::find(c.silent.begin(), c.silent.end(), f) != c.silent.end();
            for (uint32_t n = 0; n < cadence(f); ++n)
                for (int h = 0; h < 2; ++h)
                    ASSERT_EQ(w.samples[size_t(at + n) * 2 + h], silent ? 0 : tone(f, h, n)) << f << " " << n;
            at += cadence(f);
        }
        if (!c.other.first.empty()) {
            EXPECT_EQ(read_wav(path(c.other.first)).samples.size(), c.other.second);
        }
        // --strict: an error, and nothing written.
        const Result s = run("extract tape.dv --strict -o strict.wav");
        EXPECT_EQ(s.exit, 3);
        EXPECT_FALSE(fs::exists(path("strict.wav")));
        for (const std::string &name : files()) {
            if (name != "tape.dv") fs::remove(path(name));
        }
    }
}

TEST_F(Tool, APartialFrameAtEitherEndIsSkipped) {
    auto frames = ntsc_stream(10, tone);
    // A partial frame reads the same at either end of the stream.
    std::vector<uint8_t> head(frames[0].begin() + 70000, frames[0].end());
    std::vector<uint8_t> tail(frames[9].begin(), frames[9].begin() + 50000);
    write("edges.dv", {head, frames[1], frames[2], tail});
    const Result e = run("extract edges.dv");
    EXPECT_EQ(e.exit, 1) << e.err;
    EXPECT_NE(e.err.find("skipped 50000 bytes at offset 0: partial frame"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("skipped 50000 bytes at offset 290000: partial frame"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("no DV data"), std::string::npos) << e.err;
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
    EXPECT_EQ(j["configurations"][0]["rate"], 48000);
    EXPECT_EQ(j["configurations"][0]["channels"], 2);
    // The samples written per frame: the refused frame 3 gets the nominal count (the stream is too short
    // to show its own cadence).
    EXPECT_EQ(j["configurations"][0]["cadence"],
              nlohmann::json::parse(R"([{"samples":1600,"frames":2},{"samples":1601,"frames":1},{"samples":1602,"frames":3}])"));
    ASSERT_EQ(j["damaged"].size(), 1u);
    EXPECT_EQ(j["damaged"][0]["first_frame"], 3);
    EXPECT_EQ(j["damaged"][0]["reasons"][0]["code"], DV_ERR_BLOCKS);
    EXPECT_NE(j["damaged"][0]["reasons"][0]["reason"].get<std::string>().find("DIF sequence 1"), std::string::npos);
}

TEST_F(Tool, InfoGivesBothViewsOfNonconformantFrames) {
    // Debian's ffmpeg writes 50 Mbit/s frames whose packs break the rules:
    // what the tool reads, and what the strict rules say.
    const std::string dv50 = std::string(DV_TESTDATA) + "/dv50_ntsc.dv";
    Result r = run("info " + quote(dv50));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("decoded although the audio packs break the 50 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, "
                         "ISR=1; the strict rules refuse them: DIF channel 0: not 25/50 Mbit/s (unlocked audio (LF=1), "
                         "PA=0, TC=0, ISR is not 3)"),
              std::string::npos) << r.out;
    const auto j = nlohmann::json::parse(run("info --json " + quote(dv50)).out)[0];
    ASSERT_EQ(j["nonconformant"].size(), 1u);
    EXPECT_EQ(j["nonconformant"][0]["rules_broken"], "the 50 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, ISR=1");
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
        const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(files().size(), 2u);  // the pipe and the messages: the output being written has no name yet
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(files(), (std::vector<std::string>{"err.txt", "pipe.dv"}));
    EXPECT_NE(slurp(path("err.txt")).find("dvaudio: interrupted"), std::string::npos);
}

TEST_F(Tool, BundledSample) {
    const Result r = run("extract " + quote(std::string(DV_SAMPLES) + "/sample.dv") + " -o sample.wav");
    ASSERT_EQ(r.exit, 0) << r.err;
    const Wav w = read_wav(path("sample.wav"));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.samples.size(), size_t(90 / 5 * 8008) * 2);
}

// ---------------------------------------------------------------- names, inputs and outputs

TEST_F(Tool, OutputNamesFollowTheUsersSpelling) {
    write("d.dv", ntsc_stream(2, tone));
    const struct {
        const char *args;
        int exit;
        const char *file;  // written, or nullptr
        const char *message;
    } cases[] = {
        {"-o d.mp3", 2, nullptr, "unknown output extension .mp3"},
        {"-o b.WAV", 0, "b.WAV", nullptr},
        {"-o c.Flac", 0, "c.Flac", nullptr},
        {"-o a.wav --flac", 2, nullptr, "contradict"},
        {"-o plain", 0, "plain.wav", nullptr},
        {"-o newdir/", 0, "newdir/d.wav", nullptr},
        {"-o deeper/still/", 0, "deeper/still/d.wav", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(std::string("extract d.dv ") + c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.file) {
            EXPECT_EQ(read_wav_or_flac_frames(path(c.file)), 1600u + 1602u);
        }
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("//"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(path("d.mp3.wav")));
    EXPECT_FALSE(fs::exists(path("a.flac")));
    // A folder given with a trailing slash appears in the messages once.
    const Result r = run("extract d.dv -o od//");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("wrote od/d.wav"), std::string::npos) << r.err;
}

TEST_F(Tool, StandardInputAndOutput) {
    write("s.dv", ntsc_stream(4, tone));
    // "-" reads standard input; -o - writes a WAV stream whose header says
    // "length unknown", which a real reader accepts.
    Result r = run("extract - -o - < s.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string raw = r.out;
    std::ofstream(path("out.wav"), std::ios::binary) << raw;
    ASSERT_GT(raw.size(), 44u);
    EXPECT_EQ(le32(raw, 4), 0xFFFFFFFFu);
    const size_t data = raw.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(le32(raw, data + 4), 0xFFFFFFFFu);
    EXPECT_EQ(raw.size() - data - 8, size_t(1600 + 3 * 1602) * 4);
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                               " && ffmpeg -v error -i - -f s16le - < out.wav > decoded.pcm").c_str()),
                  0);
        EXPECT_EQ(slurp(path("decoded.pcm")), raw.substr(data + 8));
    }
    // Standard input's output is named stdin.wav.
    r = run("extract - < s.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("stdin.wav"))) << r.err;
    // Info reads standard input too.
    r = run("info - < s.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("4 frames"), std::string::npos) << r.out;
}

TEST_F(Tool, ClashingOutputsAreRefusedBeforeAnythingIsWritten) {
    fs::create_directories(path("x"));
    fs::create_directories(path("y"));
    write("x/a.dv", ntsc_stream(2, tone));
    write("y/a.dv", ntsc_stream(3, tone));
    for (const char *extra : {"", " --force", " -j 2", " -j 2 --force"}) {
        SCOPED_TRACE(extra);
        const Result r = run(std::string("extract -o od/ x/a.dv y/a.dv") + extra);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("x/a.dv and y/a.dv would both write od/a.wav"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("od/a.wav")));
    }
    // The same input twice clashes too.
    EXPECT_EQ(run("extract x/a.dv x/a.dv").exit, 2);
    EXPECT_FALSE(fs::exists(path("x/a.wav")));
    // report names the report file it would write twice.
    const Result r = run("report -o od x/a.dv y/a.dv");
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("x/a.dv and y/a.dv would both write od/a.report.json; nothing written"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(".wav"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("od")));
}

TEST_F(Tool, AnyExistingEntryCountsAsExisting) {
    write("d.dv", ntsc_stream(2, tone));
    fs::create_symlink("nowhere", path("d.wav"));
    const Result r = run("extract d.dv");
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("d.wav")));
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_EQ(run("extract d.dv --force").exit, 0);
    EXPECT_FALSE(fs::is_symlink(path("d.wav")));
}

TEST_F(Tool, MissingInputIsReportedAndTheOthersGoOn) {
    write("good.dv", ntsc_stream(2, tone));
    const Result r = run("extract missing.dv good.dv");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("dvaudio: missing.dv: cannot open"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(path("good.wav")));
    const Result i = run("info missing.dv good.dv");
    EXPECT_EQ(i.exit, 2);
    EXPECT_NE(i.out.find("good.dv: DV 525/60"), std::string::npos) << i.out;
}

TEST_F(Tool, CommandLine) {
    Result r = run("--version");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.rfind("dvaudio ", 0), 0u) << r.out;
    r = run("frobnicate x.dv");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("unknown command 'frobnicate'"), std::string::npos) << r.err;
    r = run("extract --help");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.find("TEXT"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PATH(existing)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Usage: dvaudio extract "), std::string::npos) << r.out;  // not the path it was run by
}

// ---------------------------------------------------------------- channels

TEST_F(Tool, ChannelListsAreTakenAsGiven) {
    ChannelPlan t = camcorder12(0, 14);
    t.code12 = [](int h, int m, uint32_t n) { return uint16_t((h * 2 + m + 1) * 100 + n % 50); };
    write("cam.dv", {build_frame({t}), build_frame({t})});
    // The order given is the order written.
    Result r = run("extract cam.dv --channels 2,1 -o rev.wav");
    ASSERT_EQ(r.exit, 0) << r.err;
    Wav w = read_wav(path("rev.wav"));
    EXPECT_EQ(w.samples[0], expand12(200));
    EXPECT_EQ(w.samples[1], expand12(100));
    // Absent channels and empty lists are refused, and nothing is written.
    for (const char *list : {"1,5", "5", "''", "1,1", "0", "2-1"}) {
        SCOPED_TRACE(list);
        r = run(std::string("extract cam.dv -o none.wav --channels ") + list);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_FALSE(fs::exists(path("none.wav")));
    }
    // A stream of two channels, then four: --channels 3,4 writes the
    // segment that has them and says which it left out.
    auto frames = ntsc_stream(3, tone);
    frames.push_back(build_frame({t}));
    frames.push_back(build_frame({t}));
    write("grow.dv", frames);
    r = run("extract grow.dv --channels 3,4 -o grow.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("frames 0-2 (525/60 48000 Hz 16-bit, 2 channels): not written: the audio has 2 channels"),
              std::string::npos) << r.err;
    w = read_wav(path("grow.wav"));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples[0], expand12(300));
    EXPECT_FALSE(fs::exists(path("grow.2.wav")));
}

TEST_F(Tool, DropSilentSaysWhatItDroppedAndKeepsPairsWhole) {
    ChannelPlan t = camcorder12(0, 14);
    // Channel 1 sounds, 2, 3 and 4 are silent.
    t.code12 = [](int h, int m, uint32_t n) { return uint16_t(h == 0 && m == 0 ? 100 + n % 50 : 0); };
    write("cam.dv", {build_frame({t}), build_frame({t})});
    Result r = run("extract cam.dv --drop-silent --pairs");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(read_wav(path("cam.pair1.wav")).channels, 2);  // whole, with its silent member
    EXPECT_FALSE(fs::exists(path("cam.pair2.wav")));
    EXPECT_NE(r.err.find("left out silent channels 3, 4 (--drop-silent)"), std::string::npos) << r.err;
    r = run("extract cam.dv --drop-silent -o one.wav");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(read_wav(path("one.wav")).channels, 1);
    EXPECT_NE(r.err.find("left out silent channels 2, 3, 4"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- damage and sync

TEST_F(Tool, MisplacedAudioBlocksAreDamageAndConcealed) {
    auto ramp = [](uint32_t, int, uint32_t n) { return int16_t(n * 10); };
    auto frames = ntsc_stream(3, ramp);
    // Frame 1: an audio block that names the wrong place, and one whose
    // section type is damaged so that a later block takes its place.
    frames[1][audio_block(2, 1) + 2] = 5;           // block number 5 instead of 1
    frames[1][audio_block(7, 3) + 1] ^= 0x30;       // DIF sequence number wrong
    write("hit.dv", frames);
    Result r = run("extract hit.dv");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("samples of damaged audio blocks, concealed"), std::string::npos) << r.err;
    Wav w = read_wav(path("hit.wav"));
    ASSERT_EQ(w.samples.size(), size_t(1600 + 1602 * 2) * 2);
    for (uint32_t n = 0; n < 1602; ++n)
        for (int h = 0; h < 2; ++h) ASSERT_EQ(w.samples[size_t(1600 + n) * 2 + h], int16_t(n * 10)) << n << " " << h;
    // --raw leaves the damage in place and says so; --strict refuses.
    r = run("extract hit.dv --raw -o raw.wav");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("left as they are (--raw)"), std::string::npos) << r.err;
    w = read_wav(path("raw.wav"));
    bool differs = false;
    for (uint32_t n = 0; n < 1602; ++n) differs |= w.samples[size_t(1600 + n) * 2] != int16_t(n * 10);
    EXPECT_TRUE(differs);
    EXPECT_EQ(run("extract hit.dv --strict -o s.wav").exit, 3);
    const Result i = run("info hit.dv");
    EXPECT_NE(i.out.find("2 audio blocks out of place or misnamed in 1 frames"), std::string::npos) << i.out;
}

TEST_F(Tool, ConcealmentNotesNameTheFileTheSourceChannelAndTheInputFrame) {
    auto frames = ntsc_stream(5, tone);
    ChannelPlan t = camcorder12(0, 14);
    // Dropouts in channel 3 of the 12-bit configuration only.
    t.code12 = [](int h, int m, uint32_t n) { return uint16_t(h == 1 && m == 0 && n > 10 && n < 14 ? 0x800 : n % 100); };
    for (int i = 0; i < 3; ++i) frames.push_back(build_frame({t}));
    write("m.dv", frames);
    Result r = run("extract m.dv --mono");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("m.2.ch3.wav: 9 error-coded samples (dropouts), concealed in 3 runs; first in channel 3 "
                         "(DIF channel 0, second half) at frame 5"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("m.2.ch1.wav: "), r.err.find("m.2.ch1.wav: 525/60")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '('), std::count(r.err.begin(), r.err.end(), ')'));
    r = run("extract m.dv --channels 3 -o three.wav");
    EXPECT_NE(r.err.find("three.wav: 9 error-coded samples"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("first in channel 3 (DIF channel 0, second half) at frame 5"), std::string::npos) << r.err;
}

TEST_F(Tool, LongDamagedRunsAreSummarised) {
    auto frames = ntsc_stream(60, tone);
    for (uint32_t f = 10; f < 50; ++f) frames[f][audio_block(f % 10, 1)] = 0x97;  // ten different reasons
    write("bad.dv", frames);
    Result r = run("extract bad.dv");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;  // the run and the file written
    EXPECT_NE(r.err.find("frames 10-49: 40 frames without usable audio"), std::string::npos) << r.err;
    r = run("extract bad.dv -v -o v.wav");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 42) << r.err;
}

// ---------------------------------------------------------------- info

TEST_F(Tool, InfoJsonHasOneShape) {
    auto frames = ntsc_stream(6, tone);
    write("t.dv", frames);
    // Unlocked audio, a name that is not UTF-8, and a failing file.
    ChannelPlan u = consumer();
    SourcePack p;
    p.lf = 1;
    u.set_source(p);
    write("un\xff.dv", {build_frame({u}), build_frame({u})});
    write("empty.dv", {});
    const Result r = run("info --json t.dv 'un\xff.dv' empty.dv missing.dv");
    EXPECT_EQ(r.exit, 2);
    const auto all = nlohmann::json::parse(r.out);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["duration_seconds"].dump(), "0.200167");  // 9608 samples at 48 kHz, as extract writes
    EXPECT_TRUE(all[0]["error"].is_null());
    EXPECT_EQ(all[0]["configurations"][0]["lock"], "locked");
    EXPECT_EQ(all[1]["file"], "un\xEF\xBF\xBD.dv");
    EXPECT_EQ(all[1]["configurations"][0]["lock"], "unlocked");
    EXPECT_EQ(all[2]["error"], "the file is empty");
    EXPECT_NE(all[3]["error"].get<std::string>().find("cannot open"), std::string::npos);
    // One file gives an array too.
    EXPECT_TRUE(nlohmann::json::parse(run("info --json t.dv").out).is_array());
    // The text says the same.
    const Result t = run("info 'un\xff.dv'");
    EXPECT_NE(t.out.find("unlocked"), std::string::npos) << t.out;
}

TEST_F(Tool, InfoNamesEverySystemOfAMixedStream) {
    auto frames = ntsc_stream(2, tone);
    frames.push_back(build_frame({consumer(1)}));
    write("mixed.dv", frames);
    const Result r = run("info mixed.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("DV 525/60 and 625/50"), std::string::npos) << r.out;
}

TEST_F(Tool, EveryFrameRefusedIsSaidSo) {
    auto frames = ntsc_stream(3, tone);
    for (auto &f : frames) f[audio_block(3, 4)] = 0x97;
    write("bad.dv", frames);
    const Result r = run("extract bad.dv -o x.wav");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("every frame was refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no audio in any frame"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("x.wav")));
    const Result i = run("info bad.dv");
    EXPECT_EQ(i.exit, 2);
    EXPECT_NE(i.err.find("no frame has audio that the library accepts"), std::string::npos) << i.err;
}

TEST_F(Tool, StreamsThatBreakThePackRulesComeOutAsTheirEncoderDecodesThem) {
    // Debian's ffmpeg at 50 and 100 Mbit/s (LF=1, PA=0, TC=0, ISR=1 in every
    // frame; a DIF channel of 0xFF where a stereo stream is absent) and the
    // first frames of libdv's encoder (AF_SIZE above the limit), against
    // the PCM their own decoders give: one stereo stream per pair of
    // channels written.
    const struct {
        const char *name;
        std::vector<const char *> streams;
        const char *rules;
        size_t refused;  // sample frames of the frames the rules refuse; 0: all
    } cases[] = {
        {"s50_ntsc_1", {"a0"}, "the 50 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, ISR=1", 0},
        {"s50_pal_2", {"a0", "a1"}, "the 50 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, ISR=1", 0},
        {"s100_ntsc_2", {"a0", "a1"}, "the 100 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, ISR=1", 0},
        {"s100_pal_1", {"a0"}, "the 100 Mbit/s rules: LF=1 (unlocked), PA=0, TC=0, ISR=1", 0},
        {"af_first_44k", {""}, "the consumer DV rules: AF_SIZE=56 (above the limit)", 1508},
        {"af_first_32k", {""}, "the consumer DV rules: AF_SIZE=", 1088},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dv = std::string(DV_TESTDATA) + "/" + c.name + ".dv";
        Result r = run("extract " + quote(dv) + " -o out.wav --force");
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("decoded although the audio packs break ") + c.rules), std::string::npos)
            << r.err;
        const size_t first = r.err.find("decoded although");
        EXPECT_EQ(r.err.find("decoded although", first + 1), std::string::npos) << "once per run: " << r.err;
        const Wav w = read_wav(path("out.wav"));
        ASSERT_EQ(w.channels, 2 * c.streams.size());
        const size_t frames = w.samples.size() / w.channels;
        for (size_t k = 0; k < c.streams.size(); ++k) {
            const std::string pcm = std::string(DV_TESTDATA) + "/" + c.name +
                                    (std::string(c.streams[k]).empty() ? "" : "." + std::string(c.streams[k])) + ".pcm";
            const std::vector<int16_t> want = read_pcm(pcm);
            ASSERT_EQ(want.size(), frames * 2) << pcm;
            for (size_t i = 0; i < frames; ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(w.samples[i * w.channels + 2 * k + ch], want[i * 2 + ch]) << pcm << " " << i;
        }
        // --conform: the strict verdict, silence of the same length, exit 1;
        // --strict refuses.
        r = run("extract " + quote(dv) + " -o conform.wav --force --conform");
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        const Wav s = read_wav(path("conform.wav"));
        EXPECT_EQ(s.samples.size(), w.samples.size());
        const size_t silent = c.refused ? c.refused * w.channels : s.samples.size();
        EXPECT_TRUE(std::all_of(s.samples.begin(), s.samples.begin() + std::ptrdiff_t(silent),
                                [](int16_t v) { return v == 0; }));
        EXPECT_TRUE(std::equal(s.samples.begin() + std::ptrdiff_t(silent), s.samples.end(),
                               w.samples.begin() + std::ptrdiff_t(silent)));
        EXPECT_EQ(run("extract " + quote(dv) + " -o strict.wav --force --strict").exit, 3);
    }
}

// ---------------------------------------------------------------- progress

TEST_F(Tool, ProgressOnATerminal) {
    write("a.dv", ntsc_stream(30, tone));
    write("b.dv", ntsc_stream(30, tone));
    ASSERT_EQ(::mkfifo(path("pipe.dv").c_str(), 0600), 0);
    // A pipe of unknown size: frames, time and speed, no share or time left.
    const std::string term = "script -qfec " ;
    const std::string cmd = "cd " + quote(dir_.string()) + " && (sleep 0.6; cat a.dv; sleep 0.6; cat a.dv) > pipe.dv & " +
                            term + quote("cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) +
                                         " extract pipe.dv -o p.wav") +
                            " /dev/null > " + quote(path("tty").string()) + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string tty = slurp(path("tty"));
    EXPECT_NE(tty.find("frames/s"), std::string::npos) << tty;
    EXPECT_EQ(tty.find('%'), std::string::npos) << tty;
    EXPECT_EQ(tty.find("left"), std::string::npos) << tty;
    // Two inputs at once share one progress line; each output is reported
    // as soon as it is complete, before the other input ends.
    const std::string two = "cd " + quote(dir_.string()) + " && (sleep 0.6; cat a.dv; sleep 0.8; cat a.dv) > pipe.dv & " +
                            term + quote("cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) +
                                         " extract -j 2 pipe.dv b.dv -o od/") +
                            " /dev/null > " + quote(path("tty2").string()) + " 2>&1";
    ASSERT_EQ(std::system(two.c_str()), 0);
    tty = slurp(path("tty2"));
    EXPECT_NE(tty.find("frames/s"), std::string::npos) << tty;
    EXPECT_LT(tty.find("wrote od/b.wav"), tty.find("wrote od/pipe.wav")) << tty;
}

// ---------------------------------------------------------------- recordings

namespace {

std::string fmt_recording(int k) { return "recording " + std::to_string(k); }
std::string fmt_part(int k) {
    char b[32];
    std::snprintf(b, sizeof b, "grab/part%03d.dv", k);
    return b;
}

using dvtest::have;

// The fields of a WAV file's bext chunk.
struct Bext {
    std::string description, originator, reference, date, time, history;
    uint64_t time_reference = 0;
    bool found = false;
};

std::string field(const std::string &s, size_t at, size_t n) {
    std::string f = s.substr(at, n);
    return f.substr(0, f.find('\0'));
}

Bext read_bext(const fs::path &p) {
    const std::string s = slurp(p);
    Bext b;
    for (size_t at = 12; at + 8 <= s.size();) {
        const uint32_t size = le32(s, at + 4);
        if (s.compare(at, 4, "bext") == 0 && at + 8 + size <= s.size()) {
            const size_t d = at + 8;
            b.found = true;
            b.description = field(s, d, 256);
            b.originator = field(s, d + 256, 32);
            b.reference = field(s, d + 288, 32);
            b.date = field(s, d + 320, 10);
            b.time = field(s, d + 330, 8);
            b.time_reference = le32(s, d + 338) | uint64_t(le32(s, d + 342)) << 32;
            EXPECT_EQ(le16(s, d + 346), 1);  // version
            b.history = field(s, d + 602, size - 602);
            return b;
        }
        if (s.compare(at, 4, "data") == 0) break;
        at += 8 + size + (size & 1);
    }
    return b;
}

// Three recordings from a real encoder: 12 frames at 01:00:00;00 recorded
// 2004-05-06 07:08:09, 8 frames at 02:00:00;00 recorded 2005-01-02
// 03:04:05, and 10 frames whose timecode and date go on from the second but
// whose first frame carries the REC START mark.
void make_tape(const fs::path &dir) {
    auto make = [&](int frames, const char *tc, const char *when, int hz, const char *name) {
        const std::string cmd =
            "cd " + quote(dir.string()) + " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x480:rate=30000/1001 " +
            "-f lavfi -i sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=3 -ac 2 -pix_fmt yuv411p " +
            "-t " + std::to_string(frames * 1001.0 / 30000.0) + " -timecode '" + tc + "' -metadata creation_time=" + when +
            " -f dv " + name;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    make(12, "01:00:00;00", "2004-05-06T07:08:09", 440, "a.dv");
    make(8, "02:00:00;00", "2005-01-02T03:04:05", 660, "b.dv");
    make(10, "02:00:00;08", "2005-01-02T03:04:05", 880, "c.dv");
    make(6, "02:00:00;18", "2006-03-04T05:06:07", 550, "d.dv");
    std::string c = slurp(dir / "c.dv");
    // REC ST 0 in every AAUX source-control pack of c's first frame.
    for (size_t at = 0; at + 80 <= 120000; at += 80)
        if ((uint8_t(c[at]) >> 5) == 3 && uint8_t(c[at + 3]) == 0x51) c[at + 5] = char(uint8_t(c[at + 5]) & 0x7F);
    std::ofstream(dir / "tape.dv", std::ios::binary) << slurp(dir / "a.dv") << slurp(dir / "b.dv") << c;
    // Then a recording whose timecode goes on but whose date jumps.
    std::ofstream(dir / "jump.dv", std::ios::binary) << slurp(dir / "tape.dv") << slurp(dir / "d.dv");
}

}  // namespace

TEST_F(Tool, RecordingsAreListedSplitAndStamped) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    make_tape(dir_);
    // info: three recordings, with their reasons, dates and timecodes.
    Result r = run("info --json tape.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto recs = nlohmann::json::parse(r.out)[0]["recordings"];
    ASSERT_EQ(recs.size(), 3u) << recs.dump();
    const struct {
        int first, last;
        const char *reason, *date, *time, *tc0, *tc1;
    } want[] = {{0, 11, "first", "2004-05-06", "07:08:09", "01:00:00;00", "01:00:00;11"},
                {12, 19, "timecode-jump", "2005-01-02", "03:04:05", "02:00:00;00", "02:00:00;07"},
                {20, 29, "rec-start", "2005-01-02", "03:04:05", "02:00:00;08", "02:00:00;17"}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(recs[k]["first_frame"], want[k].first);
        EXPECT_EQ(recs[k]["last_frame"], want[k].last);
        EXPECT_EQ(recs[k]["began_with"], want[k].reason);
        EXPECT_EQ(recs[k]["start_date"], want[k].date);
        EXPECT_EQ(recs[k]["start_time"], want[k].time);
        EXPECT_EQ(recs[k]["first_timecode"], want[k].tc0);
        EXPECT_EQ(recs[k]["last_timecode"], want[k].tc1);
    }
    // A date jump starts a recording only with --split-gap.
    EXPECT_EQ(nlohmann::json::parse(run("info --json jump.dv").out)[0]["recordings"].size(), 3u);
    const auto jumped = nlohmann::json::parse(run("info --json --split-gap 60 jump.dv").out)[0]["recordings"];
    ASSERT_EQ(jumped.size(), 4u);
    EXPECT_EQ(jumped[3]["began_with"], "date-jump");
    EXPECT_EQ(jumped[3]["first_frame"], 30);
    r = run("extract jump.dv --split-recordings --split-gap 60 -o 'j_{part}.wav'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("j_4.wav")));
    const auto frames = nlohmann::json::parse(run("info --json --frames tape.dv").out)[0]["frame_list"];
    ASSERT_EQ(frames.size(), 30u);
    EXPECT_EQ(frames[20]["rec_start"], true);
    EXPECT_EQ(frames[19]["timecode"], "02:00:00;07");

    // One file per recording, named from the template; the names that
    // collide get a counter; the parts add up to the unsplit output.
    ASSERT_EQ(run("extract tape.dv -o whole.wav").exit, 0);
    r = run("extract tape.dv --split-recordings -o 'tape_{recdate}_{rectime}_{tc}.wav'");
    ASSERT_EQ(r.exit, 0) << r.err;
    const char *names[] = {"tape_2004-05-06_07-08-09_01-00-00-00.wav", "tape_2005-01-02_03-04-05_02-00-00-00.wav",
                           "tape_2005-01-02_03-04-05_02-00-00-08.wav"};
    std::vector<int16_t> joined;
    uint64_t samples[3] = {};
    for (int k = 0; k < 3; ++k) {
        const Wav w = read_wav(path(names[k]));
        samples[k] = w.samples.size() / 2;
        joined.insert(joined.end(), w.samples.begin(), w.samples.end());
    }
    EXPECT_EQ(joined, read_wav(path("whole.wav")).samples);
    EXPECT_EQ(samples[0], 3u * 1600 + 9u * 1602);  // cadence 1600, 1602 x4, restarting with each file
    // Names collide: a counter.
    r = run("extract tape.dv --split-recordings -o 'day_{recdate}.wav'");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("day_2005-01-02.wav")));
    EXPECT_TRUE(fs::exists(path("day_2005-01-02-2.wav")));
    EXPECT_EQ(run("extract tape.dv --split-recordings -o 'x_{bogus}.wav'").exit, 2);

    // Broadcast WAV: dates of the first frame, the first sample's place
    // since midnight from the drop-frame timecode, the coding history.
    const struct {
        const char *date, *time;
        uint64_t reference;  // frames since midnight x 48000 x 1001 / 30000, rounded
    } stamps[] = {{"2004-05-06", "07:08:09", 172799827},   // 107892 frames
                  {"2005-01-02", "03:04:05", 345599654},   // 215784 frames
                  {"2005-01-02", "03:04:05", 345612467}};  // 215792 frames
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        const Bext b = read_bext(path(names[k]));
        ASSERT_TRUE(b.found);
        EXPECT_EQ(b.originator, "dvaudio");
        EXPECT_EQ(b.date, stamps[k].date);
        EXPECT_EQ(b.time, stamps[k].time);
        EXPECT_EQ(b.time_reference, stamps[k].reference);
        EXPECT_NE(b.description.find("tape.dv"), std::string::npos) << b.description;
        EXPECT_NE(b.description.find(fmt_recording(k + 1)), std::string::npos) << b.description;
        EXPECT_EQ(b.history.rfind("A=PCM,F=48000,W=16,M=stereo,T=DV 525/60\r\n", 0), 0u) << b.history;
        EXPECT_FALSE(b.reference.empty());
    }
    // libsndfile reads the chunk too.
    SF_INFO info{};
    SNDFILE *f = sf_open(path(names[1]).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    SF_BROADCAST_INFO bi{};
    EXPECT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bi, sizeof bi), SF_TRUE);
    sf_close(f);
    EXPECT_EQ(std::string(bi.origination_date, 10), "2005-01-02");
    // FLAC carries the same facts as Vorbis comments.
    ASSERT_EQ(run("extract tape.dv --split-recordings -o 'f_{part}.flac'").exit, 0);
    FLAC__StreamMetadata *tags = nullptr;
    ASSERT_TRUE(FLAC__metadata_get_tags(path("f_2.flac").c_str(), &tags));
    std::map<std::string, std::string> comments;
    for (uint32_t i = 0; i < tags->data.vorbis_comment.num_comments; ++i) {
        const std::string c(reinterpret_cast<const char *>(tags->data.vorbis_comment.comments[i].entry),
                            tags->data.vorbis_comment.comments[i].length);
        comments[c.substr(0, c.find('='))] = c.substr(c.find('=') + 1);
    }
    FLAC__metadata_object_delete(tags);
    EXPECT_EQ(comments["ORIGINATOR"], "dvaudio");
    EXPECT_EQ(comments["TIME_REFERENCE"], "345599654");
    EXPECT_EQ(comments["DATE"].substr(0, 10), "2005-01-02");
    EXPECT_NE(comments["DESCRIPTION"].find("recording 2"), std::string::npos);
    EXPECT_EQ(read_wav_or_flac_frames(path("f_2.flac")), samples[1]);
    // --no-bext leaves it out; an unknown date stays empty.
    ASSERT_EQ(run("extract tape.dv -o plain.wav --no-bext").exit, 0);
    EXPECT_FALSE(read_bext(path("plain.wav")).found);
    write("builder.dv", ntsc_stream(2, tone));
    ASSERT_EQ(run("extract builder.dv").exit, 0);
    const Bext unknown = read_bext(path("builder.wav"));
    EXPECT_TRUE(unknown.found);
    EXPECT_EQ(unknown.date, "");
    EXPECT_EQ(unknown.time_reference, 0u);

    // Debian's dvgrab, as a black box, splits the same stream at frames
    // that are among ours. It may drop frames at the start of its input, so
    // each part's first frame is found in the stream by its bytes.
    if (have("dvgrab")) {
        const std::string tape = slurp(path("tape.dv"));
        auto index_of = [&](const std::string &frame) -> int64_t {
            for (size_t i = 0; (i + 1) * 120000 <= tape.size(); ++i)
                if (tape.compare(i * 120000, 120000, frame) == 0) return int64_t(i);
            return -1;
        };
        // dvgrab sometimes stalls at the end of its input: a few tries, each
        // bounded; the parts it wrote before that count.
        std::vector<int64_t> starts;
        for (int attempt = 0; attempt < 3 && starts.size() < 3; ++attempt) {
            fs::remove_all(path("grab"));
            fs::create_directories(path("grab"));
            std::system(("cd " + quote(dir_.string()) +
                         " && timeout -k 5 20 dvgrab -stdin -autosplit -f raw grab/part < tape.dv > grab.log 2>&1")
                            .c_str());
            starts.clear();
            for (int k = 1; fs::exists(path(fmt_part(k))); ++k)
                starts.push_back(index_of(slurp(path(fmt_part(k))).substr(0, 120000)));
        }
        ASSERT_GE(starts.size(), 2u);
        EXPECT_GE(starts[0], 0);
        EXPECT_LT(starts[0], 12);
        for (size_t k = 1; k < starts.size(); ++k)
            EXPECT_TRUE(starts[k] == 12 || starts[k] == 20) << "part " << k + 1 << " starts at " << starts[k];
    }
}

// ---------------------------------------------------------------- report

namespace {

// CSV rows of a report, split on commas (the fields used here hold none).
std::vector<std::vector<std::string>> read_csv(const fs::path &p) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        size_t at = 0;
        for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            row.push_back(line.substr(at, comma - at));
        row.push_back(line.substr(at));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST_F(Tool, ReportCountsErrorsByHeadAndDrift) {
    // Error codes at every 50th sample, in the DIF sequences of one parity
    // or of both; a refused frame; unlocked audio that always delivers 1600
    // samples where 1601.6 are due.
    const struct {
        const char *name;
        int parity;  // 0 even, 1 odd, 2 both
    } cases[] = {{"even", 0}, {"odd", 1}, {"both", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t even = 0, odd = 0;
        auto error_at = [&](int h, uint32_t n) {
            const uint32_t seq = uint32_t(h) * 5 + position(n, 5).sequence;
            return n % 50 == 0 && (c.parity == 2 || int(seq % 2) == c.parity);
        };
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t f = 0; f < 20; ++f) {
            ChannelPlan p = consumer();
            SourcePack s;
            s.lf = 1;
            p.set_source(s);
            p.sample16 = [&](int h, uint32_t n) { return error_at(h, n) ? int16_t(-32768) : int16_t(n % 200 + 100); };
            frames.push_back(build_frame({p}));
            if (f == 7) continue;
            for (int h = 0; h < 2; ++h)
                for (uint32_t n = 0; n < 1600; ++n)
                    if (error_at(h, n)) (((h * 5 + position(n, 5).sequence) % 2) ? odd : even) += 1;
        }
        frames[7][audio_block(3, 4)] = 0x97;  // refused
        write("t.dv", frames);
        const Result r = run("report t.dv -o rep/");
        EXPECT_EQ(r.exit, 1) << r.err;
        const auto j = nlohmann::json::parse(slurp(path("rep/t.report.json")));
        EXPECT_EQ(j["totals"]["audio_errors_even"], even);
        EXPECT_EQ(j["totals"]["audio_errors_odd"], odd);
        EXPECT_EQ(j["totals"]["refused"]["frames"], 1);
        EXPECT_EQ(j["totals"]["refused"]["first_frame"], 7);
        const std::string verdict = j["verdict"];
        if (c.parity == 2) {
            EXPECT_NE(verdict.find("both heads"), std::string::npos) << verdict;
        } else {
            EXPECT_NE(verdict.find("one head"), std::string::npos) << verdict;
        }
        // Drift: 20 frames delivered 1600 samples each (the refused one
        // silence of the cadence's count) where 32032 were due.
        const auto &run0 = j["configurations"][0];
        EXPECT_EQ(run0["lock"], "unlocked");
        EXPECT_EQ(run0["samples_delivered"], 20 * 1600);
        EXPECT_DOUBLE_EQ(run0["drift_samples"].get<double>(), -32.0);
        // The CSV: a header and one row per frame, the refused one filled.
        const auto rows = read_csv(path("rep/t.report.csv"));
        ASSERT_EQ(rows.size(), 21u);
        const auto col = [&](const char *name) {
            return size_t(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
        };
        EXPECT_EQ(rows[8][col("kind")], "refused");
        EXPECT_EQ(rows[8][col("silence_filled")], "1");
        EXPECT_EQ(rows[8][col("samples")], "1600");
        uint64_t csv_even = 0;
        for (size_t i = 1; i < rows.size(); ++i) csv_even += std::stoull(rows[i][col("audio_errors_even")]);
        EXPECT_EQ(csv_even, even);
        // extract --report writes the same report in its one pass.
        ASSERT_EQ(run("extract t.dv -o out.wav --force --report").exit, 1);
        auto again = nlohmann::json::parse(slurp(path("out.report.json")));
        EXPECT_EQ(again["totals"], j["totals"]);
        EXPECT_EQ(again["configurations"], j["configurations"]);
        EXPECT_EQ(slurp(path("out.report.csv")), slurp(path("rep/t.report.csv")));
        fs::remove_all(path("rep"));
        for (const char *f : {"out.report.json", "out.report.csv", "out.report.html"}) fs::remove(path(f));
    }
}

TEST_F(Tool, ReportOfTheBundledSampleIsClean) {
    const Result r = run("report " + quote(std::string(DV_SAMPLES) + "/sample.dv") + " -o rep");
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(slurp(path("rep/sample.report.json")));
    EXPECT_EQ(j["status"], "clean");
    EXPECT_EQ(j["totals"]["frames"], 90);
    EXPECT_EQ(read_csv(path("rep/sample.report.csv")).size(), 91u);
    const std::string html = slurp(path("rep/sample.report.html"));
    EXPECT_NE(html.find("<svg"), std::string::npos);
    // A second run does not overwrite without --force.
    EXPECT_EQ(run("report " + quote(std::string(DV_SAMPLES) + "/sample.dv") + " -o rep").exit, 4);
}

// ---------------------------------------------------------------- containers

TEST_F(Tool, ContainersGiveTheAudioOfTheirFrames) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixtures";
    for (const char *name : {"pal_48k", "ntsc_48k"}) {
        SCOPED_TRACE(name);
        const std::string dv = std::string(DV_TESTDATA) + "/" + name + ".dv";
        ASSERT_EQ(run("extract -q " + quote(dv) + " -o raw.wav --force").exit, 0);
        const std::vector<int16_t> want = read_wav(path("raw.wav")).samples;
        const struct {
            const char *file, *args, *format;
        } muxes[] = {{"t2.avi", "-c:v copy -c:a pcm_s16le", "AVI (type 2)"},
                     {"t.mov", "-c copy -f mov", "QuickTime"},
                     {"t.mkv", "-c copy -f matroska", "Matroska"},
                     {"t.mxf", "-c:v copy -c:a pcm_s16le -f mxf", "MXF"}};
        for (const auto &m : muxes) {
            SCOPED_TRACE(m.file);
            const std::string cmd = "ffmpeg -nostdin -y -v error -i " + quote(dv) + " " + m.args + " " +
                                    quote(path(m.file).string());
            if (std::system(cmd.c_str()) != 0) {
                ADD_FAILURE() << "ffmpeg could not write " << m.file;
                continue;
            }
            Result r = run(std::string("extract ") + m.file + " -o out.wav --force");
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
            EXPECT_EQ(read_wav(path("out.wav")).samples, want);
            r = run(std::string("info ") + m.file);
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_NE(r.out.find(m.format), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("track: DV video"), std::string::npos) << r.out;
        }
        // A type-2 AVI written at capture: its PCM track is the frames' audio.
        Result r = run("extract t2.avi --audio-from compare -o cmp.wav --force");
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find("agree sample for sample"), std::string::npos) << r.err;
        r = run("extract t2.avi --audio-from container -o track.wav --force");
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(read_wav(path("track.wav")).samples, want);
    }
    // A movie rendered by an editor: DV frames without audio, the sound in a
    // PCM track of its own.
    ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                           " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                           "sine=duration=1:sample_rate=48000 -t 1 -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le -ac 2 "
                           "edit.mov && ffmpeg -nostdin -y -v error -i edit.mov -map 0:a -f s16le edit.pcm")
                              .c_str()),
              0);
    Result r = run("extract edit.mov -o edit.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("the DV frames carry no audio; the audio is the container's PCM track 2\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("wrote edit.wav: the container's PCM track 2 (48000 Hz, 2 channels)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("track track"), std::string::npos) << r.err;  // the track named once
    EXPECT_EQ(read_wav(path("edit.wav")).samples, read_pcm(path("edit.pcm")));
    r = run("info edit.mov");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("the DV frames carry no audio; the audio is the container's PCM track 2"), std::string::npos)
        << r.out;
    // A container on a pipe is refused with a clear message.
    const int status = std::system(("cd " + quote(dir_.string()) + " && cat t2.avi | " + quote(DVAUDIO) +
                                    " extract - -o pipe.wav 2> pipe.err").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(slurp(path("pipe.err")).find("containers must be read from a file"), std::string::npos)
        << slurp(path("pipe.err"));
    EXPECT_FALSE(fs::exists(path("pipe.wav")));
}

TEST_F(Tool, OpenDmlAviPastOneGigabyte) {
    // Large: labelled slow. ffmpeg writes OpenDML (RIFF AVIX) past 1 GB.
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    const std::string one = slurp(std::string(DV_SAMPLES) + "/sample.dv");
    {
        std::ofstream big(path("big.dv"), std::ios::binary);
        for (int i = 0; i < 100; ++i) big << one;  // 9000 frames, 1.08 GB
    }
    ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                           " && ffmpeg -nostdin -y -v error -i big.dv -c:v copy -c:a pcm_s16le big.avi && rm big.dv")
                              .c_str()),
              0);
    EXPECT_EQ(std::system(("grep -q -a AVIX " + quote(path("big.avi").string())).c_str()), 0) << "not OpenDML";
    Result r = run("extract big.avi -o big.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(read_wav(path("big.wav")).samples.size(), size_t(100) * 90 / 5 * 8008 * 2);
    r = run("info big.avi");
    EXPECT_NE(r.out.find("9000 frames"), std::string::npos) << r.out;
    fs::remove(path("big.avi"));
}

// ---------------------------------------------------------------- the front end

// Standard input ("-") with every command: its outputs are named stdin.*,
// in the folder -o names, and no message suggests a form that is refused.
TEST_F(Tool, StandardInputWithEveryCommand) {
    write("s.dv", ntsc_stream(4, tone));
    const struct {
        const char *args;
        std::vector<std::string> made;
    } cases[] = {
        {"extract - -o out/", {"out/stdin.wav"}},
        {"extract -", {"stdin.wav"}},
        {"extract - -o - --report", {"stdin.report.json", "stdin.report.csv", "stdin.report.html"}},
        {"report -", {"stdin.report.json", "stdin.report.csv", "stdin.report.html"}},
        {"report - -o rep", {"rep/stdin.report.json", "rep/stdin.report.csv", "rep/stdin.report.html"}},
        {"info -", {}},
        {"info --json -", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(std::string(c.args) + " < s.dv");
        EXPECT_EQ(r.exit, 0) << r.err;
        for (const std::string &f : c.made) {
            EXPECT_TRUE(fs::exists(path(f))) << f << "\n" << r.err;
            fs::remove(path(f));
        }
        EXPECT_FALSE(fs::exists(path("-.report.json")));
    }
    EXPECT_NE(run("info - < s.dv").out.find("4 frames"), std::string::npos);
}

// A --split-gap that is not a number of seconds above 0 is refused in a
// sentence, by every command that takes it.
TEST_F(Tool, SplitGapOutOfRangeIsSaidPlainly) {
    write("s.dv", ntsc_stream(2, tone));
    for (const char *command : {"info", "extract --split-recordings", "report"})
        for (const char *gap : {"0", "-5", "abc", "1e999"}) {
            SCOPED_TRACE(std::string(command) + " " + gap);
            const Result r = run(std::string(command) + " s.dv --split-gap " + gap);
            EXPECT_EQ(r.exit, 2);
            EXPECT_NE(r.err.find("--split-gap: '" + std::string(gap) + "' is not a number of seconds above 0"),
                      std::string::npos)
                << r.err;
            EXPECT_LT(r.err.size(), 200u) << r.err;
        }
    EXPECT_EQ(run("info s.dv --split-gap 0.5").exit, 0);
}

// Control characters in a file name or in text read from a file reach the
// terminal escaped, in messages and in info's text; the JSON escapes its own.
TEST_F(Tool, ControlCharactersAreShownEscaped) {
    const std::string name = "a\nforged line\x1b[31m.dv";
    write(name, ntsc_stream(2, tone));
    write("empty\x07.dv", {});
    Result r = run("info " + quote(name) + " " + quote("empty\x07.dv"));
    EXPECT_EQ(r.exit, 2);
    for (const std::string &text : {r.out, r.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_EQ(text.find("\nforged"), std::string::npos) << text;
    }
    EXPECT_NE(r.out.find("a\\x0aforged line\\x1b[31m.dv:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("dvaudio: empty\\x07.dv: the file is empty"), std::string::npos) << r.err;
    r = run("extract " + quote(name) + " -o x.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("dvaudio: a\\x0aforged line\\x1b[31m.dv: wrote x.wav"), std::string::npos) << r.err;

    // A Matroska track whose codec ID holds an escape sequence and a bell.
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    ASSERT_EQ(std::system(("cd " + quote(dir_.string()) + " && ffmpeg -nostdin -y -v error -i " +
                           quote(std::string(DV_TESTDATA) + "/pal_48k.dv") + " -c copy -f matroska t.mkv")
                              .c_str()),
              0);
    std::string mkv = slurp(path("t.mkv"));
    const size_t at = mkv.find("A_PCM/INT/LIT");
    ASSERT_NE(at, std::string::npos);
    mkv.replace(at, 13, "A_PCM\x1b[2J\x07NT/");
    std::ofstream(path("esc.mkv"), std::ios::binary) << mkv;
    r = run("info esc.mkv");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A_PCM\\x1b[2J\\x07NT/"), std::string::npos) << r.out;
    r = run("info --json esc.mkv");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)[0]["tracks"][1]["codec"], "A_PCM\x1b[2J\x07NT/");
}

// info's report is written to standard output, every write checked: a full
// or closed standard output is an output error, with the system's reason.
TEST_F(Tool, InfoToAFullOrClosedStandardOutputFails) {
    write("s.dv", ntsc_stream(2, tone));
    const struct {
        const char *args, *redirect, *says;
    } cases[] = {
        {"info s.dv", ">/dev/full", "standard output: No space left on device"},
        {"info --json s.dv", ">/dev/full", "standard output: No space left on device"},
        {"info s.dv", ">&-", "standard output: Bad file descriptor"},
        {"info --json s.dv", ">&-", "standard output: Bad file descriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.redirect);
        const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) + " " + c.args + " " +
                                c.redirect + " 2>err";
        const int status = std::system(cmd.c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 4);
        EXPECT_NE(slurp(path("err")).find(c.says), std::string::npos) << slurp(path("err"));
    }
}

// Options that cannot apply are refused, not ignored; a refused file is named
// once; an empty file is said to be empty; a refused run leaves no folder.
TEST_F(Tool, RefusalsSayWhatIsWrongAndLeaveNothing) {
    write("s.dv", ntsc_stream(2, tone));
    write("empty.dv", {});
    write("junk.dv", {std::vector<uint8_t>(5000, 0x55)});
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixtures";
    ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                           " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 "
                           "-c:v libx264 h264.mov && ffmpeg -nostdin -y -v error -f lavfi -i "
                           "testsrc=size=320x240:rate=25 -t 0.2 -c:v mpeg4 F.avi")
                              .c_str()),
              0);
    const struct {
        std::string args;
        int exit;
        std::string says;
    } cases[] = {
        {"info --frames s.dv", 2, "--frames requires --json"},
        {"extract s.dv --rf64 -o -", 2, "-o - writes a WAV stream, which cannot be RF64"},
        {"info h264.mov", 2, "dvaudio: h264.mov: QuickTime: no DV video track\n"},
        {"extract F.avi -o made/", 2, "dvaudio: F.avi: AVI: no DV stream in the file; no output written\n"},
        {"report F.avi -o made", 2, "dvaudio: F.avi: AVI: no DV stream in the file\n"},
        {"info empty.dv", 2, "dvaudio: empty.dv: the file is empty\n"},
        {"extract empty.dv -o made/", 2, "dvaudio: empty.dv: the file is empty; no output written\n"},
        {"report empty.dv -o made/deeper", 2, "dvaudio: empty.dv: the file is empty; no report written\n"},
        {"extract junk.dv -o made/deeper/", 2, "dvaudio: junk.dv: "},
        {"extract --split-recordings junk.dv -o 'made/x_{part}.wav'", 2, "dvaudio: junk.dv: "},
        {"bogus s.dv", 2, "dvaudio: unknown command 'bogus' (commands: info, extract, report, validate, verify, merge; see dvaudio --help)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("made")));
        EXPECT_FALSE(fs::exists(path("-")));
    }
    // The folder appears with the first output written into it.
    EXPECT_EQ(run("extract s.dv -o made/deeper/").exit, 0);
    EXPECT_TRUE(fs::exists(path("made/deeper/s.wav")));
}

TEST_F(Tool, ValidateJsonLinesXmlAndFolders) {
    fs::copy_file(DV_SAMPLES "/sample.dv", path("clean.dv"));
    // The same stream with its fourth frame's audio error-coded.
    auto frames = ntsc_stream(10, tone);
    ChannelPlan c = consumer();
    SourcePack p;
    p.af_size = 22;
    c.set_source(p);
    c.sample16 = [](int, uint32_t) { return int16_t(-32768); };
    frames[3] = build_frame({c});
    write("damaged.dv", frames);
    std::ofstream(path("notdv.dv")) << "not a DV file at all";

    // validate: one JSON object per line, in input order; 0 only when all pass.
    Result r = run("validate clean.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["eventOutcomeInformation"], "pass");
    EXPECT_EQ(line["eventOutcomeDetailNote"], "90 frames read, audio sound");
    r = run("validate clean.dv damaged.dv notdv.dv");
    EXPECT_NE(r.exit, 0);
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["eventOutcomeInformation"], "pass");
    EXPECT_EQ(lines[1]["eventOutcomeInformation"], "fail");
    EXPECT_NE(lines[1]["eventOutcomeDetailNote"].get<std::string>().find("damaged"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2]["eventOutcomeInformation"], "fail");

    // info --json-lines: one whole object per file, each on its own line.
    r = run("info --json-lines clean.dv damaged.dv");
    std::istringstream info(r.out);
    std::vector<std::string> files;
    for (std::string l; std::getline(info, l);) files.push_back(nlohmann::json::parse(l)["file"]);
    EXPECT_EQ(files, (std::vector<std::string>{"clean.dv", "damaged.dv"}));

    // info --xml: well-formed XML holding each file.
    r = run("info --xml clean.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("<?xml", 0), 0u);
    EXPECT_NE(r.out.find("clean.dv"), std::string::npos);

    // Folders: refused without -r; with it, the DV files in them in name order.
    fs::create_directories(path("tape/b"));
    fs::copy_file(path("clean.dv"), path("tape/b/two.DV"));
    fs::copy_file(path("clean.dv"), path("tape/a.mov.dv"));
    std::ofstream(path("tape/notes.txt")) << "not read";
    r = run("validate tape");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("-r"), std::string::npos) << r.err;
    r = run("info -r --json-lines tape");
    std::istringstream folder(r.out);
    files.clear();
    for (std::string l; std::getline(folder, l);) files.push_back(nlohmann::json::parse(l)["file"]);
    EXPECT_EQ(files, (std::vector<std::string>{"tape/a.mov.dv", "tape/b/two.DV"}));
}

// ---------------------------------------------------------------- lost frames

// Bytes that are not DV between two frames stand for lost frames: the audio
// after them stays in its place, and every command says so. The stream is
// ffmpeg's, with continuous timecode.
TEST_F(Tool, LostFramesAreFilledAndReported) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    const std::string cmd = "cd " + quote(dir_.string()) +
                            " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x480:rate=30000/1001 "
                            "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -pix_fmt yuv411p -frames:v 60 "
                            "-timecode '01:00:00;00' -f dv whole.dv";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string whole = slurp(path("whole.dv"));
    const uint64_t n = whole.size() / 120000;  // ffmpeg ends where the audio and the picture both end
    ASSERT_GE(n, 40u);
    ASSERT_EQ(run("extract -q whole.dv").exit, 0);
    const Wav good = read_wav(path("whole.wav"));
    const size_t at = 20 * 120000;
    const struct {
        const char *name;
        std::string bytes;  // what stands where frames 20-24 were
        uint64_t lost;      // frames it stood for
        const char *counted_by;
        bool whole;
    } cases[] = {
        {"five frames zeroed", std::string(600000, '\0'), 5, "span", true},
        {"four and a half frames of zeros: the timecode says five", std::string(540000, '\0'), 5, "timecode", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("gap.dv"), std::ios::binary) << whole.substr(0, at) << c.bytes << whole.substr(at + 600000);
        const Result e = run("extract --force gap.dv");
        EXPECT_EQ(e.exit, 1) << e.err;
        EXPECT_NE(e.err.find("frames 20-24 lost"), std::string::npos) << e.err;
        const Wav w = read_wav(path("gap.wav"));
        // As long as the whole stream's audio; silence where the frames were,
        // the rest sample for sample in its place.
        ASSERT_EQ(w.samples.size(), good.samples.size());
        uint64_t from = 0, to = 0;
        for (uint32_t f = 0; f < 25; ++f) (f < 20 ? from : to) += cadence(f);
        to += from;
        for (size_t i = 0; i < w.samples.size(); ++i) {
            const int16_t want = i >= from * 2 && i < to * 2 ? 0 : good.samples[i];
            ASSERT_EQ(w.samples[i], want) << i;
        }
        // info: the frames and the audio's length of the whole stream.
        const auto info = nlohmann::json::parse(run("info --json gap.dv").out)[0];
        EXPECT_EQ(info["frames"], n);
        EXPECT_EQ(info["duration_seconds"], nlohmann::json::parse(run("info --json whole.dv").out)[0]["duration_seconds"]);
        ASSERT_EQ(info["skipped"].size(), 1u);
        EXPECT_EQ(info["skipped"][0]["frames_lost"], c.lost);
        EXPECT_EQ(info["skipped"][0]["counted_by"], c.counted_by);
        EXPECT_EQ(info["skipped"][0]["whole_frames"], c.whole);
        EXPECT_EQ(info["recordings"].size(), 1u);  // the timecode goes on across the lost frames
        // The report: damaged, the lost frames in the verdict, the totals,
        // the timeline, a CSV row each, the span.
        const Result r = run("report --force gap.dv -o rep/");
        EXPECT_EQ(r.exit, 1) << r.err;
        const auto j = nlohmann::json::parse(slurp(path("rep/gap.report.json")));
        EXPECT_EQ(j["status"], "damaged");
        const std::string verdict = j["verdict"];
        EXPECT_NE(verdict.find("5 frames lost (frames 20-24)"), std::string::npos) << verdict;
        EXPECT_EQ(j["totals"]["lost"], nlohmann::json::parse(R"({"frames":5,"first_frame":20,"last_frame":24})"));
        EXPECT_EQ(j["totals"]["frames"], n);
        EXPECT_EQ(j["totals"]["duration_seconds"], info["duration_seconds"]);
        EXPECT_EQ(j["totals"]["skipped_bytes"], c.bytes.size());
        ASSERT_EQ(j["skipped"].size(), 1u);
        EXPECT_EQ(j["skipped"][0]["offset"], at);
        EXPECT_EQ(j["skipped"][0]["frames_lost"], c.lost);
        uint64_t lost_in_bins = 0;
        for (const auto &b : j["timeline"]["bins"]) lost_in_bins += b["lost_frames"].get<uint64_t>();
        EXPECT_EQ(lost_in_bins, 5u);
        const auto rows = read_csv(path("rep/gap.report.csv"));
        ASSERT_EQ(rows.size(), n + 1);
        const auto col = [&](const char *name) {
            return size_t(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
        };
        for (int f = 20; f < 25; ++f) {
            EXPECT_EQ(rows[size_t(f) + 1][col("kind")], "lost") << f;
            EXPECT_EQ(rows[size_t(f) + 1][col("silence_filled")], "1") << f;
        }
        EXPECT_EQ(rows[26][col("timecode")], "01:00:00;25");
        EXPECT_EQ(rows[26][col("timecode_jump")], "0");
    }
}

// A stream cut mid-frame is not clean: the bytes that were not read are a
// finding, with the frames they most likely held.
TEST_F(Tool, AStreamCutMidFrameIsNotClean) {
    auto frames = ntsc_stream(10, tone);
    frames[9].resize(70000);  // the stream ends in the middle of its last frame
    write("cut.dv", frames);
    const Result r = run("report cut.dv -o rep/");
    EXPECT_EQ(r.exit, 1) << r.err;
    const auto j = nlohmann::json::parse(slurp(path("rep/cut.report.json")));
    EXPECT_EQ(j["status"], "damaged") << j["verdict"];
    EXPECT_NE(j["verdict"].get<std::string>().find("70000 bytes not read"), std::string::npos) << j["verdict"];
    ASSERT_EQ(j["skipped"].size(), 1u);
    EXPECT_EQ(j["skipped"][0]["bytes"], 70000);
    EXPECT_EQ(j["skipped"][0]["between_frames"], false);
    EXPECT_EQ(j["skipped"][0]["whole_frames"], false);
    EXPECT_EQ(j["skipped"][0]["frames_lost"], 0);  // nothing after it to keep in step with
    EXPECT_EQ(run("extract cut.dv").exit, 1);
}

static std::string fmt_blocks(uint64_t n) { return std::to_string(n) + " audio blocks out of place or misnamed"; }

// One count for one thing: a misplaced audio block of 12-bit audio, which
// two channels share, is one block in info and in the report alike.
TEST_F(Tool, DamagedBlocksAreCountedOnceEverywhere) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 4; ++f) frames.push_back(build_frame({camcorder12()}));
    frames[1][audio_block(2, 1) + 2] = 5;      // block number 5 instead of 1
    frames[2][audio_block(7, 3) + 1] ^= 0x30;  // DIF sequence number wrong
    write("t12.dv", frames);
    const auto info = nlohmann::json::parse(run("info --json t12.dv").out)[0];
    ASSERT_EQ(run("report t12.dv -o rep/").exit, 1);
    const auto j = nlohmann::json::parse(slurp(path("rep/t12.report.json")));
    EXPECT_EQ(info["damaged_blocks"], j["totals"]["damaged_blocks"]);
    EXPECT_EQ(j["totals"]["frames_with_damaged_blocks"]["frames"], 2);
    const std::string words = fmt_blocks(info["damaged_blocks"].get<uint64_t>());
    EXPECT_NE(run("info t12.dv").out.find(words), std::string::npos) << words;
    EXPECT_NE(j["verdict"].get<std::string>().find(words), std::string::npos) << j["verdict"];
    // And one recording rule: both name the first recording's reason alike.
    EXPECT_EQ(info["recordings"][0]["began_with"], j["recordings"][0]["began_with"]);
}

// One timeline for every command: extract --report writes the audio and the
// report from the same cadence and the same splitter, so the report names
// the recordings info names, and counts the samples the files hold.
TEST_F(Tool, ExtractWithReportSeesOneTimeline) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    make_tape(dir_);
    auto frames = nlohmann::json::parse(run("info --json tape.dv").out)[0];
    const Result r = run("extract --report --split-recordings tape.dv -o 'r_{part}.wav'");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(slurp(path("tape.report.json")));
    ASSERT_EQ(j["recordings"].size(), frames["recordings"].size());
    for (size_t k = 0; k < j["recordings"].size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(j["recordings"][k]["first_frame"], frames["recordings"][k]["first_frame"]);
        EXPECT_EQ(j["recordings"][k]["began_with"], frames["recordings"][k]["began_with"]);
    }
    uint64_t written = 0;
    for (int part = 1; part <= 3; ++part) written += read_wav(path("r_" + std::to_string(part) + ".wav")).samples.size() / 2;
    EXPECT_EQ(j["totals"]["samples"], written);
    EXPECT_DOUBLE_EQ(j["totals"]["duration_seconds"].get<double>(), frames["duration_seconds"].get<double>());
    EXPECT_NEAR(j["totals"]["duration_seconds"].get<double>(), double(written) / 48000, 1e-6);
}

// One duration everywhere, the length of the audio written: a QuickTime
// movie whose picture starts late (an empty edit of two frames) is as long
// in info and in the report as the file extract writes.
TEST_F(Tool, OneDurationEverywhere) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    const std::string dv = quote(std::string(DV_TESTDATA) + "/pal_48k.dv");
    const std::string cmd = "cd " + quote(dir_.string()) + " && ffmpeg -nostdin -y -v error -itsoffset 0.08 -i " + dv +
                            " -i " + dv + " -map 0:v -map 1:a -c copy -f mov late.mov";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Result e = run("extract late.mov");
    ASSERT_EQ(e.exit, 1) << e.err;
    const double written = double(read_wav(path("late.wav")).samples.size() / 2) / 48000;
    EXPECT_DOUBLE_EQ(written, 4 * 0.04);  // the two empty frames' silence and the two frames
    const auto info = nlohmann::json::parse(run("info --json late.mov").out)[0];
    EXPECT_DOUBLE_EQ(info["duration_seconds"].get<double>(), written);
    ASSERT_EQ(run("report late.mov -o rep/").exit, 1);
    const auto j = nlohmann::json::parse(slurp(path("rep/late.report.json")));
    EXPECT_DOUBLE_EQ(j["totals"]["duration_seconds"].get<double>(), written);
    EXPECT_EQ(j["totals"]["duration_hms"], "0:00:00.160");  // not the start of the last frame
}

// A configuration change on standard output ends the stream: what went out
// is said, not "no output written".
TEST_F(Tool, ConfigurationChangeOnStandardOutputSaysWhereTheStreamEnds) {
    auto frames = ntsc_stream(5, tone);
    ChannelPlan t = camcorder12(0, 14);
    t.code12 = [](int, int, uint32_t n) { return uint16_t(n % 100); };
    for (int i = 0; i < 3; ++i) frames.push_back(build_frame({t}));
    write("mixed.dv", frames);
    const Result r = run("extract mixed.dv -o -");
    EXPECT_EQ(r.exit, 4) << r.err;  // as before: an output error
    EXPECT_NE(r.err.find("frame 5: the audio changes to 525/60 32000 Hz 12-bit, 4 channels; standard output holds one "
                         "configuration: the stream ends after frame 4 (0.167 s written); write to files for the rest"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no output written"), std::string::npos) << r.err;
    const size_t data = r.out.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(r.out.size() - data - 8, size_t(1600 + 4 * 1602) * 4);
}
