// dvaudio merge end to end: passes made from one clean stream, damaged
// differently per pass, merged by the real binary; the merged audio against
// the clean stream's, the merge log's counts, the merged DV stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "dvbuilder.h"
#include "merge/merge.h"
#include "tool_helpers.h"

using namespace dvtest;
namespace fs = std::filesystem;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

using dvtest::quote;

using dvtest::slurp;

struct Result {
    int exit;
    std::string err;
};

class Merge : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("dvaudio_merge_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string &name) const { return dir_ / name; }

    Result run(const std::string &args) const {
        const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) + " " + args + " 2>" +
                                quote(path("stderr").string());
        const int status = std::system(cmd.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("stderr"))};
        fs::remove(path("stderr"));
        return r;
    }
    void write(const std::string &name, const Frames &frames) const {
        std::ofstream out(path(name), std::ios::binary);
        for (const auto &f : frames) out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    }
    // The samples of a WAV file (its data chunk).
    std::string samples(const std::string &wav) const {
        const std::string s = slurp(path(wav));
        auto le32 = [&](size_t at) {
            return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
                   uint32_t(uint8_t(s[at + 3])) << 24;
        };
        // The chunks after the RIFF header, in order; chunks may follow data.
        for (size_t at = 12; at + 8 <= s.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1))
            if (s.compare(at, 4, "data") == 0) return s.substr(at + 8, le32(at + 4));
        return std::string();
    }
    // Rows of the merge log, split into cells (the header first).
    std::vector<std::vector<std::string>> log(const std::string &name) const {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(slurp(path(name)));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::istringstream cs(line);
            for (std::string c; std::getline(cs, c, ',');) cells.push_back(c);
            rows.push_back(cells);
        }
        return rows;
    }

    fs::path dir_;
};

Frames split_frames(const std::string &bytes, size_t size) {
    Frames out;
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        out.emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size));
    return out;
}

// The DIF channels of a stream's frames and their DIF sequences.
struct Geometry {
    uint32_t channels = 1, sequences = 10;
    uint32_t bytes() const { return sequences * 12000; }
};
constexpr Geometry k25{1, 10};

// Every 16-bit sample of audio block k of DIF sequence s (DIF channel c)
// error-coded, as a deck marks a block it could not read.
void spoil(std::vector<uint8_t> &frame, uint32_t s, uint32_t k, uint32_t c = 0, Geometry g = k25) {
    uint8_t *b = frame.data() + c * g.bytes() + audio_block(s, k) + 8;
    for (uint32_t i = 0; i < 72; i += 2) b[i] = 0x80, b[i + 1] = 0;
}

// A head clog: every even DIF sequence's audio blocks over frames [first, last).
void clog(Frames &frames, size_t first, size_t last, Geometry g = k25) {
    for (size_t f = first; f < last; ++f)
        for (uint32_t c = 0; c < g.channels; ++c)
            for (uint32_t s = 0; s < g.sequences; s += 2)
                for (uint32_t k = 0; k < 9; ++k) spoil(frames[f], s, k, c, g);
}

// Random audio blocks of every frame, `share` of them, where `allowed`
// says another pass reads them soundly.
void random_damage(Frames &frames, double share, unsigned seed,
                   const std::function<bool(size_t f, uint32_t s)> &allowed, Geometry g = k25) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution hit(share);
    for (size_t f = 0; f < frames.size(); ++f)
        for (uint32_t c = 0; c < g.channels; ++c)
            for (uint32_t s = 0; s < g.sequences; ++s)
                for (uint32_t k = 0; k < 9; ++k)
                    if (hit(rng) && allowed(f, s)) spoil(frames[f], s, k, c, g);
}

// Sample n of half h of DIF channel c of frame f: every frame's samples its
// own (a tone would repeat from frame to frame), never an error code.
int16_t noise(uint32_t f, uint32_t c, int h, uint32_t n) {
    const uint32_t x = (f * 7919u + n * 31u + uint32_t(h) * 101u + c * 977u) * 2654435761u;
    return int16_t(int(x >> 18) - 8192);
}

