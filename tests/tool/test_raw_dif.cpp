// The raw DIF frame source and the byte sources: where frames are found in
// streams that are clean, cut, damaged or padded with garbage. Every stream
// is read through memory in a large and in the smallest window (frames
// straddle windows), through a file and through a FIFO, and all must agree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/errors.h"
#include "dvbuilder.h"
#include "source/byte_source.h"
#include "source/raw_dif.h"
#include "tool_helpers.h"

using namespace dvaudio;
namespace fs = std::filesystem;
using Kind = Frame::Kind;

namespace {

// Frame i of a layout: 1 DIF channel consumer DV, 2 of 50 Mbit/s, 4 of
// 100 Mbit/s; the samples differ from frame to frame.
std::vector<uint8_t> make_frame(uint8_t dsf, uint8_t channels, uint32_t i) {
    std::vector<dvtest::ChannelPlan> plans;
    for (uint8_t c = 0; c < channels; ++c) {
        dvtest::ChannelPlan p = channels == 1   ? dvtest::consumer(dsf)
                                : channels == 2 ? dvtest::dv50(c, dsf)
                                                : dvtest::dv100(c, dsf);
        p.sample16 = [i, c](int half, uint32_t n) { return int16_t(i * 1000 + c * 100 + half * 10 + n); };
        plans.push_back(p);
    }
    return dvtest::build_frame(plans);
}

struct Stream {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> bytes;
    size_t length = 0;  // of one frame
};

Stream make_stream(uint8_t dsf, uint8_t channels, uint32_t count) {
    Stream s;
    for (uint32_t i = 0; i < count; ++i) {
        s.frames.push_back(make_frame(dsf, channels, i));
        s.bytes.insert(s.bytes.end(), s.frames.back().begin(), s.frames.back().end());
    }
    s.length = s.frames[0].size();
    return s;
}

struct Found {
    Kind kind;
    uint64_t offset;
    std::vector<uint8_t> bytes;
};
struct Result {
    std::vector<Found> frames;
    std::vector<Skipped> skipped;
    std::string details;
};

// With in_place, the frames are asked for in place (lend_in_place).
Result read_all(ByteSource &in, size_t window, size_t max_frames, bool in_place = false) {
    auto source = raw_dif_source(in, window);
    if (in_place) source->lend_in_place();
    Result r;
    Batch batch;
    while (source->next_batch(batch, max_frames)) {
        EXPECT_EQ(batch.first_index, r.frames.size());
        EXPECT_LE(batch.frames.size(), max_frames);
        EXPECT_FALSE(batch.frames.empty() && batch.skipped.empty());
        for (const Frame &f : batch.frames) {
            if (!in_place) {
                EXPECT_GE(f.data, batch.buffer.data());
                EXPECT_LE(f.data + f.length, batch.buffer.data() + batch.buffer.size());
            }
            r.frames.push_back({f.kind, f.offset, {f.data, f.data + f.length}});
        }
        source->check_batch(batch);
        r.skipped.insert(r.skipped.end(), batch.skipped.begin(), batch.skipped.end());
    }
    EXPECT_TRUE(batch.frames.empty() && batch.skipped.empty());
    EXPECT_FALSE(source->next_batch(batch, max_frames));
    if (in.size()) {
        EXPECT_EQ(source->position(), *in.size());
    }
    EXPECT_EQ(source->description().format, "raw DIF stream");
    if (!source->description().tracks.empty()) r.details = source->description().tracks[0].details;
    return r;
}

void expect_same(const Result &a, const Result &b, const std::string &how) {
    ASSERT_EQ(a.frames.size(), b.frames.size()) << how;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        EXPECT_EQ(a.frames[i].kind, b.frames[i].kind) << how << ", frame " << i;
        EXPECT_EQ(a.frames[i].offset, b.frames[i].offset) << how << ", frame " << i;
        EXPECT_TRUE(a.frames[i].bytes == b.frames[i].bytes) << how << ", frame " << i;
    }
    ASSERT_EQ(a.skipped.size(), b.skipped.size()) << how;
    for (size_t i = 0; i < a.skipped.size(); ++i) {
        EXPECT_EQ(a.skipped[i].offset, b.skipped[i].offset) << how;
        EXPECT_EQ(a.skipped[i].bytes, b.skipped[i].bytes) << how;
        EXPECT_EQ(a.skipped[i].why, b.skipped[i].why) << how;
        EXPECT_EQ(a.skipped[i].before_frame, b.skipped[i].before_frame) << how;
    }
    EXPECT_EQ(a.details, b.details) << how;
}

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("raw_dif_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Feeds `bytes` into a FIFO from a thread while `read` reads it.
template <typename Read>
void through_fifo(const fs::path &p, const std::vector<uint8_t> &bytes, Read read) {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = ::open(p.c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 65536));
            if (n <= 0) break;
            at += size_t(n);
        }
        if (fd >= 0) ::close(fd);
    });
    auto in = open_input(p.string());
    read(*in);
    writer.join();
}

