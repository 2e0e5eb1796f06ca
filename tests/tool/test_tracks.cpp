// A container's PCM tracks through the real binary, on files Debian's ffmpeg
// writes at test time: every track taken (as channels in track order, or a
// file per track or channel), the channel options applied or refused, one
// verdict from every command, the comparison with the frames' own audio,
// and the tracks' files named and placed as every output is.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_folder.h"
#include "tool_helpers.h"

namespace fs = std::filesystem;
using dvtest::have;
using dvtest::quote;
using dvtest::slurp;

namespace {

struct Result {
    int exit;
    std::string out, err;
};

struct Audio {
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// The channels `take` (0-based) of interleaved samples.
std::vector<int16_t> columns(const Audio &a, const std::vector<int> &take) {
    std::vector<int16_t> out;
    for (size_t f = 0; f + 1 <= a.samples.size() / size_t(a.channels); ++f)
        for (int k : take) out.push_back(a.samples[f * size_t(a.channels) + size_t(k)]);
    return out;
}

// Two sources' samples, interleaved frame by frame: a's channels, then b's.
std::vector<int16_t> side_by_side(const Audio &a, const Audio &b) {
    std::vector<int16_t> out;
    const size_t frames = std::min(a.samples.size() / size_t(a.channels), b.samples.size() / size_t(b.channels));
    for (size_t f = 0; f < frames; ++f) {
        for (int k = 0; k < a.channels; ++k) out.push_back(a.samples[f * size_t(a.channels) + size_t(k)]);
        for (int k = 0; k < b.channels; ++k) out.push_back(b.samples[f * size_t(b.channels) + size_t(k)]);
    }
    return out;
}

class Tracks : public ::testing::Test {
protected:
    fs::path path(const std::string &name) const { return dir_ / name; }

    Result run(const std::string &args) const {
        const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) + " " + args + " >" +
                                quote(path("stdout").string()) + " 2>" + quote(path("stderr").string());
        const int status = std::system(cmd.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("stdout")), slurp(path("stderr"))};
        fs::remove(path("stdout"));
        fs::remove(path("stderr"));
        return r;
    }
    void ffmpeg(const std::string &args) const {
        const std::string cmd =
            "cd " + quote(dir_.string()) + " && ffmpeg -hide_banner -nostdin -v error -y " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // A movie whose DV frames carry no audio (ffmpeg's DV encoder writes
    // none), with a stereo PCM track per frequency.
    void movie(const std::string &name, const std::vector<int> &hertz, const std::string &size = "720x576",
               const std::string &rate = "25") const {
        std::string in = "-f lavfi -i testsrc=size=" + size + ":rate=" + rate, map = " -map 0:v";
        for (size_t i = 0; i < hertz.size(); ++i) {
            in += " -f lavfi -i sine=frequency=" + std::to_string(hertz[i]) + ":sample_rate=48000";
            map += " -map " + std::to_string(i + 1) + ":a";
        }
        ffmpeg(in + " -t 1" + map + (size == "720x576" ? " -pix_fmt yuv420p" : " -pix_fmt yuv411p") +
               " -c:v dvvideo -c:a pcm_s16le -ac 2 " + name);
    }
    // Track k of a file as ffmpeg decodes it.
    Audio decoded(const std::string &file, int k) const {
        const std::string pcm = file + "." + std::to_string(k) + ".pcm";
        ffmpeg("-i " + file + " -map 0:a:" + std::to_string(k) + " -f s16le -c:a pcm_s16le " + pcm);
        const std::string s = slurp(path(pcm));
        Audio a;
        a.channels = 2;
        a.samples.resize(s.size() / 2);
        std::memcpy(a.samples.data(), s.data(), a.samples.size() * 2);
        return a;
    }
    Audio read_audio(const std::string &name) const {
        SF_INFO info{};
        SNDFILE *f = sf_open(path(name).c_str(), SFM_READ, &info);
        Audio a;
        EXPECT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
        if (!f) return a;
        a.channels = info.channels;
        a.samples.resize(size_t(info.frames) * size_t(info.channels));
        sf_readf_short(f, a.samples.data(), info.frames);
        sf_close(f);
        return a;
    }
    // Files and folders in the test's folder, recursively, hidden ones included.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir_))
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    dvtest::TempFolder folder_;
    const fs::path &dir_ = folder_.path();
};

// The samples of a file: the tracks' own, first (a track is at most a few
// samples short of the picture; what the file holds past them is silence).
void expect_starts_with(const std::vector<int16_t> &got, const std::vector<int16_t> &want, const std::string &what) {
    ASSERT_GE(got.size(), want.size()) << what;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << what;
    EXPECT_TRUE(std::all_of(got.begin() + long(want.size()), got.end(), [](int16_t v) { return v == 0; })) << what;
}

}  // namespace

