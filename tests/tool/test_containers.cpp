// The container readers: files that Debian's ffmpeg and dvgrab write from
// the project's DV fixtures (made at test time), and small files built here
// for what those tools do not write (LIST rec, AVIX, odd chunks, edit lists,
// co64, external references, lacing, damage).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "source/container.h"
#include "source/container_io.h"
#include "source/open.h"
#include "source/raw_dif.h"
#include "tool_helpers.h"

using namespace dvaudio;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// A byte source over memory that counts its reads; not seekable on demand.
class VectorSource final : public ByteSource {
public:
    explicit VectorSource(Bytes data, bool seekable = true) : data_(std::move(data)), seekable_(seekable) {}
    const std::string &name() const override { return name_; }
    std::optional<uint64_t> size() const override {
        return seekable_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
    }
    bool seekable() const override { return seekable_; }
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        if (!seekable_ && offset < next_) throw InputError("read backwards on a pipe");
        ++reads;
        if (offset >= data_.size()) return 0;
        const size_t got = std::min<size_t>(n, data_.size() - size_t(offset));
        bytes_read += got;
        std::memcpy(dst, data_.data() + offset, got);
        next_ = offset + got;
        return got;
    }
    size_t reads = 0;
    uint64_t bytes_read = 0;
    size_t file_size() const { return data_.size(); }

private:
    Bytes data_;
    bool seekable_;
    std::string name_ = "test input";
    uint64_t next_ = 0;
};

Bytes slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes fixture(const std::string &name) { return slurp(fs::path(DV_TESTDATA) / name); }

std::vector<Bytes> split(const Bytes &dv, size_t frame) {
    std::vector<Bytes> frames;
    for (size_t at = 0; at + frame <= dv.size(); at += frame) frames.emplace_back(dv.begin() + long(at), dv.begin() + long(at + frame));
    return frames;
}

struct Got {
    Bytes bytes;
    Frame::Kind kind;
    double time;
};

// Every frame of a source, batch by batch, and what it skipped.
std::vector<Got> read_all(FrameSource &src, std::vector<Skipped> *skipped = nullptr, size_t batch_frames = 8) {
    std::vector<Got> got;
    Batch batch;
    uint64_t expect_first = 0;
    while (src.next_batch(batch, batch_frames)) {
        EXPECT_EQ(batch.first_index, expect_first);
        EXPECT_LE(batch.frames.size(), batch_frames);
        expect_first += batch.frames.size();
        for (const Frame &f : batch.frames) got.push_back({Bytes(f.data, f.data + f.length), f.kind, f.time});
        if (skipped) skipped->insert(skipped->end(), batch.skipped.begin(), batch.skipped.end());
    }
    EXPECT_TRUE(batch.frames.empty());
    return got;
}

ContainerIndex index_of(ByteSource &in) {
    uint8_t head[kContainerHeadBytes] = {};
    const size_t n = in.read_at(0, head, sizeof head);
    return read_container(detect_container(head, n), in);
}

std::vector<int16_t> pcm_of(ByteSource &in, const PcmTrack &track) {
    PcmReader reader(in, track);
    std::vector<int16_t> all, part(size_t(1000) * track.channels);
    for (size_t n; (n = reader.read(part.data(), 1000)) > 0;)
        all.insert(all.end(), part.begin(), part.begin() + long(n * track.channels));
    return all;
}

std::vector<int16_t> as_samples(const Bytes &b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

using dvtest::have;

void run(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string ffmpeg() { return "ffmpeg -hide_banner -nostdin -v error -y "; }

// A scratch directory for one test.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("dvaudio_containers_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// ---- files written by ffmpeg -----------------------------------------------

struct Mux {
    const char *name;
    const char *source;  // DV fixture
    uint32_t frame;      // its frame size
    const char *args;    // ffmpeg options between input and output
    const char *ext;
    const char *format;  // the index's description
    bool pcm;            // a PCM track to compare
};

std::string mux_name(const ::testing::TestParamInfo<Mux> &info) { return info.param.name; }
void PrintTo(const Mux &m, std::ostream *os) { *os << m.name; }

const Mux kMuxes[] = {
    {"avi_pal48", "pal_48k", 144000, "-c:v copy -c:a pcm_s16le", "avi", "AVI (type 2)", true},
    {"avi_ntsc48", "ntsc_48k", 120000, "-c:v copy -c:a pcm_s16le", "avi", "AVI (type 2)", true},
    {"avi_pal44", "pal_44k", 144000, "-c:v copy -c:a pcm_s16le", "avi", "AVI (type 2)", true},
    {"avi_pal32", "pal_32k", 144000, "-c:v copy -c:a pcm_s16le", "avi", "AVI (type 2)", true},
    {"avi_dv50", "dv50_ntsc", 240000, "-c:v copy -c:a pcm_s16le", "avi", "AVI (type 2)", true},
    {"avi_s24", "pal_48k", 144000, "-c:v copy -c:a pcm_s24le", "avi", "AVI (type 2)", true},
    {"avi_u8", "pal_48k", 144000, "-c:v copy -c:a pcm_u8", "avi", "AVI (type 2)", true},
    {"avi_f32", "pal_48k", 144000, "-c:v copy -c:a pcm_f32le", "avi", "AVI (type 2)", true},
    {"mov_sowt", "pal_48k", 144000, "-c copy -f mov", "mov", "QuickTime", true},
    {"mov_twos", "ntsc_48k", 120000, "-c:v copy -c:a pcm_s16be -f mov", "mov", "QuickTime", true},
    {"mov_dv50", "dv50_ntsc", 240000, "-c copy -f mov", "mov", "QuickTime", true},
    {"mov_in24le", "pal_48k", 144000, "-c:v copy -c:a pcm_s24le -f mov", "mov", "QuickTime", true},
    {"mov_in32be", "pal_48k", 144000, "-c:v copy -c:a pcm_s32be -f mov", "mov", "QuickTime", true},
    {"mov_fl32", "pal_48k", 144000, "-c:v copy -c:a pcm_f32le -f mov", "mov", "QuickTime", true},
    {"mov_raw", "pal_48k", 144000, "-c:v copy -c:a pcm_u8 -f mov", "mov", "QuickTime", true},
    {"mov_s8", "pal_48k", 144000, "-c:v copy -c:a pcm_s8 -f mov", "mov", "QuickTime", true},
    {"mov_faststart", "ntsc_48k", 120000, "-c copy -movflags +faststart -f mov", "mov", "QuickTime", true},
    {"mkv_pal", "pal_48k", 144000, "-c copy -f matroska", "mkv", "Matroska", true},
    {"mkv_ntsc", "ntsc_48k", 120000, "-c copy -f matroska", "mkv", "Matroska", true},
    {"mkv_s24", "pal_48k", 144000, "-c:v copy -c:a pcm_s24le -f matroska", "mkv", "Matroska", true},
    {"mkv_f32", "pal_48k", 144000, "-c:v copy -c:a pcm_f32le -f matroska", "mkv", "Matroska", true},
    {"mkv_u8", "pal_48k", 144000, "-c:v copy -c:a pcm_u8 -f matroska", "mkv", "Matroska", true},
    {"mkv_be", "pal_48k", 144000, "-c:v copy -c:a pcm_s16be -f matroska", "mkv", "Matroska", true},
    {"mxf_pal", "pal_48k", 144000, "-c copy -f mxf", "mxf", "MXF", true},
    {"mxf_ntsc", "ntsc_48k", 120000, "-c copy -f mxf", "mxf", "MXF", true},
    {"mxf_dv50", "dv50_ntsc", 240000, "-c copy -f mxf", "mxf", "MXF", true},
    {"mxf_s24", "pal_48k", 144000, "-c:v copy -c:a pcm_s24le -f mxf", "mxf", "MXF", true},
    {"mxf_opatom", "pal_48k", 144000, "-map 0:v -c copy -f mxf_opatom", "mxf", "MXF", false},
};

class Muxed : public Scratch, public ::testing::WithParamInterface<Mux> {
protected:
    void SetUp() override {
        if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the muxed fixtures cannot be made";
        Scratch::SetUp();
    }
    // The mux of the fixture, or of `copies` copies of it one after another.
    std::string make(const Mux &m, int copies = 1) {
        std::string in = std::string(DV_TESTDATA) + "/" + m.source + ".dv";
        if (copies > 1) {
            const Bytes one = fixture(std::string(m.source) + ".dv");
            std::ofstream f(path("long.dv"), std::ios::binary);
            for (int i = 0; i < copies; ++i) f.write(reinterpret_cast<const char *>(one.data()), long(one.size()));
            in = path("long.dv");
        }
        const std::string out = path(std::string(m.name) + "." + m.ext);
        run(ffmpeg() + "-i " + in + " " + m.args + " " + out);
        return out;
    }
    // The audio that ffmpeg decodes from a file, as 16-bit samples.
    std::vector<int16_t> decoded(const std::string &file) {
        const std::string pcm = file + ".pcm";
        run(ffmpeg() + "-i " + file + " -map 0:a:0 -f s16le -c:a pcm_s16le " + pcm);
        return as_samples(slurp(pcm));
    }
};

// Frames byte for byte the source's, in order, at their times; the PCM
// track exactly the samples ffmpeg reads from the file; nothing reported.
TEST_P(Muxed, FramesAndAudioAreTheSources) {
    const Mux &m = GetParam();
    const std::string file = make(m);
    const auto want = split(fixture(std::string(m.source) + ".dv"), m.frame);
    VectorSource in(slurp(file));
    const ContainerIndex index = index_of(in);
    EXPECT_EQ(index.description.format, m.format);
    EXPECT_TRUE(index.problems.empty()) << index.problems[0].message;
    // The tracks as `info` shows them: the DV track, and the PCM track with its layout.
    size_t dv_tracks = 0, pcm_tracks = 0;
    for (const TrackDescription &t : index.description.tracks) {
        if (t.kind == "DV video") {
            ++dv_tracks;
            EXPECT_EQ(t.details, m.frame % 144000 == 0 ? "25 frames/s" : "29.97 frames/s");
        }
        if (t.kind == "PCM audio") {
            ++pcm_tracks;
            EXPECT_EQ(t.details.rfind(std::to_string(index.pcm.at(0).rate) + " Hz, 2 channels, ", 0), 0u) << t.details;
        }
    }
    EXPECT_EQ(dv_tracks, 1u);
    EXPECT_EQ(pcm_tracks, m.pcm ? 1u : 0u);
    const std::vector<PcmTrack> pcm = index.pcm;
    auto src = indexed_frame_source(in, index);
    std::vector<Skipped> skipped;
    const auto got = read_all(*src, &skipped, 3);
    EXPECT_TRUE(skipped.empty());
    ASSERT_EQ(got.size(), want.size());
    const double fps = m.frame % 144000 == 0 ? 25.0 : 30000.0 / 1001.0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, Frame::Kind::whole) << i;
        EXPECT_TRUE(got[i].bytes == want[i]) << "frame " << i << " differs";
        EXPECT_NEAR(got[i].time, double(i) / fps, 0.001) << i;
    }
    if (m.pcm) {
        ASSERT_EQ(pcm.size(), 1u);
        const auto samples = pcm_of(in, pcm[0]);
        const auto expected = decoded(file);
        EXPECT_GT(expected.size(), 0u);
        EXPECT_TRUE(samples == expected) << samples.size() << " samples read, ffmpeg " << expected.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Muxed, ::testing::ValuesIn(kMuxes), mux_name);

// A file cut short inside its last frame: every whole frame kept, the last
// one handed on as damaged with the bytes there are, the cut reported.
TEST_P(Muxed, CutInsideTheLastFrame) {
    const Mux &m = GetParam();
    // A movie whose index (the movie atom) follows the media has none when cut.
    const bool lost_index = std::string(m.ext) == "mov" && std::string(m.args).find("faststart") == std::string::npos;
    const std::string file = make(m);
    const auto want = split(fixture(std::string(m.source) + ".dv"), m.frame);
    Bytes bytes = slurp(file);
    // The last frame's place: its last 4 KiB of bytes in the file.
    const Bytes &last = want.back();
    const auto at = std::find_end(bytes.begin(), bytes.end(), last.end() - 4096, last.end());
    ASSERT_NE(at, bytes.end());
    const size_t cut = size_t(at - bytes.begin());  // keeps all but the last 4096 bytes of it
    bytes.resize(cut);
    VectorSource in(bytes);
    if (lost_index) {
        // Its frames are found by scanning; the one cut short is the raw
        // reader's partial frame at the end.
        auto src = open_frame_source(in);
        std::vector<Skipped> skipped;
        const auto got = read_all(*src, &skipped);
        ASSERT_EQ(got.size(), want.size() - 1);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == want[i] && got[i].kind == Frame::Kind::whole) << i;
        ASSERT_FALSE(skipped.empty());
        EXPECT_NE(skipped.front().why.find("no movie atom (moov)"), std::string::npos) << skipped.front().why;
        EXPECT_EQ(skipped.back().why, kPartialFrameAtEnd);
        return;
    }
    auto src = indexed_frame_source(in, index_of(in));
    std::vector<Skipped> skipped;
    const auto got = read_all(*src, &skipped);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, Frame::Kind::whole);
        EXPECT_TRUE(got[i].bytes == want[i]) << i;
    }
    EXPECT_EQ(got.back().kind, Frame::Kind::damaged);
    EXPECT_EQ(got.back().bytes.size(), last.size() - 4096);
    EXPECT_TRUE(std::equal(got.back().bytes.begin(), got.back().bytes.end(), last.begin()));
    ASSERT_FALSE(skipped.empty());
    EXPECT_NE(skipped.back().why.find("cut short"), std::string::npos) << skipped.back().why;
}

