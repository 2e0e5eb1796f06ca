// The tool's stages on their own: cadence, concealment, the channel list,
// output names, the audio block check, the timeline's segmenter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/extract.h"
#include "app/report.h"
#include "core/errors.h"
#include "core/md5.h"
#include "decode/blocks.h"
#include "dv_internal.h"
#include "dvbuilder.h"
#include "temp_folder.h"
#include "sink/naming.h"
#include "timeline/cadence.h"
#include "timeline/conceal.h"
#include "timeline/segmenter.h"

using namespace dvaudio;

// Drives single stages of the tool with small hand-made inputs and compares what they hand on with
// tables of expected results. The streaming stages get a callback or listener that collects their
// output, which is compared after finish(), because some of it depends on input that comes later
// or on knowing that none will. For the timeline tests, a list of steps becomes built DV frames
// and byte gaps, which are decoded and pushed in order through a segmenter. Its listener is either
// a recorder of events or the report writer, so the same feeding code serves both.
TEST(Cadence, MissingFramesTakeTheCountOneCadencePeriodAway) {
    const struct {
        const char *name;
        uint8_t dsf;
        int32_t rate;
        std::vector<int> counts;  // -1: a missing frame
        // In 525/60 at 48 kHz the pattern repeats every five frames. In the first case position 6
        // is missing and takes the 1602 of position 1. In the second nothing comes before
        // positions 0 and 1, so they look ahead and take the 1600 and 1602 of positions 5 and 6.
        std::vector<uint32_t> expected;
    } cases[] = {
        {"525/60 48k in the middle", 0, 48000, {1600, 1602, 1602, 1602, 1602, 1600, -1, 1602, 1602, 1602},
         {1600, 1602, 1602, 1602, 1602, 1600, 1602, 1602, 1602, 1602}},
        {"525/60 48k at the start", 0, 48000, {-1, -1, 1602, 1602, 1602, 1600, 1602},
         {1600, 1602, 1602, 1602, 1602, 1600, 1602}},
        {"625/50", 1, 48000, {1920, -1, -1, 1920}, {1920, 1920, 1920, 1920}},
        {"too short to tell: the nominal count", 0, 48000, {-1, -1}, {1602, 1601}},
        {"525/60 32k", 0, 32000, {-1, 1068, 1067, 1068}, {1068, 1068, 1067, 1068}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> got;
        std::vector<bool> silent;
        Cadence cadence(c.dsf, c.rate, 1, [&](const int16_t *, uint32_t count, bool s) {
            got.push_back(count);
            // The flag tells a filled-in frame from a delivered one. The count alone cannot, since
            // a filled-in frame has an ordinary count.
            silent.push_back(s);
        });
        // Longer than the largest count in the table, 1920, so each audio() call stays within the
        // buffer.
        const std::vector<int16_t> pcm(2000, 7);
        for (int n : c.counts) n < 0 ? cadence.missing() : cadence.audio(pcm.data(), uint32_t(n));
        // Frames missing at the start wait for counts from later frames, and in the two-frame case
        // no count ever comes, so the list is complete only after this call.
        cadence.finish();
        EXPECT_EQ(got, c.expected);
        for (size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(silent[i], c.counts[i] < 0) << i;
    }
    // Five frames of 525/60 last 5 x 1001/30000 s, which at 48000 Hz is exactly 8008 samples. One
    // frame would be 1601.6, so the nominal counts have to vary within the period to keep the sum
    // from drifting.
    EXPECT_EQ(nominal_count(0, 48000, 0) + nominal_count(0, 48000, 1) + nominal_count(0, 48000, 2) +
                  nominal_count(0, 48000, 3) + nominal_count(0, 48000, 4),
              8008u);
}

TEST(Concealer, RunsAreInterpolatedBetweenTheirNeighbours) {
    // The value handed to each Concealer as the mark of a bad sample. It is the lowest 16-bit
    // value, and no case uses it as real sound.
    constexpr int16_t E = -32768;
    const struct {
        const char *name;
        std::vector<int16_t> in;
        // A run is filled by a straight line between the good samples on either side: from 0 to 40
        // over three bad samples is four steps of 10, giving 10, 20, 30. With a neighbour on one
        // side only, that neighbour's value is repeated.
        std::vector<int16_t> out;
        uint64_t runs;
    } cases[] = {
        {"one sample", {10, E, 30}, {10, 20, 30}, 1},
        {"a run", {0, E, E, E, 40}, {0, 10, 20, 30, 40}, 1},
        {"at the start: held from the right", {E, E, 5, 6}, {5, 5, 5, 6}, 1},
        {"at the end: held from the left", {3, 4, E, E}, {3, 4, 4, 4}, 1},
        {"two runs", {0, E, 2, E, 4}, {0, 1, 2, 3, 4}, 2},
        {"clean", {1, 2, 3}, {1, 2, 3}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The result must not depend on how the input is cut up. With a chunk of 1, the
        // three-sample run arrives in three separate pushes and its right neighbour in a fourth,
        // so the left neighbour and the run's length have to survive between calls.
        for (size_t chunk : {size_t(1), size_t(2), c.in.size()}) {
            std::vector<int16_t> got;
            Concealer k(1, E, 48000, true, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + n); });
            for (size_t i = 0; i < c.in.size(); i += chunk) k.push(c.in.data() + i, std::min(chunk, c.in.size() - i));
            // A run at the end has no right neighbour to close it, so its samples can be settled
            // only once the input is known to be over.
            k.finish();
            EXPECT_EQ(got, c.out) << "chunk " << chunk;
            EXPECT_EQ(k.runs()[0], c.runs);
        }
    }
    // Channels are concealed independently; inactive, nothing changes.
    std::vector<int16_t> got;
    // Lengths count samples per channel, not single values: the callback copies 2 * n values, and
    // the push below passes 3 for an array of six.
    Concealer two(2, E, 48000, true, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + 2 * n); });
    const std::vector<int16_t> in{0, 100, E, E, 2, 102};
    two.push(in.data(), 3);
    two.finish();
    // Channel 0 is 0, E, 2 and becomes 0, 1, 2; channel 1 is 100, E, 102 and becomes 100, 101,
    // 102. Interpolating across the interleaved array instead would mix the two channels.
    EXPECT_EQ(got, (std::vector<int16_t>{0, 100, 1, 101, 2, 102}));
    EXPECT_EQ(two.concealed(), (std::vector<uint64_t>{1, 1}));
    got.clear();
    // With the fourth argument false the error values come out as they went in.
    Concealer off(2, E, 48000, false, [&](const int16_t *p, size_t n) { got.insert(got.end(), p, p + 2 * n); });
    off.push(in.data(), 3);
    off.finish();
    EXPECT_EQ(got, in);
}

