// Concealment as a stated policy: the methods, the record of every run, the
// concealment map; emphasis as the AAUX source pack states it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <unistd.h>

#include "decode/emphasis.h"
#include "decode/quick_count.h"
#include "source/byte_source.h"
#include "dvbuilder.h"
#include "sink/conceal_map.h"
#include "timeline/conceal.h"
#include "timeline/deemphasis.h"
#include "timeline/drift.h"
#include "timeline/pcm16.h"
#include "timeline/resample.h"
#include "tool_helpers.h"

using namespace dvaudio;
namespace fs = std::filesystem;

namespace {

constexpr int16_t E = -32768;

using dvtest::slurp;

}  // namespace

TEST(ConcealMethods, EachFillsRunsAsStated) {
    using M = ConcealMethod;
    const struct {
        const char *name;
        std::vector<int16_t> in;
        std::vector<int16_t> interpolate, hold, mute;
    } cases[] = {
        {"one sample", {10, E, 30}, {10, 20, 30}, {10, 10, 30}, {10, 0, 30}},
        {"a run", {0, E, E, E, 40}, {0, 10, 20, 30, 40}, {0, 0, 0, 0, 40}, {0, 0, 0, 0, 40}},
        {"a run after a sound", {-7, E, E, 9}, {-7, -2, 3, 9}, {-7, -7, -7, 9}, {-7, 0, 0, 9}},
        {"at the start", {E, E, 5, 6}, {5, 5, 5, 6}, {5, 5, 5, 6}, {0, 0, 5, 6}},
        {"at the end", {3, 4, E, E}, {3, 4, 4, 4}, {3, 4, 4, 4}, {3, 4, 0, 0}},
        {"everything", {E, E}, {0, 0}, {0, 0}, {0, 0}},
        {"two runs", {0, E, 2, E, E, 8}, {0, 1, 2, 4, 6, 8}, {0, 0, 2, 2, 2, 8}, {0, 0, 2, 0, 0, 8}},
        {"clean", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
    };
    for (const auto &c : cases)
        for (const auto &[method, out] : {std::pair{M::interpolate, c.interpolate}, std::pair{M::hold, c.hold},
                                          std::pair{M::mute, c.mute}, std::pair{M::none, c.in}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + conceal_method_name(method));
            for (size_t chunk : {size_t(1), size_t(2), c.in.size()}) {
                std::vector<int16_t> got;
                Concealer k(1, E, 48000, method, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + n); });
                for (size_t i = 0; i < c.in.size(); i += chunk) k.push(c.in.data() + i, std::min(chunk, c.in.size() - i));
                k.finish();
                EXPECT_EQ(got, out) << "chunk " << chunk;
                uint64_t errors = 0;
                for (int16_t v : c.in) errors += v == E;
                EXPECT_EQ(k.concealed()[0], errors);
            }
        }
}

TEST(ConcealMethods, RunLongerThanTheLimitIsOneRecord) {
    // Interpolation holds back at most `limit` samples: beyond, the run is
    // filled from its left and goes on, as one run on record.
    std::vector<int16_t> in{100};
    in.insert(in.end(), 10, E);
    in.push_back(200);
    std::vector<int16_t> got;
    Concealer k(1, E, 4, ConcealMethod::interpolate, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + n); });
    for (size_t i = 0; i < in.size(); ++i) k.push(&in[i], 1);
    k.finish();
    ASSERT_EQ(got.size(), in.size());
    EXPECT_EQ(got[1], 100);
    EXPECT_EQ(got.back(), 200);
    ASSERT_EQ(k.concealed_runs().size(), 1u);
    EXPECT_EQ(k.concealed_runs()[0].samples, 10u);
    EXPECT_EQ(k.runs()[0], 1u);
}

TEST(ConcealMethods, EveryRunIsRecordedWithItsFrameAndDifSequence) {
    // Two channels, frames of 4 samples: the runs start in frames 10 and 11.
    const std::vector<int16_t> f10{1, 1, 2, E, 3, E, 4, 4};
    const std::vector<int16_t> f11{E, 5, E, 5, 6, 6, 7, E};
    using M = ConcealMethod;
    const std::vector<ConcealedRun> expected{
        {1, 1, 2, 10, 11u, M::mute},
        {0, 4, 2, 11, 0u, M::mute},
        {1, 7, 1, 11, std::nullopt, M::mute},
    };
    // Runs read at the end, or taken as they end (what a long input does).
    for (bool take : {false, true}) {
        std::vector<int16_t> got;
        Concealer k(2, E, 48000, ConcealMethod::mute,
                    [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + 2 * n); });
        // A made-up place: DIF sequence 10 * channel + sample in its frame.
        k.set_locator([](unsigned ch, uint64_t n) -> std::optional<uint32_t> {
            if (n == 3) return std::nullopt;
            return uint32_t(10 * ch + n);
        });
        std::vector<ConcealedRun> taken;
        k.frame(10);
        k.push(f10.data(), 4);
        if (take) {
            k.take_closed_runs(taken);
            EXPECT_EQ(taken, std::vector<ConcealedRun>(expected.begin(), expected.begin() + 1));
        }
        k.frame(11);
        k.push(f11.data(), 4);
        if (take) {
            k.take_closed_runs(taken);  // the last run is still open
            EXPECT_EQ(taken, std::vector<ConcealedRun>(expected.begin(), expected.begin() + 2));
            EXPECT_EQ(k.concealed_runs().size(), 1u);
        }
        k.finish();
        k.take_closed_runs(taken);
        EXPECT_EQ(got, (std::vector<int16_t>{1, 1, 2, 0, 3, 0, 4, 4, 0, 5, 0, 5, 6, 6, 7, 0}));
        EXPECT_EQ(taken, expected) << "taken as they end: " << take;
        EXPECT_TRUE(k.concealed_runs().empty());
        EXPECT_EQ(k.runs(), (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(k.concealed(), (std::vector<uint64_t>{2, 3}));
    }
}

TEST(ConcealMethods, NamesAndHistoryNotes) {
    for (ConcealMethod m : {ConcealMethod::interpolate, ConcealMethod::hold, ConcealMethod::mute, ConcealMethod::none})
        EXPECT_EQ(parse_conceal_method(conceal_method_name(m)), m);
    EXPECT_EQ(parse_conceal_method("raw"), std::nullopt);
    EXPECT_EQ(conceal_history_note(ConcealMethod::interpolate, 12), "concealed by interpolation, 12 samples");
    EXPECT_EQ(conceal_history_note(ConcealMethod::hold, 1), "concealed by holding the last good sample, 1 sample");
    EXPECT_EQ(conceal_history_note(ConcealMethod::mute, 3), "concealed by muting, 3 samples");
    EXPECT_EQ(conceal_history_note(ConcealMethod::none, 3), "dropouts left as error codes, 3 samples");
    EXPECT_EQ(conceal_history_note(ConcealMethod::mute, 0), "");
}

TEST(ConcealMap, RowsAreExactAndTheFileAppearsOnlyOnCommit) {
    const std::vector<ConcealMapRow> rows{
        {"tape.wav", 1, 100, 4, 0, 2u, "interpolate"},
        {"a,\"b\".wav", 2, 1700, 1, 1, std::nullopt, "hold"},
    };
    const fs::path dir = fs::temp_directory_path() / ("dvaudio_map_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string map = (dir / "tape.conceal.csv").string();
    auto write = [&](OutputSet &outputs) {
        ConcealMapWriter writer(outputs, map, {});
        for (const ConcealMapRow &r : rows) writer.add(r);
        writer.finish();
    };
    {
        OutputSet failed(false);
        write(failed);
        failed.discard();
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing partial is left";
    OutputSet outputs(false);
    write(outputs);
    outputs.commit();
    EXPECT_EQ(slurp(map), "file,channel,first_sample,sample_count,frame,dif_sequence,method\n"
                          "tape.wav,1,100,4,0,2,interpolate\n"
                          "\"a,\"\"b\"\".wav\",2,1700,1,1,,hold\n");
    fs::remove_all(dir);
}

TEST(Emphasis, ReadFromTheSourcePack) {
    const struct {
        uint8_t ef, tc;
        Emphasis expected;
        const char *text;
    } cases[] = {
        {1, 1, {false, true}, "off"},
        {0, 1, {true, true}, "on (50/15 us)"},
        {0, 0, {true, false}, "on (time constant TC=0)"},
    };
    for (const auto &c : cases)
        for (uint8_t dsf : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.ef) + std::to_string(c.tc) + " dsf " + std::to_string(dsf));
            dvtest::ChannelPlan plan = dvtest::consumer(dsf);
            dvtest::SourcePack p;
            p.ef = c.ef;
            p.tc = c.tc;
            if (dsf) p.af_size = 24, p.fiftysixty = 1;
            plan.set_source(p);
            const std::vector<uint8_t> frame = dvtest::build_frame({plan});
            const std::optional<Emphasis> e = read_emphasis(frame.data(), frame.size());
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, c.expected);
            EXPECT_EQ(emphasis_text(*e), c.text);
        }
    // No audio blocks with a source pack: not known.
    std::vector<uint8_t> blank(120000, 0xFF);
    EXPECT_FALSE(read_emphasis(blank.data(), blank.size()));
    EXPECT_FALSE(read_emphasis(blank.data(), 100));
}