// dvgrab's captures from a pipe: type 1 (interleaved) and type 2. It may
// drop frames at the start, so the frames must be a run of the source's.
class Dvgrab : public Scratch, public ::testing::WithParamInterface<const char *> {};

TEST_P(Dvgrab, FramesAreARunOfTheSources) {
    if (!have("dvgrab") || !have("ffmpeg")) GTEST_SKIP() << "dvgrab or ffmpeg is not installed";
    const std::string type = GetParam();
    // Four copies of the two-frame fixture.
    const Bytes one = fixture("pal_48k.dv");
    Bytes dv;
    for (int i = 0; i < 4; ++i) dv.insert(dv.end(), one.begin(), one.end());
    {
        std::ofstream(path("in.dv"), std::ios::binary).write(reinterpret_cast<const char *>(dv.data()), long(dv.size()));
    }
    // dvgrab now and then stalls at the end of its input, or gives up on it
    // at once without a file: a few tries, until one leaves a capture.
    run("cd " + dir_.string() + " && for try in 1 2 3 4 5; do rm -f grab_*; timeout -k 5 20 dvgrab -stdin -f " + type +
        " -noavc grab_ < in.dv >/dev/null 2>&1 && ls grab_*.avi >/dev/null 2>&1 && break; rm -f grab_*; done; true");
    std::string file;
    for (const auto &e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".avi") file = e.path().string();
    ASSERT_FALSE(file.empty());
    const auto want = split(dv, 144000);
    VectorSource in(slurp(file));
    const ContainerIndex index = index_of(in);
    EXPECT_EQ(index.description.format, type == std::string("dv1") ? "AVI (type 1)" : "AVI (type 2)");
    const std::vector<PcmTrack> pcm = index.pcm;
    auto src = indexed_frame_source(in, index);
    const auto got = read_all(*src);
    ASSERT_GE(got.size(), 1u);
    size_t start = 0;
    while (start < want.size() && want[start] != got[0].bytes) ++start;
    ASSERT_LT(start, want.size()) << "the first frame is none of the source's";
    ASSERT_LE(start + got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == want[start + i]) << i;
    if (type == std::string("dv2")) {
        ASSERT_EQ(pcm.size(), 1u);
        run(ffmpeg() + "-i " + file + " -map 0:a:0 -f s16le -c:a pcm_s16le " + path("a.pcm"));
        EXPECT_TRUE(pcm_of(in, pcm[0]) == as_samples(slurp(path("a.pcm"))));
    } else {
        EXPECT_TRUE(pcm.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, Dvgrab, ::testing::Values("dv1", "dv2"));

TEST_F(Scratch, FragmentedMovieIsRefused) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string file = path("frag.mov");
    run(ffmpeg() + "-i " + DV_TESTDATA + "/pal_48k.dv -c copy -movflags frag_keyframe+empty_moov -f mov " + file);
    VectorSource in(slurp(file));
    try {
        index_of(in);
        FAIL() << "a fragmented movie was read";
    } catch (const InputError &e) {
        EXPECT_NE(std::string(e.what()).find("fragmented"), std::string::npos) << e.what();
    }
}

// Streams that start late get an empty edit: video frames of silence
// before the first frame, or a sound track that starts later.
TEST_F(Scratch, EmptyEditsOfALateStream) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string dv = std::string(DV_TESTDATA) + "/pal_48k.dv";
    run(ffmpeg() + "-itsoffset 0.08 -i " + dv + " -i " + dv + " -map 0:v -map 1:a -c copy -f mov " + path("v.mov"));
    run(ffmpeg() + "-i " + dv + " -itsoffset 0.5 -i " + dv + " -map 0:v -map 1:a -c copy -f mov " + path("a.mov"));
    const auto want = split(fixture("pal_48k.dv"), 144000);
    {
        VectorSource in(slurp(path("v.mov")));
        auto src = indexed_frame_source(in, index_of(in));
        const auto got = read_all(*src);
        ASSERT_EQ(got.size(), 4u);
        const Frame::Kind kinds[] = {Frame::Kind::gap, Frame::Kind::gap, Frame::Kind::whole, Frame::Kind::whole};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].kind, kinds[i]) << i;
            EXPECT_NEAR(got[i].time, 0.04 * double(i), 1e-9) << i;
        }
        EXPECT_TRUE(got[2].bytes == want[0] && got[3].bytes == want[1]);
    }
    VectorSource in(slurp(path("a.mov")));
    const ContainerIndex index = index_of(in);
    ASSERT_EQ(index.pcm.size(), 1u);
    EXPECT_NEAR(index.pcm[0].start_time, 0.5, 0.05);
    EXPECT_EQ(index.frames.size(), 2u);
    run(ffmpeg() + "-i " + path("a.mov") + " -map 0:a:0 -f s16le -c:a pcm_s16le " + path("a.pcm"));
    EXPECT_TRUE(pcm_of(in, index.pcm[0]) == as_samples(slurp(path("a.pcm"))));
}