// A clean builder-made 525/60 stream: 2 channels, every frame's samples its own.
Frames built_stream(uint32_t count) {
    Frames out;
    for (uint32_t f = 0; f < count; ++f) {
        ChannelPlan c = consumer();
        SourcePack p;
        p.af_size = f % 5 == 0 ? 20 : 22;
        c.set_source(p);
        c.sample16 = [f](int h, uint32_t n) { return noise(f, 0, h, n); };
        out.push_back(build_frame({c}));
    }
    return out;
}

// Every timecode pack of the subcode blocks blanked (all ones), as a deck
// that does not read the subcode leaves it.
void blank_timecode(std::vector<uint8_t> &frame) {
    for (uint32_t s = 0; s < 10; ++s)
        for (uint32_t b = 0; b < 2; ++b)
            for (uint32_t slot = 0; slot < 6; ++slot) {
                uint8_t *pack = frame.data() + s * 12000 + (1 + b) * 80 + 3 + 8 * slot + 3;
                if (pack[0] == 0x13) std::memset(pack, 0xFF, 5);
            }
}

// First sample frame of frame f of sample.dv (1600, then four of 1602).
size_t first_sample(size_t f) { return f / 5 * 8008 + (f % 5 ? 1600 + (f % 5 - 1) * 1602 : 0); }

// The number in "NAME N" of the summary line "merge: LABEL: ...".
std::string summary(const std::string &err, const std::string &what) {
    const size_t at = err.find(what);
    if (at == std::string::npos) return "";
    const size_t end = err.find_first_of(";\n(", at);
    return err.substr(at + what.size(), end - at - what.size());
}

}  // namespace