TEST(ConcealMethods, DifSequenceOfASample) {
    // Against the builder's own copy of the shuffling rule: channel 1 in the
    // first half, channel 2 in the second.
    for (uint8_t dsf : {0, 1}) {
        const uint32_t halfsequences = dsf ? 6 : 5;
        Config c{dsf, 48000, 16, 0b0101};
        for (uint32_t n : {0u, 1u, 2u, 7u, 100u, 1599u, 1601u}) {
            EXPECT_EQ(dif_sequence_of(c, 0, n), dvtest::position(n, halfsequences).sequence) << n;
            EXPECT_EQ(dif_sequence_of(c, 1, n), dvtest::position(n, halfsequences).sequence + halfsequences) << n;
        }
    }
}

namespace {

// A logarithmic sweep from 20 Hz to 20 kHz over `frames` samples.
std::vector<int16_t> sweep(double rate, size_t frames, double amplitude) {
    std::vector<int16_t> out(frames);
    const double f0 = 20, f1 = 20000, length = double(frames) / rate, k = std::log(f1 / f0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double phase = 2 * M_PI * f0 * length / k * (std::exp(t / length * k) - 1);
        out[i] = int16_t(std::lround(amplitude * std::sin(phase)));
    }
    return out;
}

std::vector<int16_t> filtered(const ShelfFilter &f, const std::vector<int16_t> &in) {
    std::vector<int16_t> out;
    DeEmphasis d(f, 1, true, [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + n); });
    for (size_t i = 0; i < in.size(); i += 1000) d.push(in.data() + i, std::min<size_t>(1000, in.size() - i));
    return out;
}

}  // namespace

TEST(DeEmphasisFilter, RoundsTo16BitsAsLroundDoes) {
    // Halves away from zero, the doubles next to the halves, the clip.
    const double below_half = std::nextafter(0.5, 0.0);
    for (const double v : {0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, below_half, -below_half, 1 + below_half,
                           -1 - below_half, 12345.4999, -12345.5, 32766.5, 32767.49, 32767.5, -32768.5, -32768.49,
                           1e9, -1e9, 0.3, -0.7})
        EXPECT_EQ(round_to_16(v), int16_t(std::clamp(std::lround(v), -32768L, 32767L))) << v;
}

TEST(DeEmphasisFilter, FollowsThe50_15Curve) {
    for (double rate : {32000.0, 44100.0, 48000.0}) {
        const ShelfFilter f = design_deemphasis(rate);
        for (double hz : {0.0, 100.0, 1000.0, 3183.0, 5000.0, 10610.0, 14000.0, 20000.0}) {
            if (hz > 0.45 * rate) continue;
            EXPECT_NEAR(f.gain_db(hz, rate), deemphasis_curve_db(hz), 0.1) << rate << " Hz rate, " << hz << " Hz";
        }
    }
    EXPECT_NEAR(deemphasis_curve_db(1e7), 20 * std::log10(15.0 / 50.0), 1e-3);
}

TEST(DeEmphasisFilter, UndoesPreEmphasis) {
    // A sweep pre-emphasised (by the filter's inverse) comes back within
    // two steps of 16-bit rounding.
    const std::vector<int16_t> original = sweep(48000, 48000, 8000);
    const ShelfFilter f = design_deemphasis(48000);
    const std::vector<int16_t> back = filtered(f, filtered(inverse(f), original));
    ASSERT_EQ(back.size(), original.size());
    int worst = 0;
    for (size_t i = 0; i < original.size(); ++i) worst = std::max(worst, std::abs(back[i] - original[i]));
    EXPECT_LE(worst, 2);
    // Inactive: untouched.
    std::vector<int16_t> same;
    DeEmphasis off(48000, 1, false, [&](const int16_t *p, size_t n) { same.insert(same.end(), p, p + n); });
    off.push(original.data(), original.size());
    EXPECT_EQ(same, original);
}

TEST(DeEmphasisFilter, AgreesWithSoxAt44100) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const fs::path dir = fs::temp_directory_path() / ("dvaudio_deemph_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const ShelfFilter f = design_deemphasis(44100);
    const std::vector<int16_t> in = filtered(inverse(f), sweep(44100, 88200, 8000));
    {
        std::ofstream out(dir / "in.raw", std::ios::binary);
        out.write(reinterpret_cast<const char *>(in.data()), std::streamsize(in.size() * 2));
    }
    const std::string cmd = "sox -t raw -e signed -b 16 -L -r 44100 -c 1 " + (dir / "in.raw").string() +
                            " -t raw -e signed -b 16 -L " + (dir / "sox.raw").string() + " deemph";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string s = slurp(dir / "sox.raw");
    fs::remove_all(dir);
    ASSERT_EQ(s.size(), in.size() * 2);
    std::vector<int16_t> theirs(in.size());
    std::memcpy(theirs.data(), s.data(), s.size());
    const std::vector<int16_t> ours = filtered(f, in);
    // sox's curve is a second-order fit of the same analogue shelf, ours a
    // first-order one: they differ by less than -45 dB of the signal (about
    // -48 dB measured), and by under 100 steps (of a sweep of amplitude
    // 8000, pre-emphasised) at any sample (65 measured).
    double diff = 0, signal = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        diff += double(ours[i] - theirs[i]) * (ours[i] - theirs[i]);
        signal += double(theirs[i]) * theirs[i];
        worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    }
    EXPECT_LT(10 * std::log10(diff / signal), -45.0);
    EXPECT_LT(worst, 100);
}

TEST(DriftMeter, DeliveredNominalAndDrift) {
    // 525/60 48 kHz: 8008 samples every 5 frames when locked. A stream that
    // delivers 1601 and 1602 in turn runs short by 1 sample every 10 frames
    // (16015 against 16016): 30 samples over 300 frames.
    DriftMeter slow;
    for (uint64_t i = 0; i < 300; ++i) slow.frame(i, 0, 48000, i % 2 ? 1602 : 1601, false);
    ASSERT_EQ(slow.runs().size(), 1u);
    const Drift &d = slow.runs()[0];
    EXPECT_EQ(d.frames, 300u);
    EXPECT_EQ(d.delivered, 480450u);
    EXPECT_EQ(d.nominal(), 480480u);
    EXPECT_EQ(d.drift_samples(), -30);
    EXPECT_DOUBLE_EQ(d.drift_ms(), -0.625);
    EXPECT_DOUBLE_EQ(d.measured_rate(), 47997.0);
    // 625/50 32 kHz, locked: no drift; a new run where the caller says, and
    // at a change of rate.
    DriftMeter m;
    for (uint64_t i = 0; i < 10; ++i) m.frame(i, 1, 32000, 1280, i == 5);
    for (uint64_t i = 10; i < 12; ++i) m.frame(i, 1, 48000, 1921, false);
    ASSERT_EQ(m.runs().size(), 3u);
    EXPECT_EQ(m.runs()[1].first_frame, 5u);
    EXPECT_EQ(m.runs()[1].last_frame, 9u);
    EXPECT_EQ(m.runs()[1].drift_samples(), 0);
    EXPECT_DOUBLE_EQ(m.runs()[1].measured_rate(), 32000.0);
    EXPECT_EQ(m.runs()[2].drift_samples(), 2);
    EXPECT_DOUBLE_EQ(m.runs()[2].measured_rate(), 48025.0);
    EXPECT_DOUBLE_EQ(m.runs()[2].drift_ms(), 0.042);
}