// ---- small files built here ---------------------------------------------------

// n bytes of v, least significant first (bytes past the eighth are 0).
void le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
void be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
void add(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
void add(Bytes &b, const char *four) { b.insert(b.end(), four, four + 4); }

const Bytes &pal_frame(size_t i) {
    static const auto frames = split(fixture("pal_48k.dv"), 144000);
    return frames[i % frames.size()];
}

// AVI chunks: odd sizes padded unless told not to.
Bytes chunk(const char *id, const Bytes &payload, bool pad = true) {
    Bytes b;
    add(b, id);
    le(b, payload.size(), 4);
    add(b, payload);
    if (pad && (payload.size() & 1)) b.push_back(0);
    return b;
}
Bytes list(const char *kind, const char *type, const Bytes &children) {
    Bytes body;
    add(body, type);
    add(body, children);
    Bytes b;
    add(b, kind);
    le(b, body.size(), 4);
    add(b, body);
    return b;
}

// A BITMAPINFOHEADER of a 720x576 picture of this FOURCC.
Bytes bitmap_info(const char *fourcc) {
    Bytes bih;
    le(bih, 40, 4);
    le(bih, 720, 4);
    le(bih, 576, 4);
    le(bih, 1, 2);
    le(bih, 24, 2);
    add(bih, fourcc);
    le(bih, 0, 20);
    return bih;
}

// Stream headers: DV video (FOURCC `fourcc`, 25 frames/s) and 8-bit mono PCM.
Bytes avi_headers(const char *fourcc, const char *stream_type = "vids") {
    Bytes strh;
    add(strh, stream_type);
    add(strh, fourcc);
    le(strh, 0, 12);
    le(strh, 1, 4);   // scale
    le(strh, 25, 4);  // rate
    le(strh, 0, 4);   // start
    le(strh, 0, 24);
    const Bytes bih = bitmap_info(fourcc);
    Bytes ash;
    add(ash, "auds");
    le(ash, 0, 16);
    le(ash, 1, 4);
    le(ash, 8000, 4);
    le(ash, 0, 28);
    Bytes wav;
    le(wav, 1, 2);     // PCM
    le(wav, 1, 2);     // mono
    le(wav, 8000, 4);  // rate
    le(wav, 8000, 4);
    le(wav, 1, 2);
    le(wav, 8, 2);  // bits
    Bytes v = chunk("strh", strh);
    add(v, chunk("strf", bih));
    Bytes a = chunk("strh", ash);
    add(a, chunk("strf", wav));
    Bytes hdrl = chunk("avih", Bytes(56, 0));
    add(hdrl, list("LIST", "strl", v));
    add(hdrl, list("LIST", "strl", a));
    return list("LIST", "hdrl", hdrl);
}

Bytes avi(const Bytes &movi, const char *fourcc = "dvsd", const Bytes &more_riffs = {}) {
    Bytes body = avi_headers(fourcc);
    add(body, chunk("JUNK", Bytes(100, 0)));
    add(body, list("LIST", "movi", movi));
    add(body, chunk("idx1", Bytes(16, 0)));
    Bytes file = list("RIFF", "AVI ", body);
    add(file, more_riffs);
    return file;
}

struct Expect {
    std::vector<int> frames;  // pal_frame index; -1: a gap
    Bytes audio;              // 8-bit samples of the PCM track
    size_t problems;
};

void check(const Bytes &file, const Expect &e) {
    VectorSource in(file);
    const ContainerIndex index = index_of(in);
    EXPECT_EQ(index.problems.size(), e.problems);
    const std::vector<PcmTrack> pcm = index.pcm;
    auto src = indexed_frame_source(in, index);
    std::vector<Skipped> skipped;
    const auto got = read_all(*src, &skipped, 2);
    EXPECT_EQ(skipped.size(), e.problems);
    ASSERT_EQ(got.size(), e.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (e.frames[i] < 0) {
            EXPECT_EQ(got[i].kind, Frame::Kind::gap) << i;
        } else {
            EXPECT_EQ(got[i].kind, Frame::Kind::whole) << i;
            EXPECT_TRUE(got[i].bytes == pal_frame(size_t(e.frames[i]))) << i;
        }
    }
    if (!e.audio.empty()) {
        ASSERT_EQ(pcm.size(), 1u);
        std::vector<int16_t> want;
        for (uint8_t s : e.audio) want.push_back(int16_t((int(s) - 128) * 256));
        EXPECT_TRUE(pcm_of(in, pcm[0]) == want);
    }
}

struct Synthetic {
    const char *name;
    Bytes (*make)();
    Expect expect;
};

const Bytes kA = {1, 2, 3, 4, 5, 6, 7};  // an odd audio chunk
const Bytes kB = {200, 201};

const Synthetic kAvis[] = {
    {"plain",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         add(m, chunk("01wb", kA));
         add(m, chunk("00dc", pal_frame(1)));
         add(m, chunk("01wb", kB));
         return avi(m);
     },
     {{0, 1}, {1, 2, 3, 4, 5, 6, 7, 200, 201}, 0}},
    {"rec_lists_and_index_chunks",
     [] {
         Bytes r1 = chunk("00dc", pal_frame(0));
         add(r1, chunk("01wb", kA));
         Bytes m = list("LIST", "rec ", r1);
         add(m, chunk("ix00", Bytes(24, 0)));
         add(m, chunk("JUNK", Bytes(3, 0)));
         add(m, list("LIST", "rec ", chunk("00db", pal_frame(1))));
         return avi(m);
     },
     {{0, 1}, {1, 2, 3, 4, 5, 6, 7}, 0}},
    {"odd_chunk_without_pad",
     [] {
         Bytes m = chunk("01wb", kA, false);
         add(m, chunk("00dc", pal_frame(0)));
         return avi(m);
     },
     {{0}, {1, 2, 3, 4, 5, 6, 7}, 0}},
    {"avix_after_two_frames",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         add(m, chunk("00dc", pal_frame(1)));
         Bytes x = chunk("01wb", kB);
         add(x, chunk("00dc", pal_frame(0)));
         return avi(m, "dvsd", list("RIFF", "AVIX", list("LIST", "movi", x)));
     },
     {{0, 1, 0}, {200, 201}, 0}},
    {"unknown_fourcc_probed_for_dif",
     [] { return avi(chunk("00dc", pal_frame(1)), "XYZW"); },
     {{1}, {}, 0}},
    {"dropped_frame",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         add(m, chunk("00dc", {}));
         add(m, chunk("00dc", pal_frame(1)));
         return avi(m, "DVSD");
     },
     {{0, -1, 1}, {}, 1}},
    {"unfinished_recording_sizes_zero",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         add(m, chunk("01wb", kB));
         add(m, chunk("00dc", pal_frame(1)));
         Bytes file = avi(m);
         file.resize(file.size() - 24);  // no index
         std::fill(file.begin() + 4, file.begin() + 8, 0);  // RIFF size 0
         const size_t movi = 12 + avi_headers("dvsd").size() + 108;
         std::fill(file.begin() + long(movi) + 4, file.begin() + long(movi) + 8, 0);  // LIST movi size 0
         return file;
     },
     {{0, 1}, {200, 201}, 2}},
    {"garbage_between_chunks",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         add(m, Bytes(1000, 0xEE));
         add(m, chunk("00dc", pal_frame(1)));
         return avi(m);
     },
     {{0, 1}, {}, 1}},
    {"chunk_size_written_wrong",
     [] {
         Bytes m = chunk("00dc", pal_frame(0));
         Bytes bad = chunk("00dc", pal_frame(1));
         bad[4] = 0xFF, bad[5] = 0xFF, bad[6] = 0xFF, bad[7] = 0x7F;
         add(m, bad);
         add(m, chunk("00dc", pal_frame(0)));
         return avi(m);
     },
     {{0, 0}, {}, 1}},
};