// A head clog in one pass, random block damage in another (in AVI): the
// merged audio is the clean stream's, sample for sample; the log names each
// damaged frame, and the merged DV stream holds the merged audio.
TEST_F(Merge, HeadClogAndRandomDamageGiveTheCleanAudio) {
    const Frames clean = split_frames(slurp(fs::path(DV_SAMPLES) / "sample.dv"), 120000);
    ASSERT_EQ(clean.size(), 90u);
    Frames a = clean, b = clean;
    clog(a, 20, 60);
    random_damage(b, 0.2, 7, [](size_t f, uint32_t s) { return f < 20 || f >= 60 || s % 2 == 1; });
    write("clean.dv", clean);
    write("a.dv", a);
    write("b.dv", b);
    std::string second = "b.dv";
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                               " && ffmpeg -nostdin -y -v error -i b.dv -c:v copy -c:a pcm_s16le b.avi")
                                  .c_str()),
                  0);
        second = "b.avi";
    }
    ASSERT_EQ(run("extract -q clean.dv -o clean.wav").exit, 0);
    const Result alone = run("extract a.dv -o a.wav");
    ASSERT_EQ(alone.exit, 1) << alone.err;

    const Result r = run("merge a.dv " + second + " -o m.wav --merge-log m.csv --dv-out m.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(samples("m.wav"), samples("clean.wav"));
    EXPECT_NE(samples("a.wav"), samples("clean.wav"));

    // The primary's error-coded samples as extract counts them, none after.
    const std::string counted = summary(alone.err, "a.wav: ");
    EXPECT_NE(r.err.find("error-coded samples: " + counted.substr(0, counted.find(' ')) +
                         " in the primary alone, 0 after merging"),
              std::string::npos)
        << r.err << alone.err;
    EXPECT_NE(r.err.find("40 frames repaired"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 frames where the passes disagreed"), std::string::npos) << r.err;

    // One row per frame damaged in either pass; the clogged frames took
    // their 45 even-sequence blocks from the second pass.
    const auto rows = log("m.csv");
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string> &head = rows[0];
    auto col = [&](const std::string &name) { return size_t(std::find(head.begin(), head.end(), name) - head.begin()); };
    ASSERT_LT(col("status"), head.size());
    size_t expected_rows = 0;
    for (size_t f = 0; f < clean.size(); ++f) expected_rows += a[f] != clean[f] || b[f] != clean[f];
    EXPECT_EQ(rows.size() - 1, expected_rows);
    size_t repaired = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto &row = rows[i];
        const size_t f = std::stoul(row[col("output_frame")]);
        EXPECT_EQ(row[col("pass1_frame")], std::to_string(f));
        EXPECT_EQ(row[col("pass2_frame")], std::to_string(f));
        EXPECT_EQ(row[col("errors_left")], "0");
        if (f >= 20 && f < 60) {
            ++repaired;
            EXPECT_EQ(row[col("status")], "repaired");
            EXPECT_EQ(row[col("blocks_pass2")], "45");
            EXPECT_EQ(row[col("blocks_pass1")], "45");
            EXPECT_NE(row[col("timecode")], "");
        } else {
            EXPECT_EQ(row[col("status")], "clean");
            EXPECT_EQ(row[col("errors_pass1")], "0");
        }
    }
    EXPECT_EQ(repaired, 40u);

    // The merged DV stream's audio is the merged audio.
    ASSERT_EQ(run("extract -q m.dv -o dvout.wav").exit, 0);
    EXPECT_EQ(samples("dvout.wav"), samples("m.wav"));
}

// Dropped, repeated and cut-short frames, a pass that starts later and one
// that ends earlier, no timecode at all (content alone aligns): every frame of the
// tape once, in order, with the clean audio.
TEST_F(Merge, DroppedRepeatedLateAndEarlyPassesAlignByContent) {
    const Frames clean = built_stream(60);
    Frames a, b, c;
    for (size_t f = 0; f < 60; ++f) {
        if (f != 10 && f != 11) a.push_back(clean[f]);  // the primary dropped two frames
        if (f == 30) a.push_back(clean[f]);              // and repeated one
        if (f >= 5) b.push_back(clean[f]);               // starts later
        if (f == 40) b.push_back(clean[f]);
        if (f < 50) c.push_back(clean[f]);               // ends earlier
    }
    // Damage: the primary's frames 20-29 clogged, the second pass's even
    // sequences of frames 30-39 (where the third pass stands in).
    clog(a, 18, 28);  // frames 20-29 of the tape (two dropped before them)
    a[43].resize(60000);  // frame 44 cut short: taken whole from another pass
    Frames bb = b;
    clog(bb, 25, 35);
    write("clean.dv", clean);
    write("a.dv", a);
    write("b.dv", bb);
    write("c.dv", c);
    ASSERT_EQ(run("extract -q clean.dv -o clean.wav").exit, 0);
    const Result r = run("merge a.dv b.dv c.dv -o m.wav --merge-log m.csv");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(samples("m.wav"), samples("clean.wav"));
    EXPECT_NE(r.err.find("frames per pass: a.dv 59, b.dv 56, c.dv 50; merged 60 (3 inserted from other passes, "
                         "2 repeated frames used once)"),
              std::string::npos)
        << r.err;
    size_t inserted = 0;
    for (const auto &row : log("m.csv")) inserted += row.back() == "inserted";
    EXPECT_EQ(inserted, 3u);
}

// Passes of two different tapes, or a pass that is not DV, are refused,
// naming them, and nothing is written.
TEST_F(Merge, PassesOfTwoTapesAreRefused) {
    write("one.dv", split_frames(slurp(fs::path(DV_SAMPLES) / "sample.dv"), 120000));
    write("two.dv", built_stream(30));
    std::ofstream(path("text.dv")) << "not a DV stream at all\n";
    const struct {
        const char *second, *says;
    } cases[] = {
        {"two.dv", "one.dv and two.dv share no frames"},
        {"text.dv", "pass 2 (text.dv) holds no DV frames"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        const Result r = run(std::string("merge one.dv ") + c.second + " -o m.wav --merge-log m.csv --dv-out m.dv");
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (const auto &e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().extension(), ".dv") << e.path();
        EXPECT_FALSE(fs::exists(path("m.dv")));
    }
}

// A merge log or DV stream that cannot be written, or that would take the
// audio's name, ends the run with a message naming it before anything is
// kept: neither the audio nor the other file stays behind.
TEST_F(Merge, OutputsThatCannotBeWrittenLeaveNothing) {
    Frames clean = built_stream(20), clogged = clean;
    clog(clogged, 5, 10);
    write("p1.dv", clogged);
    write("p2.dv", clean);
    std::ofstream(path("file")) << "a file, not a folder\n";
    const struct {
        const char *outputs, *says;
        int exit;
    } cases[] = {
        {"--merge-log m.csv --dv-out file/m.dv", "file: cannot create the folder", 4},
        {"--merge-log file/m.csv --dv-out m.dv", "file: cannot create the folder", 4},
        {"--merge-log m.csv --dv-out m.wav", "--dv-out and -o name the same file (m.wav)", 2},
        {"--merge-log ./m.wav --dv-out m.dv", "--merge-log and -o name the same file (./m.wav)", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outputs);
        const Result r = run(std::string("merge p1.dv p2.dv -o m.wav ") + c.outputs);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"file", "p1.dv", "p2.dv"}));
    }
}