namespace {

// The tool on a command line, in a folder of its own.
struct Outcome {
    int exit;
    std::string out, err;
};

class ToolRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("dvaudio_conceal_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string &name) const { return dir_ / name; }
    Outcome run(const std::string &args) const {
        const std::string cmd = "cd '" + dir_.string() + "' && '" DVAUDIO "' " + args + " >out.txt 2>err.txt";
        const int status = std::system(cmd.c_str());
        Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("out.txt")), slurp(path("err.txt"))};
        fs::remove(path("out.txt"));
        fs::remove(path("err.txt"));
        return r;
    }
    // 525/60 48 kHz frames: per frame its sample count, EF, and the value of
    // sample n of half h.
    void write(const std::string &name, uint32_t frames, const std::function<uint32_t(uint32_t)> &count,
               const std::function<uint8_t(uint32_t)> &ef,
               const std::function<int16_t(uint32_t, int, uint32_t)> &value) const {
        std::ofstream out(path(name), std::ios::binary);
        for (uint32_t f = 0; f < frames; ++f) {
            dvtest::ChannelPlan c = dvtest::consumer();
            dvtest::SourcePack p;
            p.af_size = uint8_t(count(f) - 1580);
            p.lf = count(f) % 2;  // 1601: unlocked
            p.ef = ef(f);
            c.set_source(p);
            c.sample16 = [=](int h, uint32_t n) { return value(f, h, n); };
            const std::vector<uint8_t> bytes = dvtest::build_frame({c});
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    fs::path dir_;
};

int16_t ramp(uint32_t f, int h, uint32_t n) { return int16_t((f * 1602 + n) % 20000 * (h ? -1 : 1)); }

}  // namespace

TEST_F(ToolRun, InfoShowsEmphasisAndDrift) {
    // 1601 and 1602 in turn: short by 1 sample every 10 frames; emphasis on
    // in the last 10 of 40 frames.
    write("slow.dv", 40, [](uint32_t f) { return f % 2 ? 1602u : 1601u; }, [](uint32_t f) { return uint8_t(f < 30); },
          ramp);
    Outcome r = run("info slow.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("mixed, emphasis off x30, on (50/15 us) x10\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    delivered 64060 samples, nominal 64064, measured 47997.00 Hz, drift -4 samples "
                         "(-0.083 ms)\n"),
              std::string::npos)
        << r.out;
    r = run("info --json slow.dv");
    const nlohmann::json j = nlohmann::json::parse(r.out)[0];
    const nlohmann::json &c = j["configurations"][0];
    EXPECT_EQ(c["emphasis"], nlohmann::json({{"on", true}, {"frames_with_emphasis", 10}, {"time_constant", "50/15 us"}}));
    EXPECT_EQ(c["drift"], nlohmann::json({{"samples_delivered", 64060}, {"nominal_samples", 64064},
                                          {"measured_rate", 47997.0}, {"drift_samples", -4}, {"drift_ms", -0.083}}));
    ASSERT_EQ(j["drift"].size(), 1u);
    EXPECT_EQ(j["drift"][0]["first_frame"], 0);
    EXPECT_EQ(j["drift"][0]["last_frame"], 39);
}

TEST(DeEmphasisFilter, DropoutsPassAndLeaveTheFilterAsItWas) {
    const std::vector<int16_t> clean{1000, 2000, -3000, 500, 800};
    std::vector<int16_t> holed{1000, 2000, E, E, -3000, 500, 800};
    const ShelfFilter f = design_deemphasis(48000);
    const std::vector<int16_t> a = filtered(f, clean);
    std::vector<int16_t> b;
    DeEmphasis d(f, 1, true, [&](const int16_t *p, size_t n) { b.insert(b.end(), p, p + n); }, E);
    d.push(holed.data(), holed.size());
    EXPECT_EQ(b, (std::vector<int16_t>{a[0], a[1], E, E, a[2], a[3], a[4]}));
    // Off and on again: it starts afresh.
    b.clear();
    d.set_active(false);
    d.push(clean.data(), 2);
    d.set_active(true);
    d.push(clean.data(), clean.size());
    EXPECT_EQ(b, (std::vector<int16_t>{clean[0], clean[1], a[0], a[1], a[2], a[3], a[4]}));
}