std::string synthetic_name(const ::testing::TestParamInfo<Synthetic> &info) { return info.param.name; }
void PrintTo(const Synthetic &s, std::ostream *os) { *os << s.name; }

class Avi : public ::testing::TestWithParam<Synthetic> {};
TEST_P(Avi, Reads) { check(GetParam().make(), GetParam().expect); }
INSTANTIATE_TEST_SUITE_P(Synthetic, Avi, ::testing::ValuesIn(kAvis), synthetic_name);

// QuickTime atoms.
Bytes atom(const char *type, const Bytes &body) {
    Bytes b;
    be(b, body.size() + 8, 4);
    add(b, type);
    add(b, body);
    return b;
}
Bytes full(int version, uint32_t flags, const Bytes &rest) {
    Bytes b{uint8_t(version)};
    be(b, flags, 3);
    add(b, rest);
    return b;
}

using Edits = std::vector<std::pair<int64_t, uint64_t>>;  // media time (-1: empty), duration (ms)

struct Movie {
    std::vector<int> frames = {0, 1};  // pal_frame indexes, one chunk each
    Edits edits;
    bool co64 = false, moov_first = false, mdat64 = false, external = false, mvex = false;
    Bytes sound;  // 8-bit unsigned mono samples at 8000 Hz in one chunk ('raw ')
    Edits sound_edits;
};

// One track: its sample entry, `count` samples of `size` bytes and
// `duration` ticks, `per_chunk` samples a chunk at these offsets.
struct TrackPlan {
    const char *handler;
    Bytes entry;
    uint32_t timescale, count, duration, per_chunk, size;
    std::vector<uint64_t> chunks;
    const Edits &edits;
    bool co64, external;
};

Bytes trak(uint32_t id, const TrackPlan &t) {
    Bytes stsd = full(0, 0, {});
    be(stsd, 1, 4);
    add(stsd, t.entry);
    Bytes stts = full(0, 0, {});
    be(stts, 1, 4);
    be(stts, t.count, 4);
    be(stts, t.duration, 4);
    Bytes stsc = full(0, 0, {});
    be(stsc, 1, 4);
    be(stsc, 1, 4);
    be(stsc, t.per_chunk, 4);
    be(stsc, 1, 4);
    Bytes stsz = full(0, 0, {});
    be(stsz, t.size, 4);
    be(stsz, t.count, 4);
    Bytes stco = full(0, 0, {});
    be(stco, t.chunks.size(), 4);
    for (uint64_t offset : t.chunks) be(stco, offset, t.co64 ? 8 : 4);
    Bytes stbl = atom("stsd", stsd);
    add(stbl, atom("stts", stts));
    add(stbl, atom("stsc", stsc));
    add(stbl, atom("stsz", stsz));
    add(stbl, atom(t.co64 ? "co64" : "stco", stco));
    Bytes dref = full(0, 0, {});
    be(dref, 1, 4);
    Bytes url = full(0, t.external ? 0 : 1, {});
    if (t.external) add(url, Bytes{'x', '.', 'd', 'v', 0});
    add(dref, atom("url ", url));
    Bytes minf = atom("dinf", atom("dref", dref));
    add(minf, atom("stbl", stbl));
    Bytes mdhd = full(0, 0, Bytes(8, 0));
    be(mdhd, t.timescale, 4);
    be(mdhd, uint64_t(t.count) * t.duration, 4);
    be(mdhd, 0, 4);
    Bytes hdlr = full(0, 0, Bytes(4, 0));
    add(hdlr, t.handler);
    add(hdlr, Bytes(13, 0));
    Bytes mdia = atom("mdhd", mdhd);
    add(mdia, atom("hdlr", hdlr));
    add(mdia, atom("minf", minf));
    Bytes tkhd = full(0, 1, Bytes(8, 0));
    be(tkhd, id, 4);
    add(tkhd, Bytes(68, 0));
    Bytes box = atom("tkhd", tkhd);
    if (!t.edits.empty()) {
        Bytes elst = full(0, 0, {});
        be(elst, t.edits.size(), 4);
        for (const auto &[media_time, ms] : t.edits) {
            be(elst, ms, 4);
            be(elst, uint64_t(media_time < 0 ? -1 : media_time), 4);
            be(elst, 0x10000, 4);
        }
        add(box, atom("edts", atom("elst", elst)));
    }
    add(box, atom("mdia", mdia));
    return atom("trak", box);
}

Bytes movie(const Movie &m) {
    Bytes media;
    for (int f : m.frames) add(media, pal_frame(size_t(f)));
    const uint64_t frame_bytes = media.size();
    auto moov = [&](uint64_t base) {
        Bytes dv(6, 0);
        be(dv, 1, 2);  // data reference 1
        add(dv, Bytes(70, 0));
        std::vector<uint64_t> chunks;
        for (size_t i = 0; i < m.frames.size(); ++i) chunks.push_back(base + i * 144000);
        const TrackPlan video{"vide", atom("dvc ", dv), 25, uint32_t(m.frames.size()), 1, 1, 144000,
                              chunks,  m.edits,         m.co64, m.external};
        Bytes mvhd = full(0, 0, Bytes(8, 0));
        be(mvhd, 1000, 4);  // movie timescale: milliseconds
        add(mvhd, Bytes(84, 0));
        Bytes body = atom("mvhd", mvhd);
        add(body, trak(1, video));
        if (!m.sound.empty()) {
            Bytes raw(6, 0);
            be(raw, 1, 2);
            be(raw, 0, 8);      // version, revision, vendor
            be(raw, 1, 2);      // channels
            be(raw, 8, 2);      // bits
            be(raw, 0, 4);      // compression id, packet size
            be(raw, 8000u << 16, 4);
            const TrackPlan sound{"soun", atom("raw ", raw), 8000, uint32_t(m.sound.size()), 1, uint32_t(m.sound.size()), 1,
                                  {base + frame_bytes}, m.sound_edits, false, false};
            add(body, trak(2, sound));
        }
        if (m.mvex) add(body, atom("mvex", atom("trex", Bytes(24, 0))));
        return atom("moov", body);
    };
    add(media, m.sound);
    Bytes ftyp = atom("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0});
    Bytes mdat_header;
    if (m.mdat64) {
        be(mdat_header, 1, 4);
        add(mdat_header, "mdat");
        be(mdat_header, media.size() + 16, 8);
    } else {
        be(mdat_header, media.size() + 8, 4);
        add(mdat_header, "mdat");
    }
    Bytes file = ftyp;
    if (m.moov_first) {
        const size_t moov_size = moov(0).size();
        add(file, moov(ftyp.size() + moov_size + mdat_header.size()));
        add(file, mdat_header);
        add(file, media);
    } else {
        add(file, mdat_header);
        add(file, media);
        add(file, moov(ftyp.size() + mdat_header.size()));
    }
    return file;
}

// A sound track's edits: 10 ms of nothing before it starts, 5 ms of media
// from sample 20 on, 1 ms of silence, then 1 ms of media from sample 0.
TEST(QuickTimeSound, EditsCutTheMediaAndSilenceTheEmptyOnes) {
    Movie m;
    for (int i = 0; i < 100; ++i) m.sound.push_back(uint8_t(100 + i));
    m.sound_edits = {{-1, 10}, {20, 5}, {-1, 1}, {0, 1}};
    VectorSource in(movie(m));
    const ContainerIndex index = index_of(in);
    ASSERT_EQ(index.pcm.size(), 1u);
    EXPECT_NEAR(index.pcm[0].start_time, 0.01, 1e-12);
    std::vector<int16_t> want;
    for (int i = 20; i < 60; ++i) want.push_back(int16_t((100 + i - 128) * 256));
    want.insert(want.end(), 8, 0);
    for (int i = 0; i < 8; ++i) want.push_back(int16_t((100 + i - 128) * 256));
    EXPECT_EQ(pcm_of(in, index.pcm[0]), want);
}

struct MovieCase {
    const char *name;
    Movie movie;
    std::vector<int> frames;  // -1: a gap
    std::vector<double> times;
};

const MovieCase kMovies[] = {
    {"plain", {}, {0, 1}, {0, 0.04}},
    {"co64_and_64_bit_mdat", {{0, 1, 1}, {}, true, true, true, false, false, {}, {}}, {0, 1, 1}, {0, 0.04, 0.08}},
    // 80 ms of nothing, then media frame 1 for one frame, then frames 0 and 1.
    {"edit_list_with_an_empty_edit", {{0, 1}, {{-1, 80}, {1, 40}, {0, 80}}, false, false, false, false, false, {}, {}}, {-1, -1, 1, 0, 1}, {0, 0.04, 0.08, 0.12, 0.16}},
};

std::string movie_name(const ::testing::TestParamInfo<MovieCase> &info) { return info.param.name; }
void PrintTo(const MovieCase &c, std::ostream *os) { *os << c.name; }

class QuickTime : public ::testing::TestWithParam<MovieCase> {};
TEST_P(QuickTime, Reads) {
    const MovieCase &c = GetParam();
    VectorSource in(movie(c.movie));
    const ContainerIndex index = index_of(in);
    EXPECT_EQ(index.description.format, "QuickTime");
    EXPECT_TRUE(index.problems.empty());
    auto src = indexed_frame_source(in, index);
    const auto got = read_all(*src, nullptr, 2);
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.frames[i] < 0 ? Frame::Kind::gap : Frame::Kind::whole) << i;
        if (c.frames[i] >= 0) {
            EXPECT_TRUE(got[i].bytes == pal_frame(size_t(c.frames[i]))) << i;
        }
        EXPECT_NEAR(got[i].time, c.times[i], 1e-9) << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Synthetic, QuickTime, ::testing::ValuesIn(kMovies), movie_name);