using dvtest::on_one_cpu;

// The stream read from memory (large window; smallest window, one and a few
// frames a batch), from a file and from a FIFO: all the same.
Result read_everywhere(const std::vector<uint8_t> &bytes) {
    auto memory = memory_source(bytes.data(), bytes.size());
    const Result r = read_all(*memory, kRawWindow, 1000);
    expect_same(r, read_all(*memory, kRawMinWindow, 1), "smallest window, 1 frame a batch");
    expect_same(r, read_all(*memory, kRawMinWindow, 5), "smallest window, 5 frames a batch");
    TempDir dir;
    write_file(dir / "stream.dv", bytes);
    auto file = open_input((dir / "stream.dv").string());
    expect_same(r, read_all(*file, kRawWindow, 64), "file");
    expect_same(r, read_all(*file, kRawWindow, 64, true), "file in place");
    expect_same(r, read_all(*file, kRawMinWindow, 5, true), "file in place, smallest window, 5 frames a batch");
    on_one_cpu([&] {
        // Without the thread that makes the pages ready ahead.
        auto pinned = open_input((dir / "stream.dv").string());
        expect_same(r, read_all(*pinned, kRawMinWindow, 5, true), "file in place on one CPU");
    });
    through_fifo(dir / "fifo", bytes, [&](ByteSource &in) {
        EXPECT_FALSE(in.seekable());
        expect_same(r, read_all(in, kRawMinWindow, 7), "FIFO");
    });
    return r;
}

// Frame i of `s` whole at `offset`.
void expect_whole(const Result &r, size_t index, const Stream &s, size_t frame, uint64_t offset) {
    ASSERT_LT(index, r.frames.size());
    EXPECT_EQ(r.frames[index].kind, Kind::whole) << "frame " << index;
    EXPECT_EQ(r.frames[index].offset, offset) << "frame " << index;
    EXPECT_TRUE(r.frames[index].bytes == s.frames[frame]) << "frame " << index;
}

void expect_skipped(const Skipped &s, uint64_t offset, uint64_t bytes, const std::string &why,
                    uint64_t before_frame) {
    EXPECT_EQ(s.offset, offset);
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.why, why);
    EXPECT_EQ(s.before_frame, before_frame);
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

TEST(RawDif, CleanStreams) {
    struct Case {
        uint8_t dsf, channels;
        const char *details;
    } cases[] = {
        {0, 1, "525/60, 1 DIF channel"},  {1, 1, "625/50, 1 DIF channel"},
        {0, 2, "525/60, 2 DIF channels"}, {1, 2, "625/50, 2 DIF channels"},
        {0, 4, "525/60, 4 DIF channels"}, {1, 4, "625/50, 4 DIF channels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.details);
        const Stream s = make_stream(c.dsf, c.channels, 5);
        const Result r = read_everywhere(s.bytes);
        ASSERT_EQ(r.frames.size(), 5u);
        for (size_t i = 0; i < 5; ++i) expect_whole(r, i, s, i, i * s.length);
        EXPECT_TRUE(r.skipped.empty());
        EXPECT_EQ(r.details, c.details);
    }
}

// Streams written by an independent encoder, and the bundled sample.
TEST(RawDif, EncoderFiles) {
    for (const std::string &path :
         {std::string(DV_TESTDATA) + "/ntsc_48k.dv", std::string(DV_TESTDATA) + "/pal_48k.dv",
          std::string(DV_TESTDATA) + "/dv50_ntsc.dv", std::string(DV_SAMPLES) + "/sample.dv"}) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty());
        const Result r = read_everywhere(bytes);
        ASSERT_FALSE(r.frames.empty());
        const size_t length = r.frames[0].bytes.size();
        EXPECT_EQ(r.frames.size() * length, bytes.size());
        for (const Found &f : r.frames) EXPECT_EQ(f.kind, Kind::whole);
        EXPECT_TRUE(r.skipped.empty());
    }
}