namespace {

// The 16-bit samples of a WAV file (its data chunk).
std::vector<int16_t> wav_samples(const fs::path &p) {
    const std::string s = slurp(p);
    for (size_t at = 12; at + 8 <= s.size();) {
        uint32_t size = 0;
        std::memcpy(&size, s.data() + at + 4, 4);
        if (s.compare(at, 4, "data") == 0) {
            std::vector<int16_t> out(size / 2);
            std::memcpy(out.data(), s.data() + at + 8, out.size() * 2);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Dropouts in channel 1 at samples 100-103 of every frame.
int16_t holed(uint32_t f, int h, uint32_t n) { return h == 0 && n >= 100 && n < 104 ? E : ramp(f, h, n); }

}  // namespace

TEST_F(ToolRun, ExtractConcealsByTheMethodAskedForAndMapsEveryRun) {
    write("drop.dv", 3, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(1); }, holed);
    const uint32_t sequence = dvtest::position(100, 5).sequence;
    const struct {
        const char *method;
        std::function<int16_t(uint32_t f, uint32_t n)> expected;  // channel 1 at sample n of frame f
    } cases[] = {
        {"interpolate", [](uint32_t f, uint32_t n) { return ramp(f, 0, n); }},  // a straight ramp comes back
        {"hold", [](uint32_t f, uint32_t) { return ramp(f, 0, 99); }},
        {"mute", [](uint32_t, uint32_t) { return int16_t(0); }},
        {"none", [](uint32_t, uint32_t) { return E; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        fs::remove(path("drop.wav"));
        fs::remove(path("map.csv"));
        const Outcome r = run(std::string("extract drop.dv --conceal ") + c.method + " --conceal-map map.csv");
        EXPECT_EQ(r.exit, 1) << r.err;
        const std::vector<int16_t> w = wav_samples(path("drop.wav"));
        ASSERT_EQ(w.size(), size_t(3 * 1602 * 2));
        std::string rows = "file,channel,first_sample,sample_count,frame,dif_sequence,method\n";
        for (uint32_t f = 0; f < 3; ++f) {
            for (uint32_t n = 98; n < 106; ++n) {
                const int16_t want = n >= 100 && n < 104 ? c.expected(f, n) : ramp(f, 0, n);
                EXPECT_EQ(w[(f * 1602 + n) * 2], want) << "frame " << f << " sample " << n;
                EXPECT_EQ(w[(f * 1602 + n) * 2 + 1], ramp(f, 1, n));
            }
            rows += "drop.wav,1," + std::to_string(f * 1602 + 100) + ",4," + std::to_string(f) + "," +
                    std::to_string(sequence) + "," + c.method + "\n";
        }
        EXPECT_EQ(slurp(path("map.csv")), rows);
    }
    // --raw is --conceal none; --strict still fails on dropouts, and leaves
    // neither audio nor map.
    EXPECT_EQ(run("extract drop.dv --raw --conceal-map raw.csv -o raw.wav").exit, 1);
    EXPECT_NE(slurp(path("raw.csv")).find(",none\n"), std::string::npos);
    EXPECT_EQ(wav_samples(path("raw.wav")), wav_samples(path("drop.wav")));
    EXPECT_EQ(run("extract drop.dv --conceal hold --strict --conceal-map strict.csv -o strict.wav").exit, 3);
    EXPECT_FALSE(fs::exists(path("strict.wav")));
    EXPECT_FALSE(fs::exists(path("strict.csv")));
    EXPECT_EQ(run("extract drop.dv --raw --conceal mute -o x.wav").exit, 2);
}

TEST_F(ToolRun, EmphasisIsUndoneOnlyWhenAskedAndOnlyWhereRecorded) {
    // Frames 0-4 without emphasis, 5-9 with it.
    auto tone = [](uint32_t f, int, uint32_t n) {
        return int16_t(std::lround(6000 * std::sin(2 * M_PI * 9000 * (f * 1602 + n) / 48000.0)));
    };
    write("emph.dv", 10, [](uint32_t) { return 1602u; }, [](uint32_t f) { return uint8_t(f < 5); }, tone);
    Outcome r = run("extract emph.dv");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("frames 5-9: recorded with emphasis on (50/15 us); left as it is (--de-emphasis undoes it)"),
              std::string::npos)
        << r.err;
    const std::vector<int16_t> plain = wav_samples(path("emph.wav"));
    r = run("extract emph.dv --de-emphasis -o de.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("frames 5-9: recorded with emphasis on (50/15 us); de-emphasised (--de-emphasis)"),
              std::string::npos)
        << r.err;
    const std::vector<int16_t> de = wav_samples(path("de.wav"));
    ASSERT_EQ(de.size(), plain.size());
    // Untouched before frame 5; after, a 9 kHz tone is about 7 dB lower.
    EXPECT_TRUE(std::equal(de.begin(), de.begin() + 5 * 1602 * 2, plain.begin()));
    double a = 0, b = 0;
    for (size_t i = 7 * 1602 * 2; i < de.size(); ++i) a += double(plain[i]) * plain[i], b += double(de[i]) * de[i];
    EXPECT_NEAR(10 * std::log10(b / a), deemphasis_curve_db(9000), 0.2);
}

// The bext Description (and FLAC's) and the INFO comment say where the
// audio was recorded with emphasis, and with which time constant; a
// stream's header, as its first frame was (a stream has no INFO chunk).
TEST_F(ToolRun, TheDescriptionShowsEmphasis) {
    auto description = [&](const std::string &bytes) {
        const size_t at = bytes.find("bext");
        if (at == std::string::npos) return std::string("no bext");
        const std::string d = bytes.substr(at + 8, 256);
        return d.substr(0, d.find('\0'));
    };
    auto comment = [&](const std::string &bytes) {
        const size_t at = bytes.rfind("ICMT");
        if (at == std::string::npos) return std::string("no ICMT");
        const std::string c = bytes.substr(at + 8, dvtest::le32(bytes, at + 4));
        return c.substr(0, c.find('\0'));
    };
    auto tone = [](uint32_t, int, uint32_t n) { return int16_t(n % 100); };
    write("half.dv", 10, [](uint32_t) { return 1602u; }, [](uint32_t f) { return uint8_t(f < 5); }, tone);
    write("all.dv", 10, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(0); }, tone);
    write("none.dv", 10, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(1); }, tone);
    const struct {
        const char *args, *file, *want, *icmt;  // icmt: nullptr on a stream
    } cases[] = {
        {"extract half.dv", "half.wav", "Audio of half.dv, DV frames 0-9, emphasis on (50/15 us) in 5 of 10 frames",
         "Source half.dv; DV frames 0-9; emphasis on (50/15 us) in 5 of 10 frames"},
        {"extract half.dv --de-emphasis -o de.wav", "de.wav",
         "Audio of half.dv, DV frames 0-9, emphasis on (50/15 us) in 5 of 10 frames",
         "Source half.dv; DV frames 0-9; emphasis on (50/15 us) in 5 of 10 frames"},
        {"extract all.dv", "all.wav", "Audio of all.dv, DV frames 0-9, emphasis on (50/15 us)",
         "Source all.dv; DV frames 0-9; emphasis on (50/15 us)"},
        {"extract all.dv -o -", "-", "Audio of all.dv, DV frames 0-0, emphasis on (50/15 us)", nullptr},
        {"extract half.dv -o -", "-", "Audio of half.dv, DV frames 0-0", nullptr},
        {"extract none.dv", "none.wav", "Audio of none.dv, DV frames 0-9", "Source none.dv; DV frames 0-9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        const std::string bytes = c.file == std::string("-") ? r.out : slurp(path(c.file));
        EXPECT_EQ(description(bytes), c.want);
        EXPECT_EQ(comment(bytes), c.icmt ? c.icmt : "no ICMT");
    }
    ASSERT_EQ(run("extract all.dv -o all.flac").exit, 0);
    EXPECT_NE(slurp(path("all.flac")).find("DESCRIPTION=Audio of all.dv, DV frames 0-9, emphasis on (50/15 us)"),
              std::string::npos);
}

namespace {

std::vector<int16_t> sine(double cycles_per_sample, size_t frames, double amplitude) {
    std::vector<int16_t> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * cycles_per_sample * double(i))));
    return out;
}

// Cycles per sample of a sine, from its first and last rising zero crossings.
double frequency(const std::vector<int16_t> &x) {
    double first = -1, last = -1;
    uint64_t crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    return double(crossings - 1) / (last - first);
}

}  // namespace

TEST(Resampling, ARunDeliversExactlyItsNominalCount) {
    // 100 frames of 1601 samples at 525/60 48 kHz: 160100 delivered, 160160
    // nominal. A 1 kHz sine comes out at 1 kHz x 160100/160160 per sample.
    const double f = 1000.0 / 48000;
    const std::vector<int16_t> in = sine(f, 160100, 10000);
    std::vector<int16_t> out;
    RunResampler r(1, true, [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + n); });
    for (size_t i = 0; i < in.size(); i += 1601) r.push(in.data() + i, 1601);
    EXPECT_TRUE(out.empty()) << "held to the run's end";
    r.finish([](uint64_t held) { return held == 160100 ? 160160 : held; });
    ASSERT_EQ(out.size(), 160160u);
    EXPECT_NEAR(frequency(in) / f, 1.0, 1e-6);
    EXPECT_NEAR(frequency(out) / f, 160100.0 / 160160.0, 1e-6);
    // The first and last samples stay in place within one sample: the
    // output is the sine on the stretched time line throughout.
    const double g = f * 160100.0 / 160160.0;
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - 10000 * std::sin(2 * M_PI * g * double(i))));
    EXPECT_LT(worst, 10000 * 2 * M_PI * g);  // below one sample's step of the sine
    // Inactive (locked audio): the samples pass as they come, byte for byte.
    std::vector<int16_t> same;
    RunResampler off(1, false, [&](const int16_t *p, size_t n) { same.insert(same.end(), p, p + n); });
    off.push(in.data(), in.size());
    off.finish([](uint64_t held) { return held + 60; });
    EXPECT_EQ(same, in);
    EXPECT_EQ(lock_history_note(160100, 160160), "locked to the picture: 160100 samples resampled to 160160");
}

TEST(Resampling, ToAnotherRate) {
    // 44.1 kHz to 48 kHz, two channels: a 1 kHz sine stays 1 kHz.
    const std::vector<int16_t> mono = sine(1000.0 / 44100, 44100, 8000);
    std::vector<int16_t> stereo;
    for (int16_t v : mono) stereo.push_back(v), stereo.push_back(int16_t(-v));
    const std::vector<int16_t> out = resample_to(stereo.data(), 44100, 2, 48000);
    ASSERT_EQ(out.size(), 96000u);
    std::vector<int16_t> left, right;
    for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]), right.push_back(int16_t(-out[i + 1]));
    EXPECT_NEAR(frequency(left) * 48000, 1000.0, 1e-3);
    EXPECT_NEAR(frequency(right) * 48000, 1000.0, 1e-3);
    EXPECT_EQ(rate_history_note(44100, 48000), "resampled from 44100 Hz to 48000 Hz");
}