// --drop-silent walks the passes twice (the first walk finds the silent
// channels): the log, the DV stream and the summary are those of one walk.
TEST_F(Merge, DropSilentWritesWhatOneWalkWrites) {
    Frames clean = built_stream(30), clogged = clean;
    clog(clogged, 5, 12);
    write("p1.dv", clogged);
    write("p2.dv", clean);
    const Result one = run("merge p1.dv p2.dv -o a.wav --merge-log a.csv --dv-out a.dv");
    const Result two = run("merge p1.dv p2.dv -o b.wav --merge-log b.csv --dv-out b.dv --drop-silent");
    ASSERT_EQ(one.exit, 0) << one.err;
    ASSERT_EQ(two.exit, 0) << two.err;
    EXPECT_EQ(slurp(path("a.csv")), slurp(path("b.csv")));
    EXPECT_EQ(slurp(path("a.dv")), slurp(path("b.dv")));
    EXPECT_EQ(samples("a.wav"), samples("b.wav"));
    for (const char *what : {"error-coded samples: ", "audio blocks taken: "}) {
        EXPECT_NE(summary(one.err, what), "") << one.err;
        EXPECT_EQ(summary(one.err, what), summary(two.err, what));
    }
}

// The merged frames are lent from the mapped pass files, the primary's and
// those whose blocks replaced its own: a pass file cut short while the
// frames are on their way fails the check of the batch that holds them
// with the message of a file that shrank, as a single input's does.
TEST_F(Merge, APassFileCutShortWhileItsFramesAreLentFailsTheirBatch) {
    const Frames clean = built_stream(40);
    Frames clogged = clean;
    clog(clogged, 0, 8);
    const struct {
        const Frames *primary;
        const char *cut;
    } cases[] = {{&clean, "p1.dv"}, {&clogged, "p2.dv"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cut);
        write("p1.dv", *c.primary);
        write("p2.dv", clean);
        dvaudio::MergeSettings m;
        m.passes = {path("p1.dv").string(), path("p2.dv").string()};
        auto source = dvaudio::open_merged_source(m, std::make_shared<dvaudio::MergeStats>());
        dvaudio::Batch batch;
        ASSERT_TRUE(source->next_batch(batch, 8));
        ASSERT_EQ(batch.frames.size(), 8u);
        EXPECT_NO_THROW(source->check_batch(batch));
        ASSERT_EQ(::truncate(path(c.cut).c_str(), 0), 0);
        std::string message;
        try {
            source->check_batch(batch);
        } catch (const dvaudio::InputError &e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("the file shrank while it was read", 0), 0u) << message;
    }
}