// Bytes without DIF structure are skipped as one "no DV data" each, however
// many windows they span, and the frames around keep their bytes.
TEST(RawDif, GarbageIsSkipped) {
    std::vector<uint8_t> out_of_order;  // DIF block IDs, none where the layout puts it
    for (uint32_t i = 1; i <= 2000; ++i) {
        uint8_t block[80];
        std::memset(block, 0xFF, sizeof block);
        block[0] = uint8_t((i % 5) << 5 | 0x1F);
        block[1] = uint8_t((i % 10) << 4 | 0x07);
        block[2] = uint8_t(i % 7);
        out_of_order.insert(out_of_order.end(), block, block + 80);
    }
    struct Case {
        const char *name;
        uint8_t dsf, channels;
        uint32_t before;  // frame index the garbage goes before (5: the end)
        std::vector<uint8_t> garbage;
    } cases[] = {
        {"zeros at the start", 0, 1, 0, std::vector<uint8_t>(1000, 0)},
        {"seven bytes at the start", 1, 2, 0, std::vector<uint8_t>(7, 0xFF)},
        {"noise in the middle", 0, 2, 2, noise(300001, 1)},
        {"zeros over several windows", 1, 1, 3, std::vector<uint8_t>(5000000, 0)},
        {"block IDs out of order", 0, 1, 2, out_of_order},
        {"noise at the end", 1, 4, 5, noise(12345, 2)},
        {"zeros at the end", 0, 1, 5, std::vector<uint8_t>(500, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = make_stream(c.dsf, c.channels, 5);
        std::vector<uint8_t> bytes = s.bytes;
        bytes.insert(bytes.begin() + ptrdiff_t(c.before * s.length), c.garbage.begin(), c.garbage.end());
        const Result r = read_everywhere(bytes);
        ASSERT_EQ(r.frames.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            expect_whole(r, i, s, i, i * s.length + (i >= c.before ? c.garbage.size() : 0));
        ASSERT_EQ(r.skipped.size(), 1u);
        expect_skipped(r.skipped[0], c.before * s.length, c.garbage.size(), kNoDvData, c.before);
    }
}

// A frame whose start is missing before the first frame, and a frame the
// stream ends inside, are each one skip that says "partial frame", wherever
// the cut falls (at a DIF channel, inside a DIF sequence, inside a block).
TEST(RawDif, PartialFramesAtTheEdges) {
    struct Case {
        const char *name;
        uint8_t dsf, channels;
        size_t front, back;      // bytes cut off the stream's start and end
        size_t garbage;          // zeros put before the stream
        std::vector<Skipped> want;  // offsets in the stream as read
    } cases[] = {
        {"starts at DIF channel 1", 0, 2, 120000, 0, 0, {{0, 120000, kPartialFrame, 0}}},
        {"starts inside a DIF sequence", 0, 1, 30040, 0, 0, {{0, 89960, kPartialFrame, 0}}},
        {"starts inside a block", 1, 1, 100001, 0, 0, {{0, 43999, kPartialFrame, 0}}},
        {"starts inside DIF channel 2 of 4", 1, 4, 300000, 0, 0, {{0, 276000, kPartialFrame, 0}}},
        {"garbage, then a partial frame", 0, 1, 60000, 0, 1000,
         {{0, 1000, kNoDvData, 0}, {1000, 60000, kPartialFrame, 0}}},
        {"ends inside a DIF sequence", 0, 1, 0, 50000, 0, {{480000, 70000, kPartialFrameAtEnd, 4}}},
        {"ends after DIF channel 0 of 2", 0, 2, 0, 120000, 0, {{960000, 120000, kPartialFrameAtEnd, 4}}},
        {"ends 100 bytes into a frame", 1, 1, 0, 143900, 0, {{576000, 100, kPartialFrameAtEnd, 4}}},
        {"both ends", 1, 2, 150000, 100000, 0,
         {{0, 138000, kPartialFrame, 0}, {3 * 288000 + 138000, 188000, kPartialFrameAtEnd, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = make_stream(c.dsf, c.channels, 5);
        std::vector<uint8_t> bytes(c.garbage, 0);
        bytes.insert(bytes.end(), s.bytes.begin() + ptrdiff_t(c.front), s.bytes.end() - ptrdiff_t(c.back));
        const Result r = read_everywhere(bytes);
        const size_t first = c.front ? 1 : 0, last = c.back ? 4 : 5;
        ASSERT_EQ(r.frames.size(), last - first);
        for (size_t i = first; i < last; ++i)
            expect_whole(r, i - first, s, i, c.garbage + i * s.length - c.front);
        ASSERT_EQ(r.skipped.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            expect_skipped(r.skipped[i], c.want[i].offset, c.want[i].bytes, c.want[i].why, c.want[i].before_frame);
            if (c.want[i].why != kNoDvData) {
                EXPECT_EQ(r.skipped[i].why.rfind("partial frame", 0), 0u);
            }
        }
    }
}

// Bytes cut out of one frame: that frame becomes one damaged frame in its
// place (from its start to the next frame's start), every other frame stays
// whole, so the count of frames is the count written.
TEST(RawDif, FrameCutShortKeepsItsPlace) {
    struct Case {
        const char *name;
        uint8_t dsf, channels;
        uint32_t frame;
        size_t from, bytes;  // cut out, from `from` bytes into the frame
    } cases[] = {
        {"second half of a 525/60 frame", 0, 1, 3, 60000, 60000},
        {"60000 bytes from inside a DIF sequence", 0, 1, 3, 30040, 60000},
        {"first half of a frame", 0, 1, 3, 0, 60000},
        {"625/50, inside a DIF sequence", 1, 1, 2, 50000, 60000},
        {"the last blocks of the last DIF sequence", 0, 1, 2, 119200, 800},
        {"seven bytes", 0, 1, 1, 5000, 7},
        {"one block of DIF channel 1", 1, 2, 1, 200000, 80},
        {"half of DIF channel 1: channel 1 runs into the next frame", 0, 2, 2, 180000, 60000},
        {"all of DIF channel 1", 0, 2, 2, 120000, 120000},
        {"DIF channels 2 and 3 of 4", 1, 4, 1, 288000, 288000},
        {"DIF channel 0 of 2", 1, 2, 3, 0, 144000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = make_stream(c.dsf, c.channels, 6);
        std::vector<uint8_t> bytes = s.bytes;
        const size_t at = c.frame * s.length + c.from;
        bytes.erase(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + c.bytes));
        const Result r = read_everywhere(bytes);
        ASSERT_EQ(r.frames.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            if (i == c.frame) continue;
            expect_whole(r, i, s, i, i * s.length - (i > c.frame ? c.bytes : 0));
        }
        const Found &d = r.frames[c.frame];
        EXPECT_EQ(d.kind, Kind::damaged);
        EXPECT_EQ(d.offset, c.frame * s.length);
        EXPECT_EQ(d.bytes.size(), s.length - c.bytes);
        EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), bytes.begin() + ptrdiff_t(d.offset)));
        EXPECT_TRUE(r.skipped.empty());
    }
}

// A cut from inside one frame to inside the next leaves two damaged frames,
// split where the rest of the second begins.
TEST(RawDif, CutAcrossAFrameBoundary) {
    const Stream s = make_stream(0, 1, 8);
    std::vector<uint8_t> bytes = s.bytes;
    bytes.erase(bytes.begin() + 3 * 120000 + 60000, bytes.begin() + 4 * 120000 + 30000);
    const Result r = read_everywhere(bytes);
    ASSERT_EQ(r.frames.size(), 8u);
    for (size_t i : {0, 1, 2}) expect_whole(r, i, s, i, i * 120000);
    EXPECT_EQ(r.frames[3].kind, Kind::damaged);
    EXPECT_EQ(r.frames[3].offset, 3 * 120000u);
    EXPECT_EQ(r.frames[3].bytes.size(), 60000u);
    EXPECT_EQ(r.frames[4].kind, Kind::damaged);
    EXPECT_EQ(r.frames[4].offset, 3 * 120000u + 60000);
    EXPECT_EQ(r.frames[4].bytes.size(), 90000u);
    for (size_t i : {5, 6, 7}) expect_whole(r, i, s, i, i * 120000 - 90000);
    EXPECT_TRUE(r.skipped.empty());
}

// Bytes put into a frame: that frame, with them, is one damaged frame.
TEST(RawDif, BytesPutIntoAFrame) {
    struct Case {
        const char *name;
        uint8_t dsf, channels;
        uint32_t frame;
        size_t at;
        std::vector<uint8_t> garbage;
    } cases[] = {
        {"noise inside a DIF sequence", 0, 1, 3, 50000, noise(26154, 4)},
        {"zeros before a DIF sequence", 0, 1, 2, 36000, std::vector<uint8_t>(5000, 0)},
        {"noise between DIF channels", 0, 2, 1, 120000, noise(1000, 5)},
        {"zeros in DIF channel 2 of 4", 1, 4, 2, 300000, std::vector<uint8_t>(70000, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = make_stream(c.dsf, c.channels, 5);
        std::vector<uint8_t> bytes = s.bytes;
        bytes.insert(bytes.begin() + ptrdiff_t(c.frame * s.length + c.at), c.garbage.begin(), c.garbage.end());
        const Result r = read_everywhere(bytes);
        ASSERT_EQ(r.frames.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            if (i == c.frame) continue;
            expect_whole(r, i, s, i, i * s.length + (i > c.frame ? c.garbage.size() : 0));
        }
        EXPECT_EQ(r.frames[c.frame].kind, Kind::damaged);
        EXPECT_EQ(r.frames[c.frame].offset, c.frame * s.length);
        EXPECT_EQ(r.frames[c.frame].bytes.size(), s.length + c.garbage.size());
        EXPECT_TRUE(r.skipped.empty());
    }
}

// Damage that leaves the bytes in place: a damaged first header block alone
// is mended and the frame is whole; more damage at the frame's start makes
// it a damaged frame of its full length; a few damaged block IDs elsewhere
// are tolerated.
TEST(RawDif, DamageInPlace) {
    auto ids = [](std::vector<size_t> blocks) {
        return [blocks](uint8_t *f) {
            for (size_t b : blocks) std::memset(f + 80 * b, 0, 3);
        };
    };
    struct Case {
        const char *name;
        uint8_t dsf, channels;
        uint32_t frame;
        std::function<void(uint8_t *)> damage;
        Kind kind;
    } cases[] = {
        {"first header block", 0, 1, 2, [](uint8_t *f) { std::memset(f, 0, 8); }, Kind::whole},
        {"first header block of the first frame", 1, 1, 0, [](uint8_t *f) { std::memset(f, 0, 8); }, Kind::whole},
        {"first header block of DIF channel 1", 1, 2, 2, [](uint8_t *f) { std::memset(f + 144000, 0xFF, 8); },
         Kind::whole},
        {"a header block inside the frame", 0, 1, 2, ids({150 * 4}), Kind::whole},
        {"a few block IDs", 0, 1, 2, ids({150 * 2 + 6, 150 * 5 + 1, 150 * 7 + 3, 150 * 9 + 149}), Kind::whole},
        {"two block IDs in one DIF sequence", 1, 1, 2, ids({150 * 3 + 70, 150 * 3 + 134}), Kind::whole},
        {"header and subcode block", 0, 1, 2, ids({0, 1}), Kind::damaged},
        {"the first DIF sequence", 1, 1, 2, [](uint8_t *f) { std::memset(f, 0, 12000); }, Kind::damaged},
        {"the first 500 bytes", 0, 2, 2, [](uint8_t *f) { std::memset(f, 0x5A, 500); }, Kind::damaged},
        {"the last frame's first DIF sequence", 0, 1, 4, [](uint8_t *f) { std::memset(f, 0, 12000); },
         Kind::damaged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = make_stream(c.dsf, c.channels, 5);
        std::vector<uint8_t> bytes = s.bytes;
        c.damage(bytes.data() + c.frame * s.length);
        const Result r = read_everywhere(bytes);
        ASSERT_EQ(r.frames.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            if (i == c.frame) continue;
            expect_whole(r, i, s, i, i * s.length);
        }
        const Found &f = r.frames[c.frame];
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.offset, c.frame * s.length);
        // The bytes as read; a whole frame has the first header block of
        // each DIF channel as written.
        std::vector<uint8_t> want(bytes.begin() + ptrdiff_t(f.offset), bytes.begin() + ptrdiff_t(f.offset + s.length));
        const size_t channel = c.dsf ? 144000 : 120000;
        for (size_t at = 0; c.kind == Kind::whole && at < s.length; at += channel)
            std::copy_n(s.frames[c.frame].begin() + ptrdiff_t(at), 8, want.begin() + ptrdiff_t(at));
        EXPECT_TRUE(f.bytes == want);
        EXPECT_TRUE(r.skipped.empty());
    }
}

// Between a frame and the next, DIF sequences without their frame's start
// are that frame, damaged, in its place.
TEST(RawDif, FrameWithoutItsStartBetweenFrames) {
    const Stream s = make_stream(1, 1, 5);
    std::vector<uint8_t> bytes = s.bytes;
    bytes.erase(bytes.begin() + 2 * 144000, bytes.begin() + 2 * 144000 + 50001);
    const Result r = read_everywhere(bytes);
    ASSERT_EQ(r.frames.size(), 5u);
    EXPECT_EQ(r.frames[2].kind, Kind::damaged);
    EXPECT_EQ(r.frames[2].offset, 2 * 144000u);
    EXPECT_EQ(r.frames[2].bytes.size(), 144000u - 50001);
    for (size_t i : {3, 4}) expect_whole(r, i, s, i, i * 144000 - 50001);
    EXPECT_TRUE(r.skipped.empty());
}

// A change of the number of DIF channels that lasts is not damage.
TEST(RawDif, LayoutChanges) {
    for (const auto &[first, second] : {std::pair{2, 1}, std::pair{1, 2}, std::pair{4, 2}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second) + " DIF channels");
        const Stream a = make_stream(0, uint8_t(first), 3), b = make_stream(0, uint8_t(second), 3);
        std::vector<uint8_t> bytes = a.bytes;
        bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
        const Result r = read_everywhere(bytes);
        ASSERT_EQ(r.frames.size(), 6u);
        for (size_t i = 0; i < 3; ++i) {
            expect_whole(r, i, a, i, i * a.length);
            expect_whole(r, i + 3, b, i, a.bytes.size() + i * b.length);
        }
        EXPECT_TRUE(r.skipped.empty());
    }
}

// 100 Mbit/s frames at an odd offset in the smallest window: nearly every
// frame straddles two windows.
TEST(RawDif, FramesStraddleWindows) {
    const Stream s = make_stream(1, 4, 9);
    std::vector<uint8_t> bytes(13, 0);
    bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
    auto memory = memory_source(bytes.data(), bytes.size());
    const Result r = read_all(*memory, kRawMinWindow, 2);
    ASSERT_EQ(r.frames.size(), 9u);
    for (size_t i = 0; i < 9; ++i) expect_whole(r, i, s, i, 13 + i * s.length);
    ASSERT_EQ(r.skipped.size(), 1u);
    expect_skipped(r.skipped[0], 0, 13, kNoDvData, 0);
}

// A file that shrinks while it is read: an InputError that says so, and the
// frames handed on before stay good.
TEST(RawDif, ShrinkingFile) {
    const Stream s = make_stream(0, 1, 20);
    for (const off_t to : {off_t(1800000), off_t(0)}) {
        SCOPED_TRACE(to);
        TempDir dir;
        write_file(dir / "stream.dv", s.bytes);
        auto in = open_input((dir / "stream.dv").string());
        auto source = raw_dif_source(*in, kRawMinWindow);
        Batch first, second;
        ASSERT_TRUE(source->next_batch(first, 2));
        ASSERT_EQ(first.frames.size(), 2u);
        const int fd = ::open((dir / "stream.dv").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, to), 0);
        ::close(fd);
        try {
            while (source->next_batch(second, 2)) {
            }
            ADD_FAILURE() << "no error";
        } catch (const InputError &e) {
            // The file's size now, wherever the read that found it shorter began.
            EXPECT_EQ(std::string(e.what()), "the file shrank while it was read (2400000 bytes at open, now ends at " +
                                                 std::to_string(to) + ")");
        }
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(std::equal(s.frames[i].begin(), s.frames[i].end(), first.frames[i].data));
    }
}

// The same, with the frames in place in the mapped file: the next batch
// fails as before, and a batch handed on before fails its check where the
// file lost its bytes (they read as zeros, without a fault); where the file
// still holds them, they are good. A file cut short and grown again to its
// size fails the check too when a lost byte was read meanwhile.
static void shrink_in_place() {
    const Stream s = make_stream(0, 1, 20);
    const std::string open_size = "the file shrank while it was read (2400000 bytes at open, now ends at ";
    for (const off_t to : {off_t(1800000), off_t(0)}) {
        SCOPED_TRACE(to);
        TempDir dir;
        write_file(dir / "stream.dv", s.bytes);
        auto in = open_input((dir / "stream.dv").string());
        auto source = raw_dif_source(*in, kRawMinWindow);
        source->lend_in_place();
        Batch first, second;
        ASSERT_TRUE(source->next_batch(first, 2));
        ASSERT_EQ(first.frames.size(), 2u);
        EXPECT_EQ(first.buffer.size(), 0u);  // nothing copied
        source->check_batch(first);
        ASSERT_EQ(::truncate((dir / "stream.dv").c_str(), to), 0);
        try {
            while (source->next_batch(second, 2)) {
            }
            ADD_FAILURE() << "no error";
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()), open_size + std::to_string(std::max<off_t>(to, 2 * s.length)) + ")");
        }
        if (to >= off_t(2 * s.length)) {
            source->check_batch(first);
            for (size_t i = 0; i < 2; ++i)
                EXPECT_TRUE(std::equal(s.frames[i].begin(), s.frames[i].end(), first.frames[i].data));
        } else {
            EXPECT_EQ(first.frames[1].data[0], 0);  // read after it was lost
            try {
                source->check_batch(first);
                ADD_FAILURE() << "no error";
            } catch (const InputError &e) {
                EXPECT_EQ(std::string(e.what()), open_size + "0)");
            }
            ASSERT_EQ(::truncate((dir / "stream.dv").c_str(), off_t(s.bytes.size())), 0);
            EXPECT_THROW(source->check_batch(first), InputError);
        }
    }
}
// (with the thread that makes the pages ready ahead, and on one CPU without)
TEST(RawDif, ShrinkingFileInPlace) {
    shrink_in_place();
    on_one_cpu(shrink_in_place);
}

// Streams damaged at random (bytes cut out, garbage put in, bytes
// overwritten): every byte is in exactly one frame or skip, in order, a
// whole frame has the length of its DIF channels, and every way of reading
// gives the same.
TEST(RawDif, RandomDamageCoversEveryByte) {
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const uint8_t dsf = uint8_t(round % 2), channels = uint8_t(1 << (round / 2 % 3));
        std::vector<uint8_t> bytes = make_stream(dsf, channels, 6).bytes;
        for (int k = 0; k < 4; ++k) {
            const size_t at = rng() % bytes.size(), n = 1 + rng() % 70000;
            switch (rng() % 3) {
            case 0:
                bytes.erase(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(std::min(at + n, bytes.size())));
                break;
            case 1: {
                const std::vector<uint8_t> g = rng() % 2 ? noise(n, rng()) : std::vector<uint8_t>(n, 0);
                bytes.insert(bytes.begin() + ptrdiff_t(at), g.begin(), g.end());
                break;
            }
            default:
                std::fill(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(std::min(at + n / 8, bytes.size())),
                          uint8_t(rng()));
            }
        }
        const Result r = read_everywhere(bytes);
        uint64_t at = 0;
        size_t f = 0, k = 0;
        while (f < r.frames.size() || k < r.skipped.size()) {
            if (k < r.skipped.size() && r.skipped[k].offset == at) {
                EXPECT_EQ(r.skipped[k].before_frame, f);
                at += r.skipped[k++].bytes;
                continue;
            }
            ASSERT_LT(f, r.frames.size());
            ASSERT_EQ(r.frames[f].offset, at);
            if (r.frames[f].kind == Kind::whole) {
                EXPECT_EQ(r.frames[f].bytes.size() % (dsf ? 144000 : 120000), 0u);
            }
            at += r.frames[f++].bytes.size();
        }
        EXPECT_EQ(at, bytes.size());
    }
}