TEST(Resampling, ChannelsOnThreadsOfTheirOwnGiveTheSameSamples) {
    // Four channels of tones and noise over several pieces and held blocks:
    // the channels resampled in one group, in two, three and four (each on
    // a thread of its own) give the same samples, to exactly the count.
    const size_t frames = 200003;
    std::vector<int16_t> in(frames * 4);
    uint32_t seed = 1;
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < 4; ++c) {
            seed = seed * 1103515245 + 12345;
            in[i * 4 + c] = int16_t(std::lround(20000 * std::sin(0.05 * double(c + 1) * double(i)) +
                                                double(seed >> 16 & 2047) - 1024));
        }
    for (const uint64_t target : {uint64_t(frames + 75), uint64_t(frames * 3 / 2), uint64_t(frames - 1)}) {
        SCOPED_TRACE(target);
        const std::vector<int16_t> one = resample_to(in.data(), frames, 4, target, 1);
        ASSERT_EQ(one.size(), target * 4);
        for (unsigned threads : {2u, 3u, 4u, 8u})
            EXPECT_EQ(resample_to(in.data(), frames, 4, target, threads), one) << threads << " threads";
    }
}

TEST(Resampling, ARunStreamedGivesTheSamplesOfTheRunHeld) {
    // A run whose count is known before it starts goes through the
    // resampler as it arrives: the same samples as the run held to its end,
    // however its input is cut and on however many threads, to exactly the
    // count.
    const size_t frames = 100003;
    std::vector<int16_t> in(4005 * 100 * 3);  // the longest run below
    uint32_t seed = 7;
    for (size_t i = 0; i < in.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        in[i] = int16_t(std::lround(15000 * std::sin(0.01 * double(i % 3 + 1) * double(i / 3)) +
                                    double(seed >> 16 & 4095) - 2048));
    }
    for (const uint64_t target : {uint64_t(frames + 37), uint64_t(frames * 48000 / 44100), uint64_t(frames - 5)}) {
        const std::vector<int16_t> held = resample_to(in.data(), frames, 3, target, 1);
        for (const size_t cut : {size_t(1601), size_t(16384), frames})
            for (const unsigned threads : {1u, 2u, 3u}) {
                SCOPED_TRACE(::testing::Message() << target << " from pieces of " << cut << ", " << threads);
                std::vector<int16_t> out;
                StreamedRun run(3, frames, target, threads,
                                [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + 3 * n); });
                for (size_t i = 0; i < frames; i += cut) run.push(in.data() + 3 * i, std::min(cut, frames - i));
                run.finish();
                EXPECT_EQ(out, held);
            }
    }
    // Cut into parts where an input sample frame falls on an output one
    // (every 4005 and 147 here), each channel of each part on a thread of
    // its own: the samples of one resampler over the whole run.
    for (const auto &[delivered, target] : {std::pair<uint64_t, uint64_t>{4005 * 100, 4004 * 100}, {88200, 96000}}) {
        SCOPED_TRACE(::testing::Message() << delivered << " to " << target << " in parts");
        const std::vector<int16_t> one = resample_to(in.data(), size_t(delivered), 3, target, 1);
        for (const uint64_t part : {uint64_t(20000), uint64_t(50000)}) {
            std::vector<int16_t> out;
            StreamedRun run(3, delivered, target, 4,
                            [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + 3 * n); }, part);
            for (size_t i = 0; i < delivered; i += 1601) run.push(in.data() + 3 * i, std::min<size_t>(1601, delivered - i));
            run.finish();
            EXPECT_EQ(out, one) << part;
        }
    }
    // Told its count, a run that delivers another fails at its end (its
    // samples went out by the wrong ratio); one told an equal target passes
    // its samples on as they come.
    RunResampler wrong(1, true, [](const int16_t *, size_t) {});
    wrong.expect(1000, 1010);
    wrong.push(in.data(), 999);
    EXPECT_THROW(wrong.finish([](uint64_t held) { return held + 10; }), std::runtime_error);
    std::vector<int16_t> same;
    RunResampler equal(1, true, [&](const int16_t *p, size_t n) { same.insert(same.end(), p, p + n); });
    equal.expect(1000, 1000);
    equal.push(in.data(), 1000);
    EXPECT_EQ(same, std::vector<int16_t>(in.begin(), in.begin() + 1000));
    equal.finish([](uint64_t held) { return held; });
}

TEST(Resampling, ALongRunWhoseCountsShareNoFactorIsCutNearWholeSamples) {
    // 2 000 003 to 2 000 064 sample frames share no factor: no input sample
    // falls on an output one but the first. The run is cut anyway, near
    // every 262 144 input samples where one falls within about a millionth
    // of a sample of an output one: the same samples on one thread or four
    // and however the input is cut, exactly the count, and one resampler's
    // over the run but for a step of 1 now and then.
    const uint64_t delivered = 2000003, target = 2000064;
    ASSERT_EQ(std::gcd(delivered, target), 1u);
    std::vector<int16_t> in(size_t(delivered) * 3);
    uint32_t seed = 11;
    for (size_t i = 0; i < in.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        in[i] = int16_t(std::lround(15000 * std::sin(0.02 * double(i % 3 + 1) * double(i / 3)) +
                                    double(seed >> 16 & 4095) - 2048));
    }
    const auto run = [&](unsigned threads, size_t cut, uint64_t part) {
        std::vector<int16_t> out;
        StreamedRun r(3, delivered, target, threads, [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + 3 * n); },
                      part);
        for (size_t i = 0; i < delivered; i += cut) r.push(in.data() + 3 * i, std::min<size_t>(cut, size_t(delivered) - i));
        r.finish();
        return out;
    };
    const std::vector<int16_t> cut = run(1, 1601, 20000);
    ASSERT_EQ(cut.size(), target * 3);
    EXPECT_EQ(run(4, 1601, 20000), cut);
    EXPECT_EQ(run(4, size_t(delivered), 20000), cut);
    const std::vector<int16_t> one = run(4, 1601, delivered);  // parts as long as the run: one resampler
    size_t differ = 0;
    int worst = 0;
    for (size_t i = 0; i < one.size(); ++i)
        if (one[i] != cut[i]) ++differ, worst = std::max(worst, std::abs(one[i] - cut[i]));
    EXPECT_LE(worst, 1);
    EXPECT_LT(differ, one.size() / 100) << differ;
}

TEST(Resampling, WhatTheSinkThrowsComesOutOfTheRun) {
    // The parts' output reaches the sink on a thread of its own: a failure
    // there (a full disk) still ends the run with the sink's own error, on
    // one thread or in parts.
    struct Full : std::runtime_error {
        Full() : std::runtime_error("no space left") {}
    };
    const std::vector<int16_t> in = sine(1000.0 / 48000, 2 * 400400, 20000);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        int calls = 0;
        EXPECT_THROW(
            {
                StreamedRun run(2, 400400, 400000, threads, [&](const int16_t *, size_t) { if (++calls == 3) throw Full(); },
                                20000);
                for (size_t i = 0; i < 400400; i += 1601) run.push(in.data() + 2 * i, std::min<size_t>(1601, 400400 - i));
                run.finish();
            },
            Full);
    }
}