// Edits that do not fit: an empty edit too long to fill is left out (the
// media after it still read), and edits that place none of the media are
// not applied; both reported.
TEST(QuickTime, EditsThatDoNotFitAreReported) {
    struct Case {
        const char *name;
        Edits edits;
        std::vector<double> times;
        const char *says;
    };
    const Case cases[] = {
        {"an empty edit of 4000 s", {{-1, 4000000}, {0, 80}}, {4000, 4000.04}, "left out"},
        {"media past the edits", {{-1, 80}, {5000, 80}}, {0, 0.04}, "not applied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Movie m;
        m.edits = c.edits;
        VectorSource in(movie(m));
        const ContainerIndex index = index_of(in);
        ASSERT_EQ(index.frames.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_FALSE(index.frames[i].gap);
            EXPECT_NEAR(index.frames[i].time, c.times[i], 1e-9);
        }
        ASSERT_EQ(index.problems.size(), 1u);
        EXPECT_NE(index.problems[0].message.find(c.says), std::string::npos) << index.problems[0].message;
    }
}

// Inputs that are refused, with what the message must say.
struct Refusal {
    const char *name;
    Bytes (*make)();
    bool seekable;
    const char *says;
};

const Refusal kRefusals[] = {
    {"external_data_reference", [] { Movie m; m.external = true; return movie(m); }, true, "reference movie"},
    {"fragmented_mvex", [] { Movie m; m.mvex = true; return movie(m); }, true, "fragmented"},
    {"quicktime_on_a_pipe", [] { return movie({}); }, false, "is a QuickTime file on a pipe"},
    {"avi_on_a_pipe", [] { return avi(chunk("00dc", pal_frame(0))); }, false, "is an AVI file on a pipe"},
    {"avi_without_dv", [] { return avi(chunk("00dc", Bytes(500, 7)), "MJPG"); }, true, "no DV stream"},
};

std::string refusal_name(const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; }
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};
TEST_P(Refused, WithAMessage) {
    VectorSource in(GetParam().make(), GetParam().seekable);
    try {
        index_of(in);
        FAIL() << "read";
    } catch (const InputError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
        // The batch names the input before the message; the reader does not.
        EXPECT_EQ(std::string(e.what()).find("test input"), std::string::npos) << e.what();
    }
}
INSTANTIATE_TEST_SUITE_P(Synthetic, Refused, ::testing::ValuesIn(kRefusals), refusal_name);

// Matroska elements: ids as written, sizes in 8 bytes (or unknown).
Bytes element(uint32_t id, const Bytes &payload, bool unknown = false) {
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || shift == 0 || !b.empty()) b.push_back(uint8_t(id >> shift));
    if (unknown) {
        b.push_back(0x01);
        for (int i = 0; i < 7; ++i) b.push_back(0xFF);
    } else {
        b.push_back(0x01);
        be(b, payload.size(), 7);
    }
    add(b, payload);
    return b;
}
Bytes uint_element(uint32_t id, uint64_t v) {
    Bytes p;
    be(p, v, 8);
    return element(id, p);
}
Bytes text_element(uint32_t id, const std::string &s) { return element(id, Bytes(s.begin(), s.end())); }

// A SimpleBlock of track 1 holding frames, laced as asked (0 none, 1 Xiph, 2 fixed, 3 EBML).
Bytes simple_block(int16_t time, int lacing, const std::vector<Bytes> &frames) {
    Bytes p{0x81};
    be(p, uint16_t(time), 2);
    p.push_back(uint8_t(0x80 | lacing << 1));
    if (lacing) {
        p.push_back(uint8_t(frames.size() - 1));
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (lacing == 1) {
                size_t n = frames[i].size();
                for (; n >= 255; n -= 255) p.push_back(255);
                p.push_back(uint8_t(n));
            } else if (lacing == 3) {
                // 4-byte vints: the first size, then differences biased by 2^27 - 1.
                const int64_t v = i == 0 ? int64_t(frames[0].size())
                                         : int64_t(frames[i].size()) - int64_t(frames[i - 1].size()) + ((1 << 27) - 1);
                be(p, uint64_t(v) | 0x10000000u, 4);
            }
        }
    }
    for (const Bytes &f : frames) add(p, f);
    return element(0xA3, p);
}

Bytes matroska(const Bytes &clusters) {
    Bytes head = text_element(0x4282, "matroska");
    Bytes file = element(0x1A45DFA3, head);
    const Bytes bih = bitmap_info("dvsd");
    Bytes entry = uint_element(0xD7, 1);
    add(entry, uint_element(0x83, 1));
    add(entry, text_element(0x86, "V_MS/VFW/FOURCC"));
    add(entry, element(0x63A2, bih));
    add(entry, uint_element(0x23E383, 40000000));
    Bytes segment = element(0x1549A966, uint_element(0x2AD7B1, 1000000));
    add(segment, element(0x1654AE6B, element(0xAE, entry)));
    add(segment, clusters);
    add(file, element(0x18538067, segment, true));
    return file;
}

TEST(Matroska, LacingAndClustersOfUnknownSize) {
    const Bytes &f0 = pal_frame(0), &f1 = pal_frame(1);
    const Bytes shorter(f1.begin(), f1.begin() + 120000);  // EBML lacing of unlike sizes
    Bytes c1 = uint_element(0xE7, 0);
    add(c1, simple_block(0, 1, {f0, f1}));
    Bytes c2 = uint_element(0xE7, 80);
    add(c2, simple_block(0, 3, {f0, shorter, f1}));
    add(c2, element(0xA0, [&] {
            Bytes b{0x81, 0, 120, 0x80 | 2 << 1, 1};
            add(b, f1);
            add(b, f0);
            return element(0xA1, b);
        }()));
    Bytes clusters = element(0x1F43B675, c1, true);  // ends at the next cluster
    add(clusters, element(0x1F43B675, c2));
    VectorSource in(matroska(clusters));
    const ContainerIndex index = index_of(in);
    EXPECT_TRUE(index.problems.empty());
    auto src = indexed_frame_source(in, index);
    const auto got = read_all(*src);
    const std::vector<Bytes> want = {f0, f1, f0, shorter, f1, f1, f0};
    const std::vector<double> times = {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].bytes == want[i]) << i;
        EXPECT_NEAR(got[i].time, times[i], 1e-9) << i;
    }
}

// Bytes that are no element between clusters: passed over, reported, and the
// frames on both sides kept.
TEST(Matroska, GarbageBetweenClustersIsReported) {
    Bytes c1 = uint_element(0xE7, 0);
    add(c1, simple_block(0, 0, {pal_frame(0)}));
    Bytes c2 = uint_element(0xE7, 40);
    add(c2, simple_block(0, 0, {pal_frame(1)}));
    Bytes clusters = element(0x1F43B675, c1);
    add(clusters, Bytes(333, 0x42));
    add(clusters, element(0x1F43B675, c2));
    VectorSource in(matroska(clusters));
    const ContainerIndex index = index_of(in);
    ASSERT_EQ(index.problems.size(), 1u);
    EXPECT_EQ(index.problems[0].bytes, 333u);
    EXPECT_EQ(index.problems[0].before_frame, 1u);
    auto src = indexed_frame_source(in, index);
    std::vector<Skipped> skipped;
    const auto got = read_all(*src, &skipped, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].bytes == pal_frame(0) && got[1].bytes == pal_frame(1));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].before_frame, 1u);
}