// Two stereo tracks: every track is taken, as channels in track order or a
// file per track or channel; --channels picks from them all, and a channel
// they do not have is refused with a message.
TEST_F(Tracks, EveryTrackWithEveryChannelOption) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    movie("two.avi", {440, 1000});
    const Audio a = decoded("two.avi", 0), b = decoded("two.avi", 1);
    ASSERT_FALSE(a.samples.empty());
    const std::vector<int16_t> all = side_by_side(a, b);
    const struct Case {
        const char *args;
        std::vector<std::pair<std::string, std::vector<int16_t>>> files;  // name, samples
        const char *note;  // one of its lines
    } cases[] = {
        {"--audio-from container -o all.wav", {{"all.wav", all}},
         "wrote all.wav: the container's PCM streams 1 and 2 (48000 Hz, 4 channels), 1.000 s"},
        {"-o fallback.wav", {{"fallback.wav", all}},  // the frames carry no audio
         "the DV frames carry no audio; the audio is the container's PCM streams 1 and 2\n"},
        {"--pairs -o p/", {{"p/two.pair1.wav", a.samples}, {"p/two.pair2.wav", b.samples}},
         "wrote p/two.pair2.wav: the container's PCM stream 2 (48000 Hz, 2 channels)"},
        {"--mono -o m/",
         {{"m/two.ch1.wav", columns(a, {0})},
          {"m/two.ch2.wav", columns(a, {1})},
          {"m/two.ch3.wav", columns(b, {0})},
          {"m/two.ch4.wav", columns(b, {1})}},
         "wrote m/two.ch3.wav: the container's PCM stream 2, channel 1 (48000 Hz, 1 channel)"},
        {"--channels 4,1 -o picked.wav", {{"picked.wav", columns({4, all}, {3, 0})}},
         "wrote picked.wav: the container's PCM streams 1 and 2 (48000 Hz, 2 channels)"},
        {"--channels 3 --pairs -o q/", {{"q/two.pair2.wav", columns(b, {0})}},
         "wrote q/two.pair2.wav: the container's PCM stream 2, channel 1 (48000 Hz, 1 channel)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(std::string("extract two.avi ") + c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        for (const auto &[name, want] : c.files) {
            expect_starts_with(read_audio(name).samples, want, name);
            EXPECT_NE(r.err.find("wrote " + name + ": the container's PCM stream"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(path("q/two.pair1.wav")));
    const Result r = run("extract two.avi --channels 5 -o five.wav");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("the audio has 4 channels; --channels asks for channel 5"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("five.wav")));
}

// Tracks of different rates cannot be channels of one file: refused, named.
TEST_F(Tracks, TracksOfTwoRatesAreRefused) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -f lavfi -i "
           "sine=sample_rate=44100 -t 1 -map 0:v -map 1:a -map 2:a -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le "
           "rates.avi");
    const Result r = run("extract rates.avi --audio-from container -o r.wav");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("the container's PCM streams 1 and 2 are not of one sample rate (stream 1 48000 Hz, "
                         "stream 2 44100 Hz)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("r.wav")));
}

// A mono track is one channel, in info's words too.
TEST_F(Tracks, AMonoTrackIsOneChannel) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 "
           "-map 0:v -map 1:a -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le -ac 1 mono.mov");
    const Result r = run("info mono.mov");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("48000 Hz 16-bit, 1 channel (the container's PCM track 2)"), std::string::npos) << r.out;
}