TEST(Resampling, ARunToldItsCountLateGivesTheSamplesOfOneToldFirst) {
    // The count of a run read beside it may come after some of its samples
    // (or all): those held until then go first, and the run comes out as
    // one told before its first sample, in parts or not; equal counts pass
    // the samples as they are; a run that then delivers another count
    // still fails at its end.
    const std::vector<int16_t> in = sine(1000.0 / 48000, 2 * 400400, 20000);  // two channels
    const uint64_t delivered = 400400, target = 400000;
    const auto run = [&](size_t before) {
        std::vector<int16_t> out;
        RunResampler r(2, true, [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + 2 * n); });
        for (size_t i = 0; i < delivered; i += 1601) {
            if (i >= before) r.expect(delivered, target);
            r.push(in.data() + 2 * i, std::min<size_t>(1601, size_t(delivered) - i));
        }
        r.expect(delivered, target);
        r.finish([&](uint64_t) { return target; });
        return out;
    };
    const std::vector<int16_t> first = run(0);
    EXPECT_EQ(first.size(), 2 * target);
    for (const size_t before : {size_t(1601 * 10), size_t(1601 * 200), size_t(delivered)}) EXPECT_EQ(run(before), first) << before;
    std::vector<int16_t> same;
    RunResampler equal(2, true, [&](const int16_t *p, size_t n) { same.insert(same.end(), p, p + 2 * n); });
    equal.push(in.data(), 600);
    equal.expect(1000, 1000);
    equal.push(in.data() + 1200, 400);
    EXPECT_EQ(same, std::vector<int16_t>(in.begin(), in.begin() + 2000));
    equal.finish([](uint64_t held) { return held; });
    RunResampler wrong(2, true, [](const int16_t *, size_t) {});
    wrong.push(in.data(), 500);
    wrong.expect(1000, 1010);
    wrong.push(in.data(), 499);
    EXPECT_THROW(wrong.finish([](uint64_t held) { return held + 10; }), std::runtime_error);
}

TEST(Resampling, HighFrequenciesStayInPlaceToTheEndOfALongRun) {
    // 25 s of a 15 kHz sine stretched by 75 samples: the resampler's clock
    // keeps each output sample where it belongs to the end, so the output
    // is the sine on the stretched time line within the rounding of input
    // and output (a clock that gains a little each sample puts the last ones
    // nearly 3 LSB off, and more the longer the run).
    const size_t frames = 1200000;
    const uint64_t target = frames + 75;
    const double f = 15000.0 / 48000;
    const std::vector<int16_t> in = sine(f, frames, 20000);
    const std::vector<int16_t> out = resample_to(in.data(), frames, 1, target, 1);
    ASSERT_EQ(out.size(), target);
    const double g = f * double(frames) / double(target);
    double worst = 0;
    for (size_t i = out.size() - 10000; i < out.size() - 100; ++i)
        worst = std::max(worst, std::abs(out[i] - 20000 * std::sin(2 * M_PI * g * double(i))));
    EXPECT_LT(worst, 1.5);
}

TEST_F(ToolRun, LockSyncResamplesUnlockedRunsOnly) {
    // Unlocked, 1601 samples a frame: 30 frames deliver 48030 of 48048.
    write("slow.dv", 30, [](uint32_t) { return 1601u; }, [](uint32_t) { return uint8_t(1); }, ramp);
    Outcome r = run("extract slow.dv --lock-sync");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("slow.wav: locked to the picture: 48030 samples resampled to 48048"), std::string::npos)
        << r.err;
    EXPECT_EQ(wav_samples(path("slow.wav")).size(), 48048u * 2);
    // Locked: the audio unchanged byte for byte (the files differ only in
    // the OriginatorReference, which is unique per file).
    write("locked.dv", 30, [](uint32_t f) { return f % 5 ? 1602u : 1600u; }, [](uint32_t) { return uint8_t(1); },
          ramp);
    EXPECT_EQ(run("extract locked.dv").exit, 0);
    r = run("extract locked.dv --lock-sync -o locked-sync.wav");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err.find("resampled"), std::string::npos) << r.err;
    EXPECT_EQ(wav_samples(path("locked.wav")), wav_samples(path("locked-sync.wav")));
    EXPECT_EQ(slurp(path("locked-sync.wav")).find("resampled"), std::string::npos);
}

TEST_F(ToolRun, LockSyncOfAFileGivesTheSamplesOfThePipe) {
    // A file is read twice (each run's count first, then its samples
    // resampled as they come); a pipe once (each run held to its end).
    // Three configuration runs of unlocked audio (48 kHz 1601 and 1602 in
    // turn, a lost frame among them; 44.1 kHz; 48 kHz of 1601 with a
    // dropout) and a locked one (44.1 kHz): the same files either way.
    {
        std::ofstream out(path("runs.dv"), std::ios::binary);
        for (uint32_t f = 0; f < 64; ++f) {
            dvtest::ChannelPlan c = dvtest::consumer();
            dvtest::SourcePack p;
            p.lf = f < 48;
            if (f < 20) p.af_size = uint8_t(21 + f % 2);
            else if (f < 34) p.smp = 1, p.af_size = 19;  // 1471 samples
            else if (f < 48) p.af_size = 21;
            else p.smp = 1, p.af_size = 19;
            c.set_source(p);
            c.sample16 = [=](int h, uint32_t n) {
                return f >= 34 && f < 48 && n >= 100 && n < 104 ? E : ramp(f, h, n);
            };
            const std::vector<uint8_t> bytes = dvtest::build_frame({c});
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
            if (f == 9)  // two frames lost
                out.write(std::string(2 * bytes.size(), '\0').data(), std::streamsize(2 * bytes.size()));
        }
    }
    for (const std::string options : {"--lock-sync", "--lock-sync --rate 48000"}) {
        SCOPED_TRACE(options);
        Outcome r = run("extract --force runs.dv " + options + " -o file.wav");
        ASSERT_EQ(r.exit, 1) << r.err;  // the dropout concealed
        EXPECT_NE(r.err.find("file.wav: locked to the picture: 35233 samples resampled to 35235"),
                  std::string::npos) << r.err;
        r = run("extract --force - " + options + " -o pipe.wav < runs.dv");
        ASSERT_EQ(r.exit, 1) << r.err;
        for (const char *part : {"", ".2", ".3", ".4"}) {
            SCOPED_TRACE(part);
            const std::vector<int16_t> file = wav_samples(path(std::string("file") + part + ".wav"));
            EXPECT_FALSE(file.empty());
            EXPECT_EQ(file, wav_samples(path(std::string("pipe") + part + ".wav")));
        }
        // 22 positions of 525/60 at 48 kHz: 35235.2 nominal, 35235 samples.
        EXPECT_EQ(wav_samples(path("file.wav")).size(), 35235u * 2);
    }
}