TEST(ChannelList, ParsedInTheOrderGiven) {
    const struct {
        const char *text;
        // The table fixes the grammar: numbers from 1 to 16 and rising ranges, joined by commas. A
        // channel may appear once, whether alone or inside a range, so "1-2,2" is refused as "1,1"
        // is. An empty list can stand for a refusal because an accepted text names at least one
        // channel.
        std::vector<unsigned> channels;  // empty: refused
    } cases[] = {
        {"1", {1}},          {"2,1", {2, 1}},     {"3-4", {3, 4}},   {"4,1-2", {4, 1, 2}},
        {"16", {16}},        {"", {}},            {"0", {}},         {"17", {}},
        {"2-1", {}},         {"1,1", {}},         {"1-2,2", {}},     {"x", {}},
        {"1,", {}},          {"1x", {}},          {"1-2x", {}},      {"-1", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The refusal is std::invalid_argument, not the InputError that plan_outputs throws, so a
        // caller has to handle the two separately.
        if (c.channels.empty()) EXPECT_THROW(parse_channels(c.text), std::invalid_argument);
        else EXPECT_EQ(parse_channels(c.text), c.channels);
    }
}

TEST(OutputNames, PlannedFromTheCommandLine) {
    namespace fs = std::filesystem;
    const dvtest::TempFolder folder;
    const fs::path &dir = folder.path();
    // One folder exists and "made" does not, to cover both ways an output is taken as a folder:
    // "exists" without a slash because it is one on disk, "made/" because of its trailing slash.
    // "noext" is neither, so it is a file name that gains ".wav".
    fs::create_directories(dir / "exists");
    const std::string d = dir.string();
    const struct {
        std::vector<std::string> inputs;
        std::string output;
        bool flac;
        // Refusals come from an extension that does not suit the format, from several inputs sent
        // to one file or to standard output, and from two inputs that would write the same file.
        // For the last, "t.dv" and "./t.dv" count as one because both lead to t.wav, and x/t.dv
        // and y/t.dv collide once they share a folder.
        std::vector<std::string> names;  // empty: refused
    } cases[] = {
        {{"a/t.dv"}, "", false, {"a/t.wav"}},
        {{"a/t.dv"}, "", true, {"a/t.flac"}},
        {{"t.dv"}, "x.WAV", false, {"x.WAV"}},
        {{"t.dv"}, "x.flac", true, {"x.flac"}},
        {{"t.dv"}, "x.wav", true, {}},
        {{"t.dv"}, "x.mp3", false, {}},
        {{"t.dv"}, "noext", false, {"noext.wav"}},
        {{"t.dv", "u.dv"}, d + "/exists", false, {d + "/exists/t.wav", d + "/exists/u.wav"}},
        {{"t.dv", "u.dv"}, d + "/made/", false, {d + "/made/t.wav", d + "/made/u.wav"}},
        {{"t.dv", "u.dv"}, "single.wav", false, {}},
        {{"x/t.dv", "y/t.dv"}, d + "/exists/", false, {}},
        {{"t.dv", "./t.dv"}, "", false, {}},
        {{"-"}, "-", false, {"-"}},
        {{"-"}, "", false, {"stdin.wav"}},
        {{"-"}, d + "/exists/", false, {d + "/exists/stdin.wav"}},
        {{"t.dv", "u.dv"}, "-", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output + " " + c.inputs[0]);
        if (c.names.empty()) {
            EXPECT_THROW(plan_outputs(c.inputs, c.output, c.flac), InputError);
            continue;
        }
        const auto plan = plan_outputs(c.inputs, c.output, c.flac);
        ASSERT_EQ(plan.size(), c.names.size());
        for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].name(), c.names[i]);
    }
    // Planning makes no folder: the first output written into it does.
    EXPECT_FALSE(fs::exists(dir / "made"));
    // The suffix goes before the extension, and the extension keeps the letter case the user
    // typed.
    EXPECT_EQ(plan_outputs({"t.dv"}, "x.Wav", false)[0].name(".2"), "x.2.Wav");
    EXPECT_EQ(join_path("od//", "x.wav"), "od/x.wav");
}