// Frames without audio and a PCM track: every command gives one verdict
// (sound, exit 0), and the report shows the track's audio as such.
TEST_F(Tracks, OneVerdictInEveryCommand) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    movie("edit.mov", {440}, "720x480", "30000/1001");
    for (const char *args : {"extract edit.mov -o a.wav", "extract edit.mov --strict -o b.wav --force",
                             "extract edit.mov --report -o c.wav", "info edit.mov", "report edit.mov -o rep"}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("without audio"), std::string::npos) << r.out << r.err;
    }
    Result r = run("info edit.mov");
    EXPECT_NE(r.out.find("audio 1: frames 0-29: 525/60 48000 Hz 16-bit, 2 channels (the container's PCM track 2)"),
              std::string::npos)
        << r.out;
    r = run("validate edit.mov");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["eventOutcomeInformation"], "pass") << r.out;
    for (const char *report : {"rep/edit.report.json", "c.report.json"}) {
        SCOPED_TRACE(report);
        const auto j = nlohmann::json::parse(slurp(path(report)));
        EXPECT_EQ(j["status"], "clean");
        ASSERT_EQ(j["configurations"].size(), 1u);
        const auto &c = j["configurations"][0];
        EXPECT_EQ(c["layout"], "the container's PCM track 2");
        EXPECT_EQ(c["rate"], 48000);
        EXPECT_EQ(c["channels"], 2);
        EXPECT_EQ(c["channel_names"][1], "channel 2 (track 2, channel 2)");
        EXPECT_GT(c["channel_totals"][0]["peak"].get<int>(), 1000);
        EXPECT_EQ(j["totals"]["audio_frames"], 30);
    }
}

// The frames' audio against the tracks: the channels both have are
// compared and named; what cannot be compared is said, never "0 samples".
TEST_F(Tracks, CompareTheChannelsBothHave) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    // 50 Mbit/s DV with four channels in its frames, one stereo track (the first pair) beside it.
    ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i "
           "sine=frequency=880:sample_rate=48000 -t 1 -map 0:v -map 1:a -map 2:a -pix_fmt yuv422p -c:v dvvideo "
           "-c:a pcm_s16le -ac 2 -f dv 4ch.dv");
    ffmpeg("-i 4ch.dv -map 0:v -map 0:a:0 -c:v copy -c:a pcm_s16le 4ch.avi");
    Result r = run("extract 4ch.avi --audio-from compare -o cmp.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("the DV audio and the container's PCM stream 1 agree sample for sample in channels 1-2 "
                         "(4 channels in the DV audio, 2 in the track) over 48000 sample frames (frames 0-24)"),
              std::string::npos)
        << r.err;
    movie("two.avi", {440, 1000});
    r = run("extract two.avi --audio-from compare -o none.wav");
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("the DV audio and the container's PCM streams 1 and 2 could not be compared: at frame 0, "
                         "a frame without audio"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("over 0 sample frames"), std::string::npos) << r.err;
}