// ---- detection, PCM conversion, reads --------------------------------------------

TEST(Detect, ByMagic) {
    struct Case {
        Bytes head;
        ContainerKind kind;
    };
    const Case cases[] = {
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, ContainerKind::avi},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, ContainerKind::raw},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't'}, ContainerKind::quicktime},
        {{0, 0, 0, 8, 'w', 'i', 'd', 'e'}, ContainerKind::quicktime},
        {{0, 0, 0, 1, 'm', 'd', 'a', 't'}, ContainerKind::quicktime},
        {{0, 0, 0, 4, 'm', 'o', 'o', 'v'}, ContainerKind::raw},  // a size no atom has
        {{0x1A, 0x45, 0xDF, 0xA3}, ContainerKind::matroska},
        {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04}, ContainerKind::mxf},
        {{0x1F, 0x07, 0x00, 0x3F, 0x78, 0x78, 0x78, 0x78}, ContainerKind::raw},  // a DIF header block
        {{'R', 'I', 'F'}, ContainerKind::raw},
        {{}, ContainerKind::raw},
    };
    for (const Case &c : cases) EXPECT_EQ(detect_container(c.head.data(), c.head.size()), c.kind) << container_name(c.kind);
}

TEST(PcmReader, ConvertsEveryLayout) {
    struct Case {
        const char *what;
        uint16_t bits;
        bool big, is_float, signed8;
        Bytes bytes;
        std::vector<int16_t> want;
    };
    auto f32 = [](float v, bool big) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        Bytes b;
        if (big) be(b, u, 4);
        else le(b, u, 4);
        return b;
    };
    Bytes floats_le = f32(0.5f, false), floats_be = f32(-2.0f, true);
    add(floats_le, f32(1.5f, false));
    add(floats_be, f32(-0.25f, true));
    const Case cases[] = {
        {"8-bit unsigned", 8, false, false, false, {0x80, 0xFF, 0x00, 0x81}, {0, 127 * 256, -32768, 256}},
        {"8-bit signed", 8, false, false, true, {0x00, 0x7F, 0x80, 0xFF}, {0, 127 * 256, -32768, -256}},
        {"16-bit little-endian", 16, false, false, false, {0x34, 0x12, 0xFF, 0xFF}, {0x1234, -1}},
        {"16-bit big-endian", 16, true, false, false, {0x12, 0x34, 0x80, 0x00}, {0x1234, -32768}},
        {"24-bit little-endian", 24, false, false, false, {0xAA, 0x34, 0x12, 0xFF, 0xFF, 0xFF}, {0x1234, -1}},
        {"24-bit big-endian", 24, true, false, false, {0x12, 0x34, 0xAA, 0x80, 0x00, 0x01}, {0x1234, -32768}},
        {"32-bit little-endian", 32, false, false, false, {1, 2, 0x34, 0x12, 0, 0, 0, 0x80}, {0x1234, -32768}},
        {"32-bit big-endian", 32, true, false, false, {0x12, 0x34, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}, {0x1234, -1}},
        {"float little-endian, clipped", 32, false, true, false, floats_le, {16384, 32767}},
        {"float big-endian, clipped", 32, true, true, false, floats_be, {-32768, -8192}},
    };
    for (const Case &c : cases) {
        // Mono, after 3 bytes of something else.
        Bytes file(3, 0xEE);
        add(file, c.bytes);
        VectorSource in(file);
        const uint64_t n = c.bytes.size(), bytes = c.bits / 8;
        PcmTrack t{"t", 48000, 1, c.bits, c.big, c.is_float, c.signed8, {}, 0};
        // Whole, with an extent past the end of the input after it.
        t.chunks = {{3, n}, {uint64_t(file.size()), 100}};
        EXPECT_EQ(pcm_of(in, t), c.want) << c.what;
        // In two extents split inside a sample.
        t.chunks = {{3, bytes + 1}, {3 + bytes + 1, n - bytes - 1}};
        EXPECT_EQ(pcm_of(in, t), c.want) << c.what;
        // With a sample of silence after the first.
        t.chunks = {{3, bytes}, {kSilenceOffset, bytes}, {3 + bytes, n - bytes}};
        std::vector<int16_t> want = c.want;
        want.insert(want.begin() + 1, 0);
        EXPECT_EQ(pcm_of(in, t), want) << c.what;
    }
}

// Indexing reads the headers, not the media: well under a tenth of a file
// of a few dozen frames.
TEST_P(Muxed, IndexingReadsLittle) {
    VectorSource in(slurp(make(GetParam(), 12)));
    const ContainerIndex index = index_of(in);
    EXPECT_LT(in.bytes_read, in.file_size() / 10) << in.reads << " reads, " << in.bytes_read << " bytes";
    // A movie's tables and an AVI's idx1 give the chunks in a few reads (a
    // walk reads each chunk's header: a read a chunk, 36 or more here).
    const std::string ext = GetParam().ext;
    if (ext == "avi" || ext == "mov") {
        EXPECT_LE(in.reads, 16u) << in.reads << " reads for " << index.frames.size() << " frames";
    }
}

// Frames that sit close together are read in few reads; the batches hold
// what was asked.
TEST(Indexed, CoalescesReads) {
    Bytes m;
    for (int i = 0; i < 40; ++i) {
        add(m, chunk("00dc", pal_frame(size_t(i))));
        add(m, chunk("01wb", Bytes(800, uint8_t(i))));
    }
    VectorSource in(avi(m));
    const ContainerIndex index = index_of(in);
    const uint64_t end = index.frames.back().offset + 144000;
    const size_t after_index = in.reads;
    auto src = indexed_frame_source(in, index);
    const auto got = read_all(*src, nullptr, 10);
    ASSERT_EQ(got.size(), 40u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == pal_frame(i)) << i;
    EXPECT_EQ(in.reads - after_index, 4u);  // one read a batch
    EXPECT_EQ(src->position(), end);
}

// ---- damaged indexes, tables that do not fit, long damage ------------------

uint32_t get_be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// The offset of the top-level atom of this type in a movie, or npos.
size_t top_atom(const Bytes &b, const char *type) {
    for (size_t pos = 0; pos + 8 <= b.size() && get_be32(b, pos) >= 8; pos += get_be32(b, pos))
        if (std::memcmp(&b[pos + 4], type, 4) == 0) return pos;
    return std::string::npos;
}
// The offset of the n-th atom of this type inside the movie atom.
size_t moov_atom(const Bytes &b, const char *type, int n) {
    const size_t moov = top_atom(b, "moov");
    for (size_t at = moov + 8; moov != std::string::npos && at + 4 <= b.size(); ++at)
        if (std::memcmp(&b[at], type, 4) == 0 && n-- == 0) return at - 4;
    ADD_FAILURE() << "no atom " << type;
    return 0;
}

// Six copies of the two-frame 625/50 fixture, written to `file`.
Bytes six_copies(const std::string &file) {
    const Bytes one = fixture("pal_48k.dv");
    Bytes dv;
    for (int i = 0; i < 6; ++i) add(dv, one);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(dv.data()), long(dv.size()));
    return dv;
}

// A container whose index is lost (a movie atom missing or cut, stream
// headers or a track list damaged): the frames are found by scanning its
// bytes, the loss is said once before them, and the other tracks' data
// between the frames comes to one summary.
TEST_F(Scratch, LostIndexIsScanned) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Bytes dv = six_copies(path("in.dv"));
    const auto want = split(dv, 144000);
    struct Case {
        const char *name, *args;
        void (*damage)(Bytes &);
        const char *says, *format;
    };
    const Case cases[] = {
        {"moov missing", "-c copy -f mov", [](Bytes &b) { b.resize(top_atom(b, "moov")); }, "no movie atom (moov)", "QuickTime"},
        {"moov cut", "-c copy -f mov", [](Bytes &b) { b.resize(top_atom(b, "moov") + 300); }, "moov) is cut short", "QuickTime"},
        {"sample tables zeroed", "-c copy -f mov",
         [](Bytes &b) { put_be32(b, moov_atom(b, "stco", 0) + 12, 0); }, "sample tables give no frame", "QuickTime"},
        {"AVI stream headers damaged", "-c:v copy -c:a pcm_s16le -f avi",
         [](Bytes &b) {
             const auto at = std::search(b.begin(), b.end(), std::begin("hdrl"), std::end("hdrl") - 1);
             std::memcpy(&*at, "xxxx", 4);
         },
         "stream headers (LIST hdrl)", "AVI"},
        {"Matroska track list damaged", "-c copy -f matroska",
         [](Bytes &b) {
             const uint8_t tracks[] = {0x16, 0x54, 0xAE, 0x6B};
             // The last of its ids: the first is the seek head's pointer to it.
             std::memcpy(&*std::find_end(b.begin(), b.end(), tracks, tracks + 4), "\x1F\xFF\xFF\xFF", 4);
         },
         "no Tracks", "Matroska"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("out.bin");
        run(ffmpeg() + "-i " + path("in.dv") + " " + c.args + " " + file);
        Bytes bytes = slurp(file);
        c.damage(bytes);
        VectorSource in(bytes);
        auto src = open_frame_source(in);
        std::vector<Skipped> skipped;
        const auto got = read_all(*src, &skipped);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == want[i] && got[i].kind == Frame::Kind::whole) << i;
        // Said once, first; every other skip is data that is no DV.
        ASSERT_FALSE(skipped.empty());
        EXPECT_NE(skipped[0].why.find(c.says), std::string::npos) << skipped[0].why;
        EXPECT_NE(skipped[0].why.find("scanning"), std::string::npos) << skipped[0].why;
        EXPECT_EQ(skipped[0].before_frame, 0u);
        for (size_t i = 1; i < skipped.size(); ++i) EXPECT_EQ(skipped[i].why, kNoDvData) << i;
        EXPECT_EQ(src->description().format, c.format);
    }
    // A movie built here, without its movie atom.
    Bytes b = movie({});
    b.resize(top_atom(b, "moov"));
    VectorSource in(b);
    auto src = open_frame_source(in);
    const auto got = read_all(*src);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].bytes == pal_frame(0) && got[1].bytes == pal_frame(1));
    EXPECT_EQ(src->description().format, "QuickTime");
}