namespace {

// Frames of one DIF channel per plan: plan(f) gives frame f's.
std::vector<uint8_t> frames_of(uint32_t frames, const std::function<std::vector<dvtest::ChannelPlan>(uint32_t)> &plan) {
    std::vector<uint8_t> out;
    for (uint32_t f = 0; f < frames; ++f) {
        const std::vector<uint8_t> bytes = dvtest::build_frame(plan(f));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Unlocked 525/60 frames of 1601 and 1602 samples in turn.
std::vector<dvtest::ChannelPlan> unlocked_frame(uint32_t f) {
    dvtest::ChannelPlan c = dvtest::consumer();
    dvtest::SourcePack p;
    p.lf = 1;
    p.af_size = uint8_t(21 + f % 2);
    c.set_source(p);
    c.sample16 = [=](int h, uint32_t n) { return ramp(f, h, n); };
    return {c};
}

}  // namespace

TEST(QuickCounts, EveryFramesCountFromItsSourcePacksOrNone) {
    // Streams whose frames lie one after another and share their source
    // packs but for AF_SIZE: every frame's count, as the decode takes it.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> counts;  // empty: no counts
        bool unlocked;
    };
    std::vector<Case> cases;
    {
        std::vector<uint16_t> c;
        for (uint32_t f = 0; f < 12; ++f) c.push_back(uint16_t(1601 + f % 2));
        cases.push_back({"unlocked 525/60", frames_of(12, unlocked_frame), c, true});
    }
    cases.push_back({"locked 625/50, two DIF channels",
                     frames_of(5, [](uint32_t) { return std::vector{dvtest::dv50(0, 1), dvtest::dv50(1, 1)}; }),
                     std::vector<uint16_t>(5, uint16_t(1920)), false});
    // A frame cut short at the end: skipped by the reading that decodes.
    std::vector<uint8_t> cut = frames_of(4, unlocked_frame);
    cut.resize(cut.size() - 80);
    cases.push_back({"the last frame cut short", cut, {1601, 1602, 1601}, true});
    // None where the frames are otherwise.
    std::vector<uint8_t> zeros = frames_of(4, unlocked_frame);
    std::fill(zeros.begin() + 2 * 120000, zeros.begin() + 3 * 120000, uint8_t(0));
    cases.push_back({"a frame of zeros", zeros, {}, false});
    cases.push_back({"another sample rate from frame 3", frames_of(6, [](uint32_t f) {
                         std::vector<dvtest::ChannelPlan> c = unlocked_frame(f);
                         dvtest::SourcePack p;
                         p.lf = 1, p.smp = f >= 3 ? 1 : 0, p.af_size = 20;
                         c[0].set_source(p);
                         return c;
                     }),
                     {}, false});
    cases.push_back({"halves of other counts in frame 2", frames_of(4, [](uint32_t f) {
                         std::vector<dvtest::ChannelPlan> c = unlocked_frame(f);
                         dvtest::SourcePack p;
                         p.lf = 1, p.af_size = f == 2 ? 22 : 21;
                         c[0].source[1] = p.bytes();
                         return c;
                     }),
                     {}, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<ByteSource> bytes = memory_source(c.bytes.data(), c.bytes.size());
        const std::optional<QuickCounts> q = quick_counts(*bytes, 4);
        ASSERT_EQ(q.has_value(), !c.counts.empty());
        if (!q) continue;
        EXPECT_EQ(q->counts, c.counts);
        uint64_t sum = 0;
        for (uint16_t n : c.counts) sum += n;
        EXPECT_EQ(q->delivered, sum);
        EXPECT_EQ(q->unlocked, c.unlocked);
    }
}

TEST_F(ToolRun, LockSyncOfAFileWhoseFramesBelieTheirSourcePacksIsCountedAgain) {
    // A file of one run takes its counts from a quick look at each frame's
    // source packs. In frame 11 an audio block of the second DIF sequence
    // is made a video block: the frame is refused, and its silence takes
    // the cadence's count, not its packs'. The reading that writes finds
    // that out and the file is read again with the counts of a reading that
    // decodes. Either way the files are those of the pipe (each run held to
    // its end).
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        std::vector<uint8_t> bytes = frames_of(40, unlocked_frame);
        if (damaged) bytes[11 * 120000 + 12000 + 6 * 80] = uint8_t((bytes[11 * 120000 + 12000 + 6 * 80] & 0x1F) | 0x80);
        std::ofstream(path("run.dv"), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        Outcome file = run("extract --force run.dv --lock-sync -o file.wav");
        Outcome pipe = run("extract --force - --lock-sync -o pipe.wav < run.dv");
        EXPECT_EQ(file.exit, damaged ? 1 : 0) << file.err;
        EXPECT_EQ(pipe.exit, file.exit) << pipe.err;
        EXPECT_NE(file.err.find("file.wav: locked to the picture: "), std::string::npos) << file.err;
        const std::vector<int16_t> samples = wav_samples(path("file.wav"));
        EXPECT_EQ(samples.size(), 64064u * 2);
        EXPECT_EQ(samples, wav_samples(path("pipe.wav")));
    }
}


TEST_F(ToolRun, RateConverts44100To48000) {
    {
        std::ofstream out(path("cd.dv"), std::ios::binary);
        for (uint32_t f = 0; f < 30; ++f) {
            dvtest::ChannelPlan c = dvtest::consumer();
            dvtest::SourcePack p;
            p.smp = 1;
            p.af_size = 19;  // 1471 samples
            p.lf = 1;
            c.set_source(p);
            c.sample16 = [=](int h, uint32_t n) { return ramp(f, h, n); };
            const std::vector<uint8_t> bytes = dvtest::build_frame({c});
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    const Outcome r = run("extract cd.dv --rate 48000");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("cd.wav: resampled from 44100 Hz to 48000 Hz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wrote cd.wav: 525/60 48000 Hz 16-bit"), std::string::npos) << r.err;  // the file's rate
    const std::string w = slurp(path("cd.wav"));
    uint32_t rate = 0;
    std::memcpy(&rate, w.data() + w.find("fmt ") + 12, 4);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(wav_samples(path("cd.wav")).size(), size_t((30 * 1471 * 48000 + 22050) / 44100) * 2);
    EXPECT_EQ(run("extract cd.dv --rate 44100 -o x.wav").exit, 2);
}

TEST_F(ToolRun, DriftAndLockSyncPerRecording) {
    // Unlocked, 1601 samples a frame; a recording starts at frame 20 (REC
    // START): two runs of 20 frames, each 12 samples short of 32032.
    {
        std::ofstream out(path("two.dv"), std::ios::binary);
        for (uint32_t f = 0; f < 40; ++f) {
            dvtest::ChannelPlan c = dvtest::consumer();
            dvtest::SourcePack p;
            p.af_size = 21;
            p.lf = 1;
            c.set_source(p);
            dvtest::ControlPack k;
            k.rec_st = f == 20 ? 0 : 1;
            c.set_control(k);
            c.sample16 = [=](int h, uint32_t n) { return ramp(f, h, n); };
            const std::vector<uint8_t> bytes = dvtest::build_frame({c});
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    Outcome r = run("info --json two.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out)[0];
    ASSERT_EQ(j["drift"].size(), 2u) << r.out;
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(j["drift"][k]["first_frame"], 20 * k);
        EXPECT_EQ(j["drift"][k]["last_frame"], 20 * k + 19);
        EXPECT_EQ(j["drift"][k]["samples_delivered"], 32020);
        EXPECT_EQ(j["drift"][k]["nominal_samples"], 32032);
    }
    EXPECT_EQ(j["configurations"][0]["drift"]["drift_samples"], -24);
    r = run("info two.dv");
    EXPECT_NE(r.out.find("    frames 20-39: delivered 32020 samples, nominal 32032"), std::string::npos) << r.out;
    r = run("extract two.dv --split-recordings --lock-sync -o 'p_{part}.wav'");
    EXPECT_EQ(r.exit, 0) << r.err;
    for (const char *name : {"p_1.wav", "p_2.wav"}) {
        EXPECT_EQ(wav_samples(path(name)).size(), 32032u * 2) << name;
        EXPECT_NE(r.err.find(std::string(name) + ": locked to the picture: 32020 samples resampled to 32032"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(ToolRun, TheMapNamesSamplesOfTheFileAsWrittenAfterLockSync) {
    // Unlocked, 1601 samples a frame, a dropout at samples 100-103 of each:
    // resampled from 48030 to 48048 samples, each run is where the file
    // has it, not where the frames had it.
    write("drop.dv", 30, [](uint32_t) { return 1601u; }, [](uint32_t) { return uint8_t(1); }, holed);
    const Outcome r = run("extract drop.dv --lock-sync --conceal-map map.csv");
    ASSERT_EQ(r.exit, 1) << r.err;
    std::istringstream map(slurp(path("map.csv")));
    std::string line;
    std::getline(map, line);
    for (uint32_t f = 0; f < 30; ++f) {
        ASSERT_TRUE(std::getline(map, line)) << f;
        uint64_t first = 0, count = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "drop.wav,1,%" SCNu64 ",%" SCNu64 ",", &first, &count), 2) << line;
        EXPECT_NEAR(double(first), (f * 1601 + 100) * 48048.0 / 48030.0, 1.0) << line;
        EXPECT_GE(count, 4u) << line;
        EXPECT_LE(count, 5u) << line;
    }
}

// What concealment did is stated in the file itself: a cue point per
// concealed run at its first sample, labelled in the adtl list, and the
// method and count in the tool's CodingHistory line.
TEST_F(ToolRun, ConcealedRunsAreCuePointsAndCodingHistory) {
    write("drop.dv", 3, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(1); }, holed);
    const Outcome r = run("extract drop.dv --conceal hold");
    EXPECT_EQ(r.exit, 1) << r.err;
    const std::string wav = slurp(path("drop.wav"));
    EXPECT_NE(wav.find("T=dvaudio 1.0.0; concealed by holding"), std::string::npos)
        << wav.substr(wav.find("A=PCM"), 200);
    // The cue chunk: its points' sample offsets (dwSampleOffset, the sixth
    // field of each 24-byte point).
    const size_t cue = wav.find("cue ");
    ASSERT_NE(cue, std::string::npos);
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 | uint32_t(uint8_t(wav[at + 2])) << 16 |
               uint32_t(uint8_t(wav[at + 3])) << 24;
    };
    std::vector<uint32_t> samples;
    for (uint32_t i = 0, n = le32(cue + 8); i < n; ++i) samples.push_back(le32(cue + 12 + 24 * i + 20));
    for (uint32_t f = 0; f < 3; ++f)
        EXPECT_NE(std::find(samples.begin(), samples.end(), f * 1602 + 100), samples.end()) << "frame " << f;
    const size_t adtl = wav.find("adtl");
    ASSERT_NE(adtl, std::string::npos);
    EXPECT_NE(wav.find("dropout", adtl), std::string::npos);
}

// The report gives per configuration run what info gives (the measured rate,
// the drift, the emphasis), per recording and run the drift as info's, and
// every run extract conceals, as its concealment map has it; the CSV has
// each frame's emphasis and the page the runs.
TEST_F(ToolRun, TheReportListsConcealedRunsDriftAndEmphasis) {
    // 1601 and 1602 in turn, unlocked; emphasis from frame 6; samples
    // 100-103 of channel 1 error-coded in every frame.
    write("mix.dv", 10, [](uint32_t f) { return f % 2 ? 1602u : 1601u; }, [](uint32_t f) { return uint8_t(f < 6); },
          holed);
    Outcome r = run("info --json mix.dv");
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json info = nlohmann::json::parse(r.out)[0];
    r = run("report mix.dv");
    ASSERT_EQ(r.exit, 1) << r.err;
    const nlohmann::json rep = nlohmann::json::parse(slurp(path("mix.report.json")));
    const nlohmann::json &run0 = rep["configurations"][0];
    EXPECT_EQ(run0["measured_rate"], info["configurations"][0]["drift"]["measured_rate"]);
    EXPECT_EQ(run0["measured_rate"], 47997.0);
    EXPECT_EQ(run0["emphasis"], nlohmann::json({{"on", true}, {"frames_with_emphasis", 4}, {"time_constant", "50/15 us"}}));
    EXPECT_EQ(run0["emphasis"], info["configurations"][0]["emphasis"]);
    EXPECT_EQ(rep["drift"], info["drift"]);
    EXPECT_EQ(rep["drift"][0]["drift_samples"], -1);
    const uint32_t sequence = dvtest::position(100, 5).sequence;
    nlohmann::json want = nlohmann::json::array();
    uint64_t at = 0;
    for (uint32_t f = 0; f < 10; at += f % 2 ? 1602 : 1601, ++f)
        want.push_back({{"config", 0}, {"channel", 1}, {"channel_name", run0["channel_names"][0]},
                        {"first_sample", at + 100}, {"samples", 4}, {"frame", f}, {"dif_sequence", sequence},
                        {"method", "interpolate"}});
    EXPECT_EQ(rep["concealed_runs"], want);
    EXPECT_EQ(rep["concealed_runs_omitted"], 0);
    // The CSV: each frame's emphasis.
    const std::string csv = slurp(path("mix.report.csv"));
    EXPECT_NE(csv.find(",emphasis,reason\n"), std::string::npos);
    EXPECT_NE(csv.find("\n5,"), std::string::npos);
    const std::string row5 = csv.substr(csv.find("\n5,") + 1, csv.find('\n', csv.find("\n5,") + 1) - csv.find("\n5,"));
    const std::string row6 = csv.substr(csv.find("\n6,") + 1, csv.find('\n', csv.find("\n6,") + 1) - csv.find("\n6,"));
    EXPECT_NE(row5.find(",off,"), std::string::npos) << row5;
    EXPECT_NE(row6.find(",on (50/15 us),"), std::string::npos) << row6;
    // The page.
    const std::string html = slurp(path("mix.report.html"));
    EXPECT_NE(html.find("<h2>Concealed runs</h2>"), std::string::npos);
    EXPECT_NE(html.find("47997.00 Hz"), std::string::npos);
    EXPECT_NE(html.find("on (50/15 us) in 4 of 10 frames"), std::string::npos);
    // extract --report: the runs by the method asked for, as the map has them.
    r = run("extract mix.dv --conceal hold --conceal-map map.csv --report -o x.wav");
    ASSERT_EQ(r.exit, 1) << r.err;
    const nlohmann::json with = nlohmann::json::parse(slurp(path("x.report.json")));
    std::string rows = "file,channel,first_sample,sample_count,frame,dif_sequence,method\n";
    for (const nlohmann::json &c : with["concealed_runs"]) {
        EXPECT_EQ(c["method"], "hold");
        rows += "x.wav," + c["channel"].dump() + "," + c["first_sample"].dump() + "," + c["samples"].dump() + "," +
                c["frame"].dump() + "," + c["dif_sequence"].dump() + ",hold\n";
    }
    EXPECT_EQ(with["concealed_runs"].size(), 10u);
    EXPECT_EQ(slurp(path("map.csv")), rows);
}

// A file with thousands of concealed runs: the report lists the first
// thousand and counts the others, every one of them once.
TEST_F(ToolRun, TheReportCountsEveryConcealedRunPastItsList) {
    // Channel 1: every tenth sample error-coded, 160 runs a frame.
    write("sieve.dv", 30, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(1); },
          [](uint32_t f, int h, uint32_t n) { return h == 0 && n % 10 == 5 && n < 1600 ? E : ramp(f, h, n); });
    const Outcome r = run("report sieve.dv");
    ASSERT_EQ(r.exit, 1) << r.err;
    const nlohmann::json rep = nlohmann::json::parse(slurp(path("sieve.report.json")));
    ASSERT_EQ(rep["concealed_runs"].size(), 1000u);
    EXPECT_EQ(rep["concealed_runs_omitted"], 30 * 160 - 1000);
    const nlohmann::json &last = rep["concealed_runs"][999];  // frame 6, its 40th run
    EXPECT_EQ(last["frame"], 6);
    EXPECT_EQ(last["first_sample"], 6 * 1602 + 39 * 10 + 5);
    EXPECT_EQ(last["samples"], 1);
}

// A badly damaged input has a concealed run in nearly every DIF sequence:
// the map keeps every run, the file a cue point for each of the first
// thousand and then one per stretch of frames in a row with dropouts, so
// that neither the cue chunk nor the memory grows with every run.
TEST_F(ToolRun, ManyConcealedRunsKeepEveryRowButFewCuePoints) {
    // Channel 1 error-coded at every eighth sample: 200 runs a frame.
    write("clog.dv", 9, [](uint32_t) { return 1602u; }, [](uint32_t) { return uint8_t(1); },
          [](uint32_t f, int h, uint32_t n) { return h == 0 && n % 8 == 3 ? E : ramp(f, h, n); });
    const Outcome r = run("extract clog.dv --conceal-map map.csv");
    ASSERT_EQ(r.exit, 1) << r.err;
    const std::string map = slurp(path("map.csv"));
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 1 + 9 * 200);
    const std::string wav = slurp(path("clog.wav"));
    const size_t cue = wav.find("cue ");
    ASSERT_NE(cue, std::string::npos);
    const uint32_t points = dvtest::le32(wav, cue + 8);
    EXPECT_GE(points, 1001u);
    EXPECT_LE(points, 1003u);  // and a recording start, where one is marked
    // Runs 1001-1800 lie in frames 5-8, one sample each.
    EXPECT_NE(wav.find("800 samples in 800 runs from frames 5-8, interpolate"), std::string::npos);
}