// A track's file is named and placed as every output: the template and its
// folder, -o DIR/, --split-recordings; no hidden or .track name, and a
// second input writes its own.
TEST_F(Tracks, TrackFilesAreNamedAsEveryOutput) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixture";
    movie("edit.mov", {440}, "720x480", "30000/1001");
    fs::copy_file(path("edit.mov"), path("take2.mov"));
    const struct Case {
        const char *args;
        std::vector<std::string> files;  // written, besides the inputs
    } cases[] = {
        {"extract edit.mov take2.mov --split-recordings -o 'out/{name}_{recdate}.wav'",
         {"out/edit_unknown-date.wav", "out/take2_unknown-date.wav"}},
        {"extract edit.mov --split-recordings -o 'rec/{recdate}_{tc}.wav'", {"rec/unknown-date_unknown-tc.wav"}},
        {"extract edit.mov take2.mov -o dir/", {"dir/edit.wav", "dir/take2.wav"}},
        {"extract edit.mov --split-recordings", {"edit.rec1.wav"}},
        {"extract edit.mov --audio-from container", {"edit.wav"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> before = files();
        const Result r = run(c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        std::vector<std::string> want = before;
        want.insert(want.end(), c.files.begin(), c.files.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files(), want) << r.err;
        for (const std::string &f : c.files) EXPECT_EQ(read_audio(f).channels, 2) << f;
    }
}

// A track that starts after the picture, ends before it or runs on past it
// keeps its place on the picture, and nothing of it is lost.
TEST_F(Tracks, TracksKeepTheirPlaceOnThePicture) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixtures";
    const struct Case {
        const char *name, *audio;  // the track's input options
        size_t frames, first, last;  // sample frames written; the first and last of the track's sound
        const char *note;
    } cases[] = {
        {"late.mov", "-itsoffset 0.5 -f lavfi -i sine=sample_rate=48000:duration=0.5", 48000, 24000, 47999, ""},
        {"short.mov", "-f lavfi -i sine=sample_rate=48000:duration=0.5", 48000, 0, 23999, ""},
        {"long.mov", "-f lavfi -i sine=sample_rate=48000:duration=1.5", 72000, 0, 71999,
         "the container's PCM track 2 runs on 0.500 s past the last frame; written after it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ffmpeg(std::string("-f lavfi -i testsrc=size=720x576:rate=25:duration=1 ") + c.audio +
               " -map 0:v -map 1:a -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le " + c.name);
        const Result r = run(std::string("extract ") + c.name + " -o out.wav --force");
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        const Audio a = read_audio("out.wav");
        ASSERT_EQ(a.samples.size(), c.frames);
        // The sine starts at 0: its first sound is the sample after.
        const auto sound = [](int16_t v) { return v != 0; };
        EXPECT_EQ(size_t(std::find_if(a.samples.begin(), a.samples.end(), sound) - a.samples.begin()), c.first + 1);
        EXPECT_EQ(size_t(std::find_if(a.samples.rbegin(), a.samples.rend(), sound).base() - a.samples.begin()) - 1,
                  c.last);
    }
}

// --framemd5 on a track's audio describes the audio written: a stream per
// track with the track's channels, a packet per frame of the samples it
// was given; ffmpeg's framemd5 of the tracks cut into packets of a frame's
// samples gives the same lines.
TEST_F(Tracks, FrameMd5OfTheTracksWritten) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixtures";
    const struct Case {
        const char *name, *channels;
    } cases[] = {{"stereo.avi", "2"}, {"mono.mov", "1"}};
    using dvtest::without_software;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ffmpeg(std::string("-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1 -map 0:v -map 1:a -map 2:a "
                           "-pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le -ac ") +
               c.channels + " " + c.name);
        const Result r = run(std::string("extract ") + c.name + " -o out.wav --force --framemd5 ours.framemd5");
        EXPECT_EQ(r.exit, 0) << r.err;
        ffmpeg(std::string("-i ") + c.name + " -map 0:a -af asetnsamples=n=1920:p=0 -f framemd5 theirs.framemd5");
        EXPECT_EQ(without_software(slurp(path("ours.framemd5"))), without_software(slurp(path("theirs.framemd5"))));
        // Asked for by name, the tracks are hashed the same way.
        const Result named = run(std::string("extract ") + c.name +
                                 " -o named.wav --force --framemd5 named.framemd5 --audio-from container");
        EXPECT_EQ(named.exit, 0) << named.err;
        EXPECT_EQ(without_software(slurp(path("named.framemd5"))), without_software(slurp(path("theirs.framemd5"))));
    }
}

// A track's file: its CodingHistory's first line describes the track's
// audio (its rate, its own sample width, its channels, the track named),
// the second the tool's, naming the track too.
TEST_F(Tracks, CodingHistoryDescribesTheTrack) {
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed to make this test's fixtures";
    ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 "
           "-map 0:v -map 1:a -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s24le -ac 2 deep.mov");
    movie("two.avi", {440, 1000});
    const struct Case {
        const char *args, *file, *source, *mode;  // the tracks' line's T= and M= texts
        int bits;
    } cases[] = {
        {"deep.mov -o deep.wav", "deep.wav", "the container's PCM track 2", "stereo", 24},
        {"two.avi --mono -o m/", "m/two.ch3.wav", "the container's PCM stream 2; channel 1", "mono", 16},
        {"two.avi -o two.wav", "two.wav", "the container's PCM streams 1 and 2", "multichannel", 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(std::string("extract ") + c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        const std::string wav = slurp(path(c.file));
        const size_t at = wav.find("bext");
        ASSERT_NE(at, std::string::npos);
        const std::string history = wav.substr(at + 8 + 602, dvtest::le32(wav, at + 4) - 602);
        const std::string lines = history.substr(0, history.find('\0'));
        const size_t end = lines.find("\r\n");
        ASSERT_NE(end, std::string::npos) << lines;
        EXPECT_EQ(lines.substr(0, end),
                  "A=PCM,F=48000,W=" + std::to_string(c.bits) + ",M=" + c.mode + ",T=" + c.source);
        const std::string tool = lines.substr(end + 2);
        EXPECT_EQ(tool.rfind("A=PCM,F=48000,W=16,M=" + std::string(c.mode) + ",T=dvaudio ", 0), 0u) << tool;
        EXPECT_EQ(tool.substr(tool.size() - std::strlen(c.source) - 2), c.source + std::string("\r\n")) << tool;
    }
}