// Runs of skipped records of one reason become one summary each, in order.
// A sound track whose tables claim more than the file holds, or whose
// chunks would read the DV frames as sound, is not read; the frames are.
TEST_F(Scratch, SoundTablesThatDoNotFitAreRefused) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    run(ffmpeg() + "-i " + DV_TESTDATA + "/pal_48k.dv -c copy -f mov " + path("made.mov"));
    const Bytes made = slurp(path("made.mov"));
    struct Case {
        const char *name;
        bool count;  // the sample count as well as the samples per chunk
    };
    for (const Case c : {Case{"samples per chunk and sample count", true}, Case{"samples per chunk", false}}) {
        SCOPED_TRACE(c.name);
        Bytes b = made;
        put_be32(b, moov_atom(b, "stsc", 1) + 20, 0xFFFFFFFF);
        if (c.count) put_be32(b, moov_atom(b, "stsz", 1) + 16, 0xFFFFFFFF);
        VectorSource in(b);
        const ContainerIndex index = index_of(in);
        EXPECT_TRUE(index.pcm.empty());
        EXPECT_EQ(index.frames.size(), 2u);
        ASSERT_EQ(index.problems.size(), 1u);
        EXPECT_NE(index.problems[0].message.find("sound track 2"), std::string::npos) << index.problems[0].message;
        EXPECT_NE(index.problems[0].message.find("not read"), std::string::npos) << index.problems[0].message;
    }
}

// Chunk tables that point again and again at the same bytes: each frame
// and each chunk of sound read once, the repeats reported.
TEST_F(Scratch, RepeatedChunksAreReadOnce) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    six_copies(path("in.dv"));
    run(ffmpeg() + "-i " + path("in.dv") + " -c copy -f mov " + path("made.mov"));
    run(ffmpeg() + "-i " + path("made.mov") + " -map 0:a:0 -f s16le -c:a pcm_s16le " + path("a.pcm"));
    const std::vector<int16_t> audio = as_samples(slurp(path("a.pcm")));
    Bytes b = slurp(path("made.mov"));
    for (int track = 0; track < 2; ++track) {
        const size_t stco = moov_atom(b, "stco", track);
        const uint32_t n = get_be32(b, stco + 12);
        ASSERT_GT(n, 2u);
        for (uint32_t i = 1; i < n; ++i) put_be32(b, stco + 16 + 4 * i, get_be32(b, stco + 16));
    }
    VectorSource in(b);
    const ContainerIndex index = index_of(in);
    ASSERT_EQ(index.frames.size(), 1u);
    ASSERT_EQ(index.pcm.size(), 1u);
    const auto samples = pcm_of(in, index.pcm[0]);
    ASSERT_FALSE(samples.empty());
    EXPECT_LT(samples.size(), audio.size() / 2);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), audio.begin()));
    ASSERT_EQ(index.problems.size(), 2u);
    for (const ContainerProblem &p : index.problems) EXPECT_NE(p.message.find("read once"), std::string::npos) << p.message;
}

// Every PCM track of a container is listed, in the container's order, with
// its number and name, and reads as ffmpeg reads it.
TEST_F(Scratch, EveryPcmTrackIsListed) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string dv = std::string(DV_TESTDATA) + "/pal_48k.dv";
    for (const char *format : {"avi", "mov", "matroska", "mxf"}) {
        SCOPED_TRACE(format);
        const std::string file = path(std::string("two.") + format);
        run(ffmpeg() + "-i " + dv + " -i " + dv + " -map 0:v -map 0:a -map 1:a -c:v copy -c:a pcm_s16le " +
            "-filter:a:1 volume=0.5 -f " + format + " " + file);
        VectorSource in(slurp(file));
        const ContainerIndex index = index_of(in);
        ASSERT_EQ(index.pcm.size(), 2u);
        EXPECT_LT(index.pcm[0].number, index.pcm[1].number);
        for (size_t k = 0; k < 2; ++k) {
            const PcmTrack &t = index.pcm[k];
            EXPECT_EQ(t.name, (format == std::string("avi") ? "stream " : "track ") + std::to_string(t.number));
            run(ffmpeg() + "-i " + file + " -map 0:a:" + std::to_string(k) + " -f s16le -c:a pcm_s16le " + path("a.pcm"));
            EXPECT_TRUE(pcm_of(in, t) == as_samples(slurp(path("a.pcm")))) << t.name;
        }
    }
}

// A byte source over a file that counts what is asked of it.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(const std::string &path) : in_(open_input(path)) {}
    const std::string &name() const override { return in_->name(); }
    std::optional<uint64_t> size() const override { return in_->size(); }
    bool seekable() const override { return in_->seekable(); }
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        ++reads;
        return in_->read_at(offset, dst, n);
    }
    size_t reads = 0;

private:
    std::unique_ptr<ByteSource> in_;
};

// Long damage (a gigabyte of zeros, a sparse file made here) between a
// container's headers and its media is passed over in large reads, as the
// raw reader does, not a read a few bytes on; the frames after it are read.
TEST_F(Scratch, LongDamageIsPassedInLargeReads) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr uint64_t kZeros = uint64_t(1) << 30;
    struct Case {
        const char *name, *args;
        // Where the zeros go (before the first frame) and the sizes that must grow by them.
        size_t (*place)(const Bytes &, std::vector<std::pair<size_t, int>> &grow);
    };
    const Case cases[] = {
        {"MXF", "-c copy -f mxf",
         [](const Bytes &b, std::vector<std::pair<size_t, int>> &) {
             const uint8_t dv[] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01};
             return size_t(std::search(b.begin(), b.end(), dv, dv + 7) - b.begin());
         }},
        {"AVI", "-c:v copy -c:a pcm_s16le -f avi",
         [](const Bytes &b, std::vector<std::pair<size_t, int>> &grow) {
             const size_t movi = size_t(std::search(b.begin(), b.end(), std::begin("movi"), std::end("movi") - 1) - b.begin());
             grow = {{4, 4}, {movi - 4, 4}};  // the RIFF's size and the LIST movi's, little-endian
             return movi + 4;
         }},
        {"Matroska", "-c copy -f matroska",
         [](const Bytes &b, std::vector<std::pair<size_t, int>> &grow) {
             const uint8_t segment[] = {0x18, 0x53, 0x80, 0x67}, cluster[] = {0x1F, 0x43, 0xB6, 0x75};
             const size_t at = size_t(std::search(b.begin(), b.end(), segment, segment + 4) - b.begin());
             if (b[at + 4] == 0x01) grow = {{at + 5, -7}};  // an 8-byte size, big-endian
             return size_t(std::search(b.begin(), b.end(), cluster, cluster + 4) - b.begin());
         }},
    };
    const auto want = split(fixture("pal_48k.dv"), 144000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(ffmpeg() + "-i " + DV_TESTDATA + "/pal_48k.dv " + c.args + " " + path("made"));
        Bytes b = slurp(path("made"));
        std::vector<std::pair<size_t, int>> grow;
        const size_t at = c.place(b, grow);
        ASSERT_LT(at, b.size());
        for (const auto &[where, n] : grow) {
            // n > 0: n bytes little-endian; n < 0: -n bytes big-endian.
            const int len = n > 0 ? n : -n;
            uint64_t v = 0;
            for (int i = 0; i < len; ++i) v |= uint64_t(b[where + size_t(n > 0 ? i : len - 1 - i)]) << (8 * i);
            v += kZeros;
            for (int i = 0; i < len; ++i) b[where + size_t(n > 0 ? i : len - 1 - i)] = uint8_t(v >> (8 * i));
        }
        {
            std::ofstream f(path("damaged"), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(b.data()), long(at));
            f.seekp(long(at + kZeros));  // a hole: no disk taken
            f.write(reinterpret_cast<const char *>(b.data() + at), long(b.size() - at));
        }
        CountingSource in(path("damaged"));
        const ContainerIndex index = index_of(in);
        // A read a mebibyte, not one a window of 64 KiB.
        EXPECT_LT(in.reads, kZeros / (512 * 1024)) << in.reads << " reads";
        ASSERT_FALSE(index.problems.empty());
        EXPECT_GE(index.problems[0].bytes, kZeros);
        auto src = indexed_frame_source(in, index);
        const auto got = read_all(*src);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == want[i]) << i;
        fs::remove(path("damaged"));
    }
}