// A pass with its timecode blanked aligns by content; blocks no pass reads
// soundly are left to concealment and counted; a pass whose sound copy of a
// block differs from the primary's at the same timecode is a disagreement,
// and nothing is mixed into that frame.
TEST_F(Merge, BlankedTimecodeUnrepairedBlocksAndDisagreement) {
    const Frames clean = split_frames(slurp(fs::path(DV_SAMPLES) / "sample.dv"), 120000);
    ASSERT_EQ(clean.size(), 90u);
    Frames a = clean, b = clean, c(clean.begin() + 30, clean.end());
    clog(a, 10, 30);
    for (auto &f : b) blank_timecode(f);
    for (size_t f = 20; f < 25; ++f) spoil(b[f], 0, 0);  // block 0 of DIF sequence 0: sound in no pass
    c[10][audio_block(1, 0) + 20] ^= 0x10;              // frame 40: a sound block that reads otherwise
    write("clean.dv", clean);
    write("a.dv", a);
    write("b.dv", b);
    write("c.dv", c);
    ASSERT_EQ(run("extract -q clean.dv -o clean.wav").exit, 0);
    const Result r = run("merge a.dv b.dv c.dv -o m.wav --merge-log m.csv");
    ASSERT_EQ(r.exit, 1) << r.err;  // dropouts were concealed
    const std::string got = samples("m.wav"), want = samples("clean.wav");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.substr(0, first_sample(20) * 4), want.substr(0, first_sample(20) * 4));
    EXPECT_EQ(got.substr(first_sample(25) * 4), want.substr(first_sample(25) * 4));
    EXPECT_NE(got, want);
    EXPECT_NE(r.err.find(", 180 after merging"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 frames where the passes disagreed"), std::string::npos) << r.err;

    const auto rows = log("m.csv");
    const std::vector<std::string> &head = rows.at(0);
    auto col = [&](const std::string &name) { return size_t(std::find(head.begin(), head.end(), name) - head.begin()); };
    std::map<std::string, size_t> status;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto &row = rows[i];
        const size_t f = std::stoul(row[col("output_frame")]);
        ++status[row[col("status")]];
        EXPECT_EQ(row[col("pass2_frame")], std::to_string(f)) << "aligned by content";
        EXPECT_EQ(row[col("pass3_frame")], f < 30 ? "missing" : std::to_string(f - 30));
        if (f >= 10 && f < 30) {
            EXPECT_EQ(row[col("blocks_pass2")], f >= 20 && f < 25 ? "44" : "45") << f;
        }
        EXPECT_EQ(row[col("errors_left")], f >= 20 && f < 25 ? "36" : "0") << f;
        if (f == 40) {
            EXPECT_EQ(row[col("status")], "disagreement");
        }
    }
    EXPECT_EQ(status["repaired"], 15u);
    EXPECT_EQ(status["partly repaired"], 5u);
    EXPECT_EQ(status["disagreement"], 1u);
    EXPECT_EQ(status["clean"], 10u);  // frames 0-9, which the third pass lacks
    EXPECT_EQ(rows.size() - 1, 31u);
}

// 50 Mbit/s in both systems, four channels (two DIF channels), builder-made:
// a head clog in one pass, random damage in the other, the clean audio merged.
TEST_F(Merge, FiftyMegabitFourChannels) {
    for (uint8_t dsf : {0, 1}) {
        SCOPED_TRACE(dsf ? "625/50" : "525/60");
        const Geometry g{2, dsf ? 12u : 10u};
        Frames clean;
        for (uint32_t f = 0; f < 40; ++f) {
            std::vector<ChannelPlan> plans;
            for (uint8_t c = 0; c < 2; ++c) {
                ChannelPlan p = dv50(c, dsf);
                p.sample16 = [f, c](int h, uint32_t n) { return noise(f, c, h, n); };
                plans.push_back(p);
            }
            clean.push_back(build_frame(plans));
        }
        Frames a = clean, b = clean;
        clog(a, 10, 30, g);
        random_damage(b, 0.3, 11, [](size_t f, uint32_t s) { return f < 10 || f >= 30 || s % 2 == 1; }, g);
        write("clean.dv", clean);
        write("a.dv", a);
        write("b.dv", b);
        ASSERT_EQ(run("extract -q -f clean.dv -o clean.wav").exit, 0);
        const Result r = run("merge -f a.dv b.dv -o m.wav");
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(samples("m.wav"), samples("clean.wav"));
        EXPECT_NE(r.err.find("20 frames repaired"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", 0 after merging"), std::string::npos) << r.err;
    }
}