TEST(AudioBlocks, OutOfPlaceOrMisnamedBlocksAreFound) {
    using namespace dvtest;
    // The damage found in the block report of the library's probe.
    auto check = [](const std::vector<uint8_t> &frame, BlockDamage &damage) {
        dv_audioinfo info{};
        info.size = sizeof info;
        dv_blockreport blocks;
        dv_probeframe(frame.data(), uint32_t(frame.size()), &info, DV_POLICY_STRUCTURAL, nullptr, &blocks);
        check_audio_blocks(blocks, 0, damage);
    };
    const auto clean = build_frame({consumer()});
    BlockDamage damage;
    check(clean, damage);
    EXPECT_FALSE(damage.any());
    const struct {
        const char *name;
        uint32_t at;   // byte to change
        uint8_t xorv;  // with this
        // A slot is the DIF sequence times 9 plus the audio block's place in it. A block with a
        // changed number marks two slots: the one it left and the one it claims. Changing sequence
        // 7 by 0x30 makes it 4, so block 3 marks 7 * 9 + 3 = 66 and 4 * 9 + 3 = 39. A video block
        // posing as audio puts all nine slots of its sequence in doubt.
        std::vector<uint32_t> slots;
    } cases[] = {
        {"block number", audio_block(2, 1) + 2, 1 ^ 5, {2 * 9 + 1, 2 * 9 + 5}},
        {"DIF sequence number", audio_block(7, 3) + 1, 0x30, {4 * 9 + 3, 7 * 9 + 3}},
        {"a video block that says audio", 7 * 80 + 0, 0x90 ^ 0x70, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"DIF channel number", audio_block(1, 0) + 1, 0x04, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = clean;
        frame[c.at] ^= c.xorv;
        // The same damage object serves all the cases, while each expects just its own slots, so
        // check_audio_blocks has to replace the earlier result and not add to it.
        check(frame, damage);
        std::vector<uint32_t> got;
        // 108 is 12 sequences of 9 audio blocks, the larger 625/50 layout; a 525/60 frame has 10
        // sequences and uses the first 90.
        for (uint32_t s = 0; s < 108; ++s)
            if (damage.slots[0].test(s)) got.push_back(s);
        EXPECT_EQ(got, c.slots);
    }
    // Every sample of a slot maps back to it.
    for (uint8_t dsf : {0, 1})
        for (uint32_t n = 0; n < (dsf ? 1944u : 1620u); ++n) {
            const dvtest::Position p = dvtest::position(n, dsf ? 6 : 5);
            // The second channel's samples lie in the second half of the sequences, hence the 5 or
            // 6 added to the sequence. A block holds 36 16-bit samples, so the loop limits are a
            // channel's full capacity: 5 * 9 * 36 = 1620 and 6 * 9 * 36 = 1944.
            ASSERT_EQ(sample_slot(dsf, 1, n), ((dsf ? 6 : 5) + p.sequence) * 9 + p.block);
        }
}

TEST(Md5, DigestsAsMd5sumPrintsThem) {
    // RFC 1321's test suite, whole and fed in pieces.
    EXPECT_EQ(md5_hex(md5("", 0)), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string abc = "abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(md5_hex(md5(abc.data(), abc.size())), "c3fcd3d76192e4007dfb496cca67e13b");
    Md5 m;
    for (char c : abc) m.update(&c, 1);
    EXPECT_EQ(md5_hex(m.finish()), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5_hex(m.finish()), "d41d8cd98f00b204e9800998ecf8427e");  // starts again
    // On a thread of its own, fed in pieces that straddle its blocks, and
    // with nothing at all.
    std::vector<uint8_t> big(3 * (size_t(1) << 20) + 12345);
    // Varied bytes, so that a piece hashed twice, left out or taken out of order would change the
    // digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 2654435761u >> 13);
    BackgroundMd5 b;
    // 70001 does not divide 1 MiB: the fifteenth piece runs from byte 980014 to 1050015 and so
    // crosses the first MiB. The last piece is shorter, which is why the length is capped.
    for (size_t at = 0; at < big.size(); at += 70001) b.update(big.data() + at, std::min<size_t>(70001, big.size() - at));
    EXPECT_EQ(b.finish(), md5(big.data(), big.size()));
    EXPECT_EQ(md5_hex(BackgroundMd5().finish()), "d41d8cd98f00b204e9800998ecf8427e");
    { BackgroundMd5 unfinished; unfinished.update(big.data(), big.size()); }  // stops without a digest
}

// ---------------------------------------------------------------- timeline

namespace {

// A stream of built frames, decoded as the pipeline decodes them, fed to a
// segmenter with the spans a source would report.
struct Step {
    // Every kind but bytes builds one frame; bytes stands for a gap in the input and takes no
    // frame index.
    enum What { audio48, audio32, pal_no_audio, no_audio, rec_start, bytes } what;
    uint64_t skipped = 0;  // for bytes: a span of this many bytes before the next frame
};

// Records what the segmenter reports, for checking after the run. Frames and samples are kept as
// copies with their pointers cleared, so a test can look at positions, runs and counts but not at
// the sound itself.
struct Events : TimelineListener {
    std::vector<SegmentStart> segments;
    std::vector<Placed> placed;  // pointers cleared: only valid in the call
    std::vector<Samples> given;
    std::vector<SkippedSpan> spans;
    size_t ends = 0;
    void skipped(const SkippedSpan &s) override { spans.push_back(s); }
    void frame(const Placed &p) override {
        Placed q = p;
        q.frame = nullptr;
        q.decoded = nullptr;
        placed.push_back(q);
    }
    void segment_begins(const SegmentStart &s) override {
        // Checked before the new segment is stored: with n segments recorded so far, n must have
        // ended.
        EXPECT_EQ(ends, segments.size()) << "a segment begins after the one before ended";
        segments.push_back(s);
    }
    void samples(const Samples &s) override {
        Samples t = s;
        t.pcm = nullptr;
        t.meta = nullptr;
        given.push_back(t);
    }
    void segment_ends() override { ++ends; }
};

std::vector<uint8_t> step_frame(Step::What what, uint32_t k) {
    using namespace dvtest;
    ChannelPlan c = consumer(what == Step::pal_no_audio ? 1 : 0);
    SourcePack p;
    // The field counts up from the format's minimum of 1580 samples, so 20 means 1600 and 22 means
    // 1602. One short frame in five gives the real cadence: 1600 + 4 * 1602 = 8008.
    p.af_size = k % 5 == 0 ? 20 : 22;
    if (what == Step::audio32) p.smp = 2, p.af_size = k % 15 == 0 ? 20 : 22;  // 32 kHz: 1067/1068
    // This flag is what sets the frames without audio apart; they still get a source pack like the
    // others.
    if (what == Step::no_audio || what == Step::pal_no_audio) c.tf1 = 1;
    c.set_source(p);
    if (what == Step::rec_start) {
        ControlPack cp;
        // Zero is the value that marks a recording start.
        cp.rec_st = 0;
        c.set_control(cp);
    }
    return build_frame({c});
}

// Decodes the steps' frames as the pipeline does and feeds them, with the
// spans a source would report, to the segmenter.
void feed(const std::vector<Step> &steps, Segmenter &segmenter, const DecodeOptions &decoding = {}) {
    uint64_t offset = 0, index = 0;
    for (const Step &s : steps) {
        if (s.what == Step::bytes) {
            // The span starts where the previous frame ended, and the index tells how many frames
            // came before it. Only the offset moves on, so the next frame's offset shows the gap
            // while its index does not.
            segmenter.skipped({offset, s.skipped, "no DV data", index});
            offset += s.skipped;
            continue;
        }
        // The frame's bytes, like f and d below, last for one turn of the loop. Whatever the
        // segmenter holds back for later has to be its own by the time frame() returns.
        const std::vector<uint8_t> bytes = step_frame(s.what, uint32_t(index++));
        Frame f;
        f.data = bytes.data();
        f.length = uint32_t(bytes.size());
        f.offset = offset;
        DecodedFrame d;
        decode_frame(f, decoding, d);
        segmenter.frame(f, d);
        offset += bytes.size();
    }
    // Ends the last segment. It is also the first moment at which a stream such as {none, none} is
    // known to have no audio at all.
    segmenter.finish();
}

struct Fed {
    // On the heap because the segmenter keeps a raw pointer to it: the address stays the same when
    // a Fed is moved. Declared before the segmenter, it is also destroyed after it.
    std::unique_ptr<Events> events = std::make_unique<Events>();
    std::unique_ptr<Segmenter> segmenter;
};

Fed run_timeline(const std::vector<Step> &steps, const SegmenterOptions &options) {
    Fed t;
    t.segmenter = std::make_unique<Segmenter>(options, std::vector<TimelineListener *>{t.events.get()});
    feed(steps, *t.segmenter);
    return t;
}

}  // namespace

TEST(Segmenter, PlacesEveryFrameOnceInItsSegment) {
    using S = Step;
    const S a{S::audio48}, b{S::audio32}, pal{S::pal_no_audio}, none{S::no_audio}, rec{S::rec_start};
    const struct {
        const char *name;
        std::vector<Step> steps;
        bool split_recordings;
        // In {a, a, pal, b} the second segment starts at 2, not 3: the 625/50 frame cannot join
        // the 525/60 audio before it, so it opens the next segment as silence.
        std::vector<uint64_t> segment_firsts;  // first position of each segment
        // Runs follow the audio configuration, not the segments. Splitting at REC START gives two
        // segments that both stay in run 0.
        std::vector<int> runs;                 // run of each position (-1: none)
        std::vector<bool> silence;             // per position
        // Lost frames are counted from the gap's size against a 525/60 frame of 120000 bytes:
        // 240000 gives 2, and 130000, about 1.08 frames, gives 1. A gap before the first frame
        // gives none.
        uint64_t lost;
    } cases[] = {
        {"frames without audio before the first configuration join it", {none, none, a, a, a}, false,
         {0}, {0, 0, 0, 0, 0}, {true, true, false, false, false}, 0},
        {"a configuration change begins a run", {a, a, b, b}, false, {0, 2}, {0, 0, 1, 1},
         {false, false, false, false}, 0},
        {"a frame of another system waits for the next segment", {a, a, pal, b}, false, {0, 2}, {0, 0, 1, 1},
         {false, false, true, false}, 0},
        {"REC START begins a recording, a segment only when recordings are split", {a, a, rec, a}, false, {0},
         {0, 0, 0, 0}, {false, false, false, false}, 0},
        {"the same, split", {a, a, rec, a}, true, {0, 2}, {0, 0, 0, 0}, {false, false, false, false}, 0},
        {"bytes between frames: two whole frames lost", {a, a, S{S::bytes, 240000}, a, a}, false, {0},
         {0, 0, 0, 0, 0, 0}, {false, false, true, true, false, false}, 2},
        {"a span not a whole number of frames: rounded", {a, a, S{S::bytes, 130000}, a}, false, {0},
         {0, 0, 0, 0}, {false, false, true, false}, 1},
        {"bytes before the first frame are not filled", {S{S::bytes, 240000}, a, a}, false, {0}, {0, 0},
         {false, false}, 0},
        {"no audio at all: no segment, no samples", {none, none}, false, {}, {-1, -1}, {false, false}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SegmenterOptions o;
        o.split_recordings = c.split_recordings;
        const Fed t = run_timeline(c.steps, o);
        const Events &e = *t.events;
        std::vector<uint64_t> firsts;
        for (const SegmentStart &s : e.segments) firsts.push_back(s.first);
        EXPECT_EQ(firsts, c.segment_firsts);
        EXPECT_EQ(e.ends, e.segments.size());
        // Every position arrives once, and gets its samples once, in order.
        ASSERT_EQ(e.placed.size(), c.runs.size());
        ASSERT_EQ(e.given.size(), c.runs.size());
        std::vector<int> runs;
        std::vector<bool> silence;
        uint64_t lost = 0;
        for (size_t i = 0; i < e.given.size(); ++i) {
            EXPECT_EQ(e.placed[i].position, i);
            EXPECT_EQ(e.given[i].position, i);
            runs.push_back(e.given[i].run);
            silence.push_back(e.given[i].silence);
            lost += e.placed[i].kind == FrameKind::lost;
            // A position in a run carries a frame's worth of samples, over 1000 even at 32 kHz; a
            // position outside any run must not.
            EXPECT_EQ(e.given[i].count > 1000, e.given[i].run >= 0) << i;
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(silence, c.silence);
        EXPECT_EQ(lost, c.lost);
    }
}

TEST(Segmenter, RecordingsAndDurationAreTheTimelines) {
    using S = Step;
    const S a{S::audio48}, rec{S::rec_start};
    // Positions: 0 to 2 are plain frames, 3 starts a recording, 4 is plain, 5 is the lost frame
    // that 120000 bytes stand for, and 6 is the last frame.
    const Fed t = run_timeline({a, a, a, rec, a, S{S::bytes, 120000}, a}, SegmenterOptions{});
    const Segmenter &segmenter = *t.segmenter;
    ASSERT_EQ(segmenter.recordings().size(), 2u);
    EXPECT_EQ(segmenter.recordings()[0].reason, SplitReason::first);
    EXPECT_EQ(segmenter.recordings()[1].reason, SplitReason::rec_start);
    EXPECT_EQ(segmenter.recordings()[1].first_frame, 3u);
    EXPECT_EQ(segmenter.recordings()[1].last_frame, 6u);  // the lost frame 5 included
    EXPECT_EQ(segmenter.positions(), 7u);
    uint64_t samples = 0;
    for (const Samples &s : t.events->given) samples += s.count;
    // Duration comes from the samples given out, silence for the lost frame included, and not from
    // the number of frames times a nominal length.
    EXPECT_DOUBLE_EQ(segmenter.duration(), double(samples) / 48000);
    ASSERT_EQ(segmenter.spans().size(), 1u);
    EXPECT_TRUE(segmenter.spans()[0].between);
    EXPECT_TRUE(segmenter.spans()[0].whole);
    EXPECT_EQ(segmenter.spans()[0].frames_lost, 1u);
    // Counted in timeline positions: feed had passed five frames before the gap, but the lost
    // frame takes position 5, so the frame after it is 6.
    EXPECT_EQ(segmenter.spans()[0].before, 6u);
}

// The report writer on the timeline: a CSV row per position (lost frames
// included), the files only when committed.
TEST(ReportWriter, WritesAPositionPerRowAndItsFilesOnCommit) {
    using S = Step;
    const S a{S::audio48};
    const dvtest::TempFolder folder;
    OutputSet outputs(false);
    // 600000 is the size of the input fed below: three frames of 120000 bytes and a gap of 240000.
    ReportWriter writer("t.dv", (folder / "t").string(), InputDescription{"raw DIF stream", {}}, 600000, outputs, {});
    Segmenter segmenter(SegmenterOptions{}, {&writer});
    feed({a, a, S{S::bytes, 240000}, a}, segmenter, DecodeOptions{true, true, false});
    // Comes after feed() has finished the segmenter, so the writer has had every event. The files
    // still wait for commit(), as the next check shows.
    writer.finish();
    EXPECT_FALSE(std::filesystem::exists(folder / "t.report.json"));
    outputs.commit();
    const Report &r = writer.report();
    EXPECT_EQ(r.totals.frames, 5u);
    EXPECT_EQ(r.totals.lost.frames, 2u);
    EXPECT_EQ(*r.totals.lost.first, 2u);
    EXPECT_EQ(r.status, "damaged");
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].frames_lost, 2u);
    std::ifstream csv(folder / "t.report.csv");
    std::vector<std::string> rows;
    for (std::string line; std::getline(csv, line);) rows.push_back(line);
    // A header and five positions, so rows[3] is position 2, the first lost frame. Two frames of
    // 120000 bytes precede it, which puts it at offset 240000.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_NE(rows[3].find(",lost,"), std::string::npos) << rows[3];
    EXPECT_NE(rows[3].find(",240000,"), std::string::npos) << rows[3];  // where its bytes would have been
    EXPECT_TRUE(std::filesystem::exists(folder / "t.report.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "t.report.html"));
}

TEST(SkippedLines, RunsOfOneReasonAreOneLineUnlessEachIsAsked) {
    auto span = [](uint64_t offset, uint64_t bytes, const char *why, uint64_t lost = 0) {
        SkippedSpan s;
        s.offset = offset, s.bytes = bytes, s.why = why, s.frames_lost = lost;
        return s;
    };
    const std::vector<SkippedSpan> spans = {
        span(36, 4, "no DV data"), span(144040, 7680, "no DV data"), span(295720, 7680, "no DV data"),
        span(500, 0, "AVI: empty chunk 00dc: a frame the recording dropped"),
        span(900, 0, "AVI: empty chunk 00dc: a frame the recording dropped"), span(1000, 10, "partial frame"),
        span(2000, 120000, "no DV data", 1), span(130000, 4, "no DV data")};
    const std::vector<std::string> lines = skipped_lines(spans, false);
    // Eight spans become five lines: three, two, one, one and one. Only neighbours with the same
    // reason are joined.
    ASSERT_EQ(lines.size(), 5u);
    // The total is 4 + 7680 + 7680 = 15364, and the end is that of the last span, 295720 + 7680 =
    // 303400.
    EXPECT_EQ(lines[0], "skipped 15364 bytes in 3 spans from offset 36 to 303400: no DV data");
    // Spans of no bytes are counted as times, and both offsets are where a span starts.
    EXPECT_EQ(lines[1], "2 times from offset 500 to 900: AVI: empty chunk 00dc: a frame the recording dropped");
    EXPECT_EQ(lines[2], "skipped 10 bytes at offset 1000: partial frame");
    // A span that stood for lost frames keeps its own line.
    EXPECT_EQ(lines[3].rfind("skipped 120000 bytes at offset 2000: no DV data; frame", 0), 0u) << lines[3];
    // It has the same reason as the first three spans but does not join them, because other lines
    // stand between.
    EXPECT_EQ(lines[4], "skipped 4 bytes at offset 130000: no DV data");
    EXPECT_EQ(skipped_lines(spans, true).size(), spans.size());
}