// Byte ranges added in file order (a fast path) and out of it, each where
// no range was (as the readers add them), answer as a byte-by-byte model.
TEST(Spans, OverlapsAsTheBytesAdded) {
    std::vector<bool> model(4096, false);
    container::Spans spans;
    uint64_t state = 12345;
    auto next = [&](uint64_t n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % n;
    };
    uint64_t at = 0;
    for (int i = 0; i < 2000; ++i) {
        // Mostly onward, now and then side by side, back, or over what was added.
        const uint64_t kind = next(4);
        const uint64_t offset = kind == 0 ? next(4000) : kind == 1 ? at : std::min<uint64_t>(at + next(20), 4000);
        const uint64_t size = next(40);
        bool shared = false;
        for (uint64_t b = offset; b < offset + size && b < model.size(); ++b) shared = shared || model[b];
        ASSERT_EQ(spans.overlaps(offset, size), shared) << i << ": " << offset << " + " << size;
        if (shared || next(3) == 0) continue;  // asked only
        spans.add(offset, size);
        for (uint64_t b = offset; b < offset + size && b < model.size(); ++b) model[b] = true;
        at = std::min<uint64_t>(offset + size, 4000);
    }
}

// A Matroska or MXF file walked in parts side by side gives the index of
// the walk alone, whatever the number of parts: clean, with damage, with
// items that look like a cluster or a KLV item inside every frame (where a
// part's walk may begin, and which the walk alone never stands on), and cut
// short.
TEST_F(Scratch, WalkInPartsIsTheWalkAlone) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Bytes one = fixture("ntsc_48k.dv");
    {
        std::ofstream f(path("long.dv"), std::ios::binary);
        for (int i = 0; i < 12; ++i) f.write(reinterpret_cast<const char *>(one.data()), long(one.size()));
    }
    struct Format {
        const char *ext;
        ContainerIndex (*read)(ByteSource &, unsigned);
        Bytes fake;  // an item that reads as one, inside a frame
    };
    const Format formats[] = {
        {"mkv", read_matroska, {0x1F, 0x43, 0xB6, 0x75, 0x88, 0xA3, 0x86, 0x81, 0x00, 0x00, 0x80, 0x00, 0x00}},
        {"mxf", read_mxf, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x18, 0x01, 0x02,
                           0x01, 0x83, 0x00, 0x01, 0x00}},
    };
    auto same = [](const ContainerIndex &a, const ContainerIndex &b) {
        ASSERT_EQ(a.frames.size(), b.frames.size());
        for (size_t i = 0; i < a.frames.size(); ++i) {
            EXPECT_EQ(a.frames[i].offset, b.frames[i].offset) << i;
            EXPECT_EQ(a.frames[i].size, b.frames[i].size) << i;
            EXPECT_EQ(a.frames[i].time, b.frames[i].time) << i;
        }
        ASSERT_EQ(a.problems.size(), b.problems.size());
        for (size_t i = 0; i < a.problems.size(); ++i) {
            EXPECT_EQ(a.problems[i].offset, b.problems[i].offset) << i;
            EXPECT_EQ(a.problems[i].bytes, b.problems[i].bytes) << i;
            EXPECT_EQ(a.problems[i].before_frame, b.problems[i].before_frame) << i;
            EXPECT_EQ(a.problems[i].message, b.problems[i].message) << i;
        }
        ASSERT_EQ(a.pcm.size(), b.pcm.size());
        for (size_t t = 0; t < a.pcm.size(); ++t) {
            ASSERT_EQ(a.pcm[t].chunks.size(), b.pcm[t].chunks.size()) << t;
            for (size_t i = 0; i < a.pcm[t].chunks.size(); ++i) {
                EXPECT_EQ(a.pcm[t].chunks[i].offset, b.pcm[t].chunks[i].offset);
                EXPECT_EQ(a.pcm[t].chunks[i].size, b.pcm[t].chunks[i].size);
            }
        }
        EXPECT_EQ(a.description.tracks.size(), b.description.tracks.size());
    };
    for (const Format &format : formats) {
        SCOPED_TRACE(format.ext);
        const std::string made = path(std::string("made.") + format.ext);
        run(ffmpeg() + "-i " + path("long.dv") + " -c copy " + made);
        const Bytes clean = slurp(made);
        std::vector<FrameEntry> frames;
        {
            auto in = open_input(made);
            frames = format.read(*in, 1).frames;
        }
        ASSERT_EQ(frames.size(), 60u);
        Bytes damaged = clean;
        for (const FrameEntry &f : frames)
            for (uint64_t at = 1000; at + format.fake.size() < f.size; at += 7000)
                std::copy(format.fake.begin(), format.fake.end(), damaged.begin() + long(f.offset + at));
        // Bytes that hold no item, across a frame's header.
        std::fill_n(damaged.begin() + long(frames[27].offset - 300), 150000, uint8_t(0xA5));
        struct Case {
            const char *name;
            Bytes bytes;
        };
        const Case cases[] = {
            {"clean", clean},
            {"damaged", damaged},
            {"damaged and cut", Bytes(damaged.begin(), damaged.begin() + long(damaged.size() * 7 / 10))},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string file = path(std::string(c.name) + "." + format.ext);
            {
                std::ofstream f(file, std::ios::binary | std::ios::trunc);
                f.write(reinterpret_cast<const char *>(c.bytes.data()), long(c.bytes.size()));
            }
            auto in = open_input(file);
            const ContainerIndex alone = format.read(*in, 1);
            EXPECT_GT(alone.frames.size(), 20u);
            EXPECT_EQ(alone.problems.empty(), c.bytes == clean);
            for (unsigned parts : {2u, 3u, 4u, 7u, 16u}) {
                SCOPED_TRACE(parts);
                same(alone, format.read(*in, parts));
            }
        }
    }
}

// A container's PCM tracks read together: their channels in track order, a
// track that starts later silent until it starts, the read as long as the
// longest; a start far past any picture skipped over at once, never read
// through; tracks of two rates refused by name.
TEST(TrackMix, TracksReadTogetherInTrackOrder) {
    Bytes data;
    for (int16_t v : {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102}) data.push_back(uint8_t(v)), data.push_back(0);
    VectorSource in(data);
    const PcmTrack a{"stream 1", 48000, 2, 16, false, false, false, {{0, 16}}, 0, 1};
    const PcmTrack b{"stream 2", 48000, 1, 16, false, false, false, {{16, 6}}, 2.0 / 48000, 2};
    TrackMix mix(in, {a, b});
    EXPECT_EQ(mix.channels(), 3u);
    EXPECT_EQ(tracks_text(mix.tracks()), "the container's PCM streams 1 and 2");
    std::vector<int16_t> got(30, -1);
    ASSERT_EQ(mix.read(got.data(), 10), 5u);
    got.resize(15);
    EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 0, 3, 4, 0, 5, 6, 100, 7, 8, 101, 0, 0, 102}));
    EXPECT_FALSE(mix.sounding());

    PcmTrack far = b;
    far.start_time = 1e9;  // 4.8e13 sample frames of nothing before it
    TrackMix late(in, {far});
    EXPECT_FALSE(late.sounding());
    EXPECT_EQ(late.skip(uint64_t(1) << 62), uint64_t(48000) * 1000000000 + 3);

    PcmTrack other = b;
    other.rate = 44100;
    try {
        TrackMix refused(in, {a, other});
        ADD_FAILURE() << "two rates read together";
    } catch (const InputError &e) {
        EXPECT_NE(std::string(e.what()).find("are not of one sample rate (stream 1 48000 Hz, stream 2 44100 Hz)"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