// Frames the primary lacks (dropped ones, and those after its end that two
// passes hold) are inserted once each, their blocks chosen from every pass
// that holds them: the second pass read their even DIF sequences wrongly,
// the third their odd ones, and together they give the clean audio.
TEST_F(Merge, InsertedFramesAreRepairedFromAThirdPass) {
    const Frames clean = built_stream(40);
    Frames a, b = clean, c = clean;
    for (size_t f = 0; f < 35; ++f)
        if (f < 10 || f > 12) a.push_back(clean[f]);
    for (auto [first, last] : {std::pair<size_t, size_t>{8, 14}, {32, 40}}) {
        clog(b, first, last);
        for (size_t f = first; f < last; ++f)
            for (uint32_t s = 1; s < 10; s += 2)
                for (uint32_t k = 0; k < 9; ++k) spoil(c[f], s, k);
    }
    write("clean.dv", clean);
    write("a.dv", a);
    write("b.dv", b);
    write("c.dv", c);
    ASSERT_EQ(run("extract -q clean.dv -o clean.wav").exit, 0);
    const Result r = run("merge a.dv b.dv c.dv -o m.wav --merge-log m.csv");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(samples("m.wav"), samples("clean.wav"));
    EXPECT_NE(r.err.find("frames per pass: a.dv 32, b.dv 40, c.dv 40; merged 40 (8 inserted"), std::string::npos)
        << r.err;
    const auto rows = log("m.csv");
    const std::vector<std::string> &head = rows.at(0);
    auto col = [&](const std::string &name) { return size_t(std::find(head.begin(), head.end(), name) - head.begin()); };
    size_t inserted = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto &row = rows[i];
        if (row[col("status")] != "inserted") continue;
        ++inserted;
        const size_t f = std::stoul(row[col("output_frame")]);
        EXPECT_TRUE((f >= 10 && f <= 12) || f >= 35) << f;
        EXPECT_EQ(row[col("pass1_frame")], "missing");
        EXPECT_EQ(row[col("pass2_frame")], std::to_string(f));
        EXPECT_EQ(row[col("pass3_frame")], std::to_string(f));
        EXPECT_EQ(row[col("blocks_pass1")] + "," + row[col("blocks_pass2")] + "," + row[col("blocks_pass3")], "0,45,45");
        EXPECT_EQ(row[col("errors_left")], "0");
    }
    EXPECT_EQ(inserted, 8u);
}

// Frames the primary lost are taken from another pass in their place, and
// the timeline adds no silence for them: a frame an AVI capture dropped
// (an empty chunk), and bytes that are not DV where two frames of a raw
// capture stood.
TEST_F(Merge, FramesThePrimaryLostAreFilledFromAnotherPass) {
    const Frames clean = split_frames(slurp(fs::path(DV_SAMPLES) / "sample.dv"), 120000);
    write("clean.dv", clean);
    Frames junk = clean;
    std::fill(junk[10].begin(), junk[10].end(), 0);
    std::fill(junk[11].begin(), junk[11].end(), 0);
    write("junk.dv", junk);
    std::vector<std::string> primaries = {"junk.dv"};
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        ASSERT_EQ(std::system(("cd " + quote(dir_.string()) +
                               " && ffmpeg -nostdin -y -v error -i clean.dv -c:v copy -c:a pcm_s16le gap.avi")
                                  .c_str()),
                  0);
        // Frame 10's chunk emptied (a JUNK chunk after it keeps the rest in
        // place), and the index left out, so that the chunks are read.
        std::string avi = slurp(path("gap.avi"));
        size_t at = 0;
        for (int n = 0; n <= 10; ++n) at = avi.find("00dc", n ? at + 8 + 120000 : at);
        ASSERT_NE(at, std::string::npos);
        const std::string empty("00dc\0\0\0\0JUNK\xb8\xd4\x01\x00", 16);  // 120000 - 8 bytes of JUNK
        avi.replace(at, 16, empty);
        avi.replace(avi.rfind("idx1"), 4, "JUNK");
        std::ofstream(path("gap.avi"), std::ios::binary) << avi;
        primaries.push_back("gap.avi");
    } else {
        std::cout << "ffmpeg is not installed: the AVI primary is not tried\n";
    }
    ASSERT_EQ(run("extract -q clean.dv -o clean.wav").exit, 0);
    for (const std::string &primary : primaries) {
        SCOPED_TRACE(primary);
        const Result alone = run("extract -f " + primary + " -o alone.wav");
        EXPECT_EQ(alone.exit, 1) << alone.err;
        const Result r = run("merge -f " + primary + " clean.dv -o m.wav --merge-log m.csv");
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(samples("m.wav"), samples("clean.wav"));
        const auto rows = log("m.csv");
        ASSERT_EQ(rows.size(), primary == "junk.dv" ? 3u : 2u);
        EXPECT_EQ(rows[1].back(), "inserted");
        EXPECT_EQ(rows[1][0], "10");
    }
}