TEST(ByteSource, MemoryFileAndFifo) {
    const std::vector<uint8_t> bytes = noise(1000, 3);
    auto memory = memory_source(bytes.data(), bytes.size(), "name");
    EXPECT_EQ(memory->name(), "name");
    EXPECT_EQ(memory->size(), 1000u);
    EXPECT_TRUE(memory->seekable());
    uint8_t buf[100];
    EXPECT_EQ(memory->read_at(950, buf, 100), 50u);
    EXPECT_TRUE(std::equal(buf, buf + 50, bytes.begin() + 950));
    EXPECT_EQ(memory->read_at(2000, buf, 100), 0u);

    TempDir dir;
    write_file(dir / "file", bytes);
    auto file = open_input((dir / "file").string());
    EXPECT_EQ(file->name(), (dir / "file").string());
    EXPECT_EQ(file->size(), 1000u);
    EXPECT_TRUE(file->seekable());
    EXPECT_EQ(file->read_at(900, buf, 100), 100u);
    EXPECT_TRUE(std::equal(buf, buf + 100, bytes.begin() + 900));
    EXPECT_EQ(file->read_at(10, buf, 10), 10u);  // back again
    EXPECT_TRUE(std::equal(buf, buf + 10, bytes.begin() + 10));
    EXPECT_EQ(file->read_at(995, buf, 100), 5u);

    through_fifo(dir / "fifo", bytes, [&](ByteSource &in) {
        EXPECT_EQ(in.name(), (dir / "fifo").string());
        EXPECT_FALSE(in.size());
        EXPECT_FALSE(in.seekable());
        EXPECT_EQ(in.read_at(0, buf, 10), 10u);
        EXPECT_TRUE(std::equal(buf, buf + 10, bytes.begin()));
        EXPECT_EQ(in.read_at(500, buf, 10), 10u);  // 490 bytes dropped
        EXPECT_TRUE(std::equal(buf, buf + 10, bytes.begin() + 500));
        EXPECT_THROW(in.read_at(0, buf, 10), std::logic_error);
        EXPECT_EQ(in.read_at(950, buf, 100), 50u);
        EXPECT_TRUE(std::equal(buf, buf + 50, bytes.begin() + 950));
        EXPECT_EQ(in.read_at(1000, buf, 100), 0u);
    });
}

TEST(ByteSource, OpenErrors) {
    TempDir dir;
    struct Case {
        std::string path, message;
    } cases[] = {
        {(dir / "missing.dv").string(), "cannot open: No such file or directory"},
        {(dir / "").string(), "cannot open: Is a directory"},
    };
    for (const Case &c : cases) {
        try {
            open_input(c.path);
            ADD_FAILURE() << c.path;
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