// merge --report: the report of the merged result, with what the merge did
// (its "merge" object) and each pass's errors beside the merged ones in the
// timeline; valid by the report's schema.
TEST_F(Merge, TheReportShowsEachPassBesideTheMergedResult) {
    const Frames clean = split_frames(slurp(fs::path(DV_SAMPLES) / "sample.dv"), 120000);
    Frames a = clean, b = clean;
    clog(a, 20, 60);
    clog(b, 60, 70);
    b.erase(b.begin() + 80);
    write("a.dv", a);
    write("b.dv", b);
    const Result r = run("merge a.dv b.dv -o m.wav --report");
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(slurp(path("m.report.json")));
    const nlohmann::json &m = j.at("merge");
    EXPECT_EQ(m["passes"][0]["file"], "a.dv");
    EXPECT_EQ(m["passes"][0]["frames"], 90);
    EXPECT_EQ(m["passes"][1]["frames"], 89);
    EXPECT_EQ(m["passes"][0]["blocks_taken"], 90 * 90 - 40 * 45);
    EXPECT_EQ(m["passes"][1]["blocks_taken"], 40 * 45);
    EXPECT_EQ(m["merged_frames"], 90);
    EXPECT_EQ(m["repaired_frames"], 40);
    EXPECT_EQ(m["inserted_frames"], 0);
    EXPECT_EQ(m["missing_frames"], 0);
    EXPECT_EQ(m["disagreement_frames"], 0);
    EXPECT_EQ(m["audio_errors_after"], 0);
    EXPECT_EQ(j["totals"]["audio_errors"], 0);
    const nlohmann::json &bins = j["timeline"]["bins"];
    ASSERT_EQ(j["timeline"]["frames_per_bin"], 1);
    ASSERT_EQ(bins.size(), 90u);
    uint64_t before = 0;
    for (size_t f = 0; f < 90; ++f) {
        SCOPED_TRACE(f);
        const nlohmann::json &p = bins[f].at("passes");
        ASSERT_EQ(p.size(), 2u);
        before += p[0]["audio_errors"].get<uint64_t>();
        EXPECT_EQ(p[0]["audio_errors"] > 0, f >= 20 && f < 60);
        EXPECT_EQ(p[1]["audio_errors"] > 0, f >= 60 && f < 70);
        EXPECT_EQ(p[1]["missing_frames"], f == 80 ? 1 : 0);
        EXPECT_EQ(p[0]["missing_frames"], 0);
    }
    EXPECT_EQ(m["audio_errors_before"], before);
    EXPECT_GT(before, 0u);
    const std::string html = slurp(path("m.report.html"));
    EXPECT_NE(html.find(">pass 1 (primary)<"), std::string::npos);
    EXPECT_NE(html.find(">pass 2<"), std::string::npos);
    const std::string check = "python3 -c 'import json, sys, jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), "
                              "json.load(open(sys.argv[2])), cls=jsonschema.Draft202012Validator)' " +
                              quote(path("m.report.json").string()) + " " + quote(DVAUDIO_REPORT_SCHEMA);
    EXPECT_EQ(std::system(check.c_str()), 0) << "the report is not valid by report.schema.json";
}
