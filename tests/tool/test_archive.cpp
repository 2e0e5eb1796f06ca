// The deliverables archives read: the dvrescue XML (checked with xmllint
// against the dvrescue schema, then read back), framemd5 (against ffmpeg's),
// the validation result and the characterisation XML.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "app/console.h"
#include "app/info.h"
#include "app/pool.h"
#include "decode/decode.h"
#include "dv_internal.h"
#include "core/md5.h"
#include "dvbuilder.h"
#include "app/info_xml.h"
#include "report/json_lines.h"
#include "app/validate.h"
#include "report/xml.h"
#include "sink/framemd5.h"
#include "source/open.h"
#include "timeline/recordings.h"
#include "tool_helpers.h"

namespace fs = std::filesystem;
using namespace dvaudio;

namespace {

using dvtest::have;

using dvtest::quote;

// Reads in binary mode, so the DV bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error, so callers notice it through a size check or a comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory for one test.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The names of parameterised tests contain '/', which would turn the folder name into
        // nested directories.
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("dvaudio_archive_" + std::to_string(::getpid()) + "_" + name);
        // A run that died before TearDown may have left a folder of this name behind; clearing it
        // first keeps old files out of the test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// An element read back: its name, attributes and child elements.
struct Node {
    std::string name, ns;
    std::map<std::string, std::string> attrs;
    std::vector<Node> kids;
    std::string text;
    // Looks at direct children alone and keeps document order. The pointers refer into this node's
    // kids, so the node has to outlive the result: the tests keep the parsed root in a named
    // variable for that reason.
    std::vector<const Node *> all(const std::string &n) const {
        std::vector<const Node *> out;
        for (const Node &k : kids)
            if (k.name == n) out.push_back(&k);
        return out;
    }
    // An absent attribute reads as "", the same as an empty one. Where the difference matters, the
    // tests compare the whole attrs map instead.
    std::string attr(const std::string &a) const {
        auto it = attrs.find(a);
        return it == attrs.end() ? "" : it->second;
    }
};

// Copies an element and, by recursion, everything below it into plain values, so that nothing in
// the result points into the libxml2 tree and parse() can free the document straight after.
Node to_node(xmlNode *e) {
    Node n;
    n.name = reinterpret_cast<const char *>(e->name);
    if (e->ns && e->ns->href) n.ns = reinterpret_cast<const char *>(e->ns->href);
    for (xmlAttr *a = e->properties; a; a = a->next) {
        // libxml2 allocates this string for the caller, so it is copied into the map and then
        // released with xmlFree.
        xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
        n.attrs[reinterpret_cast<const char *>(a->name)] = reinterpret_cast<const char *>(v);
        xmlFree(v);
    }
    for (xmlNode *c = e->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) n.kids.push_back(to_node(c));
        // Collects the text directly inside this element, including any white space between child
        // elements, so text is worth comparing for elements without children.
        if (c->type == XML_TEXT_NODE) n.text += reinterpret_cast<const char *>(c->content);
    }
    return n;
}

// Parses XML text; fails the test when it is not well-formed.
Node parse(const std::string &xml) {
    // XML_PARSE_NONET keeps the parser off the network. The name "in.xml" is just a label for the
    // parser's messages; the text comes from memory.
    xmlDoc *doc = xmlReadMemory(xml.data(), int(xml.size()), "in.xml", nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr) << xml;
    // EXPECT_NE records the failure but does not return, so an empty node is handed back; the
    // caller's own checks on the number of children then stop the test.
    if (!doc) return {};
    Node n = to_node(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return n;
}

const std::string dvrescue_xsd = DVRESCUE_XSD;

// xmllint against the dvrescue schema; false (with the test skipped, or
// failed on CI, which has both) when xmllint or the schema is absent.
bool schema_valid(const std::string &file, bool &skipped) {
    skipped = !have("xmllint") || !fs::exists(dvrescue_xsd);
    if (skipped) return false;
    return std::system(("xmllint --noout --schema " + quote(dvrescue_xsd) + " " + quote(file)).c_str()) == 0;
}

// A macro and not a function because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test body itself. Nothing after a skipped check runs, so it belongs at the
// end of a test. The mere presence of the CI variable counts, whatever its value.
#define EXPECT_SCHEMA_VALID(file)                                                                           \
    do {                                                                                                    \
        bool skipped_ = false;                                                                              \
        const bool valid_ = schema_valid(file, skipped_);                                                   \
        if (skipped_ && std::getenv("CI")) FAIL() << "xmllint or " << dvrescue_xsd << " is absent on CI";          \
        if (skipped_) GTEST_SKIP() << "xmllint or " << dvrescue_xsd << " is absent: the schema check is skipped"; \
        EXPECT_TRUE(valid_) << read_file(file);                                                             \
    } while (0)

// The frames' attributes and children as text, for comparing exactly:
// "n=3 pos=... | dseq 0: aud t=1 n=1 | aud t=1 n=3 n_even=2".
std::string describe(const Node &frame) {
    std::string s;
    // The map sorts attributes by name, so the text does not depend on the order the writer used:
    // "full_conceal_aud" comes before "n", and "n" before "pos".
    for (const auto &[k, v] : frame.attrs) s += (s.empty() ? "" : " ") + k + "=" + v;
    for (const Node &c : frame.kids) {
        s += " | " + c.name;
        // For a dseq just its number and its children are printed; another child, such as the
        // frame-wide aud totals, is printed with all its attributes.
        if (c.name == "dseq") {
            s += " " + c.attr("n") + ":";
            for (const Node &a : c.kids) {
                s += " " + a.name;
                for (const auto &[k, v] : a.attrs) s += " " + k + "=" + v;
            }
        } else {
            for (const auto &[k, v] : c.attrs) s += " " + k + "=" + v;
        }
    }
    return s;
}

// A 525/60, 16-bit stereo configuration; the hand-made reports vary the rate alone.
// dvrescue_xml_of overwrites the other fields with what the decoder found.
ReportConfig report_config(int32_t rate) {
    ReportConfig c;
    c.dsf = 0;
    c.rate = rate;
    c.bits = 16;
    c.channels = 2;
    return c;
}

// Frames per second of 525/60 video. One frame lasts 1001/30000 s, about 0.033367 s, so frame 2
// starts at 0.066733 s.
const double rate525 = 30000.0 / 1001.0;

// The dvrescue XML of a file through the frame source and the decode stage,
// with the report's frames made as `report` makes them.
std::string dvrescue_xml_of(const std::string &file) {
    // The frame source is opened on *input, so the input is declared first: locals are destroyed
    // in reverse order, and it outlives the source.
    std::unique_ptr<ByteSource> input = open_input(file);
    std::unique_ptr<FrameSource> source = open_frame_source(*input);
    std::ostringstream out;
    DvrescueXml xml(out, {file, source->description().format, input->size().value_or(0)}, "1.0.0");
    RecordingSplitter splitter;
    std::optional<Config> config;
    int runs = 0;
    double pts = 0;
    Batch batch;
    DecodedFrame d;
    DecodeOptions options;
    options.measure = true;
    while (source->next_batch(batch, 64))
        for (size_t i = 0; i < batch.frames.size(); ++i) {
            const Frame &fr = batch.frames[i];
            // The frame's number in the whole stream. The loop index starts again at 0 with every
            // batch, so it cannot serve for this.
            const uint64_t index = batch.first_index + i;
            decode_frame(fr, options, d);
            // A frame without decoded audio cannot change the configuration; it stays in the run
            // of the last frame that had audio.
            const bool changed = d.kind == FrameKind::audio && (!config || !(*config == d.config));
            // The first configuration is a change for the XML but no reason to split, since
            // nothing came before it to differ from. Hence the extra test that a configuration is
            // already set.
            const Split split = splitter.feed(index, d.meta, d.dsf, changed && config.has_value());
            // The configuration goes to the writer before the first frame that refers to it. Every
            // change adds a new one, even when an earlier configuration returns: A, B, A makes
            // three runs.
            if (changed) {
                ReportConfig c = report_config(d.config.rate);
                c.dsf = d.config.dsf;
                c.bits = d.config.bits;
                c.channels = d.config.channels();
                xml.add_config(c);
                config = d.config;
                ++runs;
            }
            ReportFrame f;
            f.frame = index;
            f.byte_position = fr.offset;
            f.pts = pts;
            // The time is summed frame by frame because a stream may switch between 525/60 and
            // 625/50. Ten frames of 1001/30000 s followed by three of 1/25 s put frame 13 at
            // 0.333667 + 0.12 = 0.453667 s. The sum grows after f.pts is set, so pts is the
            // frame's start.
            pts += 1.0 / frame_rate(d.dsf);
            if (d.meta.timecode) f.timecode = format_timecode(*d.meta.timecode);
            if (d.meta.date) f.rec_date = format_date(*d.meta.date);
            if (d.meta.time) f.rec_time = format_time(*d.meta.time);
            f.rec_start = d.meta.rec_start;
            f.rec_end = d.meta.rec_end;
            f.timecode_jump = split.has(SplitReason::timecode_jump);
            f.date_jump = split.has(SplitReason::date_jump);
            // Index of the configuration added last; it is -1 for frames that precede the first
            // audio.
            f.config = runs - 1;
            // What the source says comes first: a gap or a damaged frame keeps that kind whatever
            // the decoder made of it. The decoder's verdict decides for the rest, and whatever is
            // neither audio nor no_audio counts as refused.
            f.kind = fr.kind == Frame::Kind::gap       ? ReportFrame::Kind::gap
                     : fr.kind == Frame::Kind::damaged ? ReportFrame::Kind::damaged
                     : d.kind == FrameKind::audio      ? ReportFrame::Kind::audio
                     : d.kind == FrameKind::no_audio    ? ReportFrame::Kind::no_audio
                                                       : ReportFrame::Kind::refused;
            xml.add_frame(f, xml_frame_facts(fr, d));
        }
    xml.finish();
    return out.str();
}

}  // namespace

// ---------------------------------------------------------------- dvrescue XML

TEST(DifBlockAudio, BlocksAreCountedPerDifSequenceAndParity) {
    // 525/60, 48 kHz, 16-bit stereo: channel 0 in sequences 0-4, channel 1
    // in 5-9. A tone, with three blocks error-coded (sequences 0, 1, 6) and
    // two blocks filled with one value (sequence 3: 256, sequence 8: 0).
    const uint32_t count = 1602;
    // Interleaved stereo: sample n of channel k is at n * 2 + k.
    std::vector<int16_t> pcm(size_t(count) * 2);
    const std::vector<SubchannelPlace> places = {{0, 0, 0}, {0, 1, 0}};
    // The 5 is the number of DIF sequences one channel occupies in 525/60, so the position's
    // sequence runs from 0 to 4 within that channel.
    auto block_of = [](uint32_t n) { return dv_audioposition(n, 5); };
    for (uint32_t n = 0; n < count; ++n)
        for (unsigned k = 0; k < 2; ++k) {
            const dv_position p = block_of(n);
            // Channel 1 starts five sequences later: its position in sequence 1 is DIF sequence 6
            // of the frame, where the third error-coded block lies.
            const uint32_t seq = k * 5 + p.sequence;
            int16_t v = int16_t(8000 * std::sin(n * 0.05 + k));
            // Here and below the value depends on the block alone, so all samples of a chosen
            // block are replaced. The tone stays within 8000 either way and cannot produce the
            // error value -32768 by itself.
            if ((seq == 0 && p.block == 2) || (seq == 1 && p.block == 4) || (seq == 6 && p.block == 0)) v = -32768;
            if (seq == 3 && p.block == 5) v = 256;
            if (seq == 8 && p.block == 7) v = 0;
            pcm[size_t(n) * 2 + k] = v;
        }
    const DifBlockAudio a = dif_block_audio(pcm.data(), count, 2, -32768, places, 0);
    // Ten DIF sequences with nine audio blocks each make 90.
    EXPECT_EQ(a.blocks, 90u);
    EXPECT_EQ(a.error_blocks(), 3u);
    EXPECT_EQ(a.error[0], 1u);
    EXPECT_EQ(a.error[1], 1u);
    EXPECT_EQ(a.error[6], 1u);
    // The three error-coded blocks also hold one repeated value, yet they must be counted as
    // errors and not a second time as constant blocks.
    ASSERT_EQ(a.constant.size(), 2u);
    EXPECT_EQ(a.constant[0].sequence, 3);
    EXPECT_EQ(a.constant[0].value, "256");
    EXPECT_EQ(a.constant[1].sequence, 8);
    EXPECT_EQ(a.constant[1].value, "0");

    // Digital silence is no constant block.
    std::fill(pcm.begin(), pcm.end(), int16_t(0));
    // Now every block holds one value, zero, and none is reported, while the zero block of
    // sequence 8 was reported above, in the middle of a tone.
    EXPECT_TRUE(dif_block_audio(pcm.data(), count, 2, -32768, places, 0).constant.empty());
}

class DvrescueXmlTest : public Scratch {};

// Frames as the report's builder takes them: every attribute the writer
// gives, both groups, each reason for a frame element.
TEST_F(DvrescueXmlTest, BuilderFramesWriteValidXmlWithEveryValue) {
    std::ostringstream out;
    // The size is written as given and not worked out from the frames: the ten frames below would
    // end at byte 1200000.
    DvrescueXml xml(out, {"tape 1.dv", "raw DIF stream", 1680000}, "1.2.3");
    // Frame n of a 525/60 stream with one DIF channel, 120000 bytes per frame. Position and time
    // go on across the change of configuration, because the video system stays the same.
    auto frame = [](uint64_t n, int config) {
        ReportFrame f;
        f.frame = n;
        f.byte_position = n * 120000;
        f.pts = double(n) / rate525;
        f.timecode = "00:00:00;" + fmt::format("{:02d}", n);
        f.rec_date = "2004-05-06";
        f.rec_time = "07:08:09";
        f.config = config;
        return f;
    };
    // The facts of an undamaged frame. Each loop pass copies them and alters the copy, so one
    // frame's damage does not reach the next.
    XmlFrameFacts plain;
    plain.dsf = 0;
    plain.difchannels = 1;
    plain.audio.blocks = 90;
    xml.add_config(report_config(48000));
    for (uint64_t n = 0; n < 6; ++n) {
        ReportFrame f = frame(n, 0);
        XmlFrameFacts x = plain;
        if (n == 0) f.rec_start = true;
        if (n == 2) {
            // Three error blocks in sequences 0 and 1, and constant blocks with two different
            // values. The frame totals must split them by value and parity: errors n=3 with 2
            // even, value 0 n=2 with 1 even (sequence 4), value -7 n=1 with none even.
            x.audio.error[0] = 2;
            x.audio.error[1] = 1;
            x.audio.constant = {{3, "0"}, {4, "0"}, {5, "-7"}};
        }
        if (n == 3) {
            f.timecode = "00:10:00;00";
            // The flag, not the timecode text, makes the writer report a jump: frame 4 returns
            // from ten minutes to 00:00:00;04 with no flag set, and its expected line has no
            // tc_nc.
            f.timecode_jump = true;
        }
        if (n == 4) {
            f.kind = ReportFrame::Kind::no_audio;
            x.no_pack_aud = true;
            x.audio = {};
        }
        xml.add_frame(f, x);
    }
    xml.add_config(report_config(32000));
    for (uint64_t n = 6; n < 10; ++n) {
        ReportFrame f = frame(n, 1);
        XmlFrameFacts x = plain;
        // The array has room for the 12 sequences of 625/50, and 525/60 uses ten, so the last two
        // are cleared. 10 x 9 = 90 errors equal the block count, which is written as
        // full_conceal_aud=1 in place of the dseq list.
        if (n == 7) x.audio.error.fill(9), x.audio.error[10] = x.audio.error[11] = 0;
        if (n == 8) {
            // Both timecode and date go backwards here, which the writer marks with 2; the forward
            // jump at frame 3 is marked with 1.
            f.timecode = "00:00:00;01";
            f.timecode_jump = true;
            f.rec_date = "2003-01-01";
            f.date_jump = true;
        }
        if (n == 9) f.rec_end = true;
        xml.add_frame(f, x);
    }
    xml.finish();
    const std::string file = path("tape.dvrescue.xml");
    std::ofstream(file, std::ios::binary) << out.str();

    const Node root = parse(out.str());
    EXPECT_EQ(root.name, "dvrescue");
    EXPECT_EQ(root.ns, "https://mediaarea.net/dvrescue");
    // This version does not follow the 1.2.3 passed to the writer; that one is read back under
    // creator, below.
    EXPECT_EQ(root.attr("version"), "1.2.1");
    ASSERT_EQ(root.kids.size(), 2u);
    EXPECT_EQ(root.kids[0].name, "creator");
    ASSERT_EQ(root.kids[0].kids.size(), 2u);
    EXPECT_EQ(root.kids[0].kids[0].text, "dvaudio");
    EXPECT_EQ(root.kids[0].kids[1].text, "1.2.3");
    const Node &media = root.kids[1];
    EXPECT_EQ(media.attrs, (std::map<std::string, std::string>{{"ref", "tape 1.dv"}, {"format", "DV"}, {"size", "1680000"}}));
    const auto groups = media.all("frames");
    ASSERT_EQ(groups.size(), 2u);
    // end_pts is the end of the last frame, not its start: 6 x 1001/30000 = 0.200200 s, which is
    // also where the second group begins. Comparing the whole map catches surplus attributes too.
    EXPECT_EQ(groups[0]->attrs, (std::map<std::string, std::string>{{"count", "6"},
                                                                    {"pts", "00:00:00.000000"},
                                                                    {"end_pts", "00:00:00.200200"},
                                                                    {"size", "720x480"},
                                                                    {"video_rate", "30000/1001"},
                                                                    {"audio_rate", "48000"},
                                                                    {"channels", "2"}}));
    EXPECT_EQ(groups[1]->attr("count"), "4");
    EXPECT_EQ(groups[1]->attr("pts"), "00:00:00.200200");
    EXPECT_EQ(groups[1]->attr("end_pts"), "00:00:00.333667");
    EXPECT_EQ(groups[1]->attr("audio_rate"), "32000");
    std::vector<std::string> frames;
    for (const Node *g : groups)
        for (const Node *f : g->all("frame")) frames.push_back(describe(*f));
    // Frame 1 has nothing to report and gets no element, though its group counts it. Frames 5 and
    // 6 have nothing special either, but they are the last and the first of their groups, which
    // are written all the same.
    const std::vector<std::string> expected = {
        "n=0 pos=0 pts=00:00:00.000000 rdt=2004-05-06 07:08:09 rec_start=1 tc=00:00:00;00",
        "n=2 pos=240000 pts=00:00:00.066733 rdt=2004-05-06 07:08:09 tc=00:00:00;02"
        " | dseq 0: aud n=2 t=1 | dseq 1: aud n=1 t=1 | dseq 3: aud n=1 t=2 v=0 | dseq 4: aud n=1 t=2 v=0"
        " | dseq 5: aud n=1 t=2 v=-7 | aud n=3 n_even=2 t=1 | aud n=2 n_even=1 t=2 v=0 | aud n=1 n_even=0 t=2 v=-7",
        "n=3 pos=360000 pts=00:00:00.100100 rdt=2004-05-06 07:08:09 tc=00:10:00;00 tc_nc=1",
        "n=4 no_pack_aud=1 pos=480000 pts=00:00:00.133467 rdt=2004-05-06 07:08:09 tc=00:00:00;04",
        "n=5 pos=600000 pts=00:00:00.166833 rdt=2004-05-06 07:08:09 tc=00:00:00;05",
        "n=6 pos=720000 pts=00:00:00.200200 rdt=2004-05-06 07:08:09 tc=00:00:00;06",
        "full_conceal_aud=1 n=7 pos=840000 pts=00:00:00.233567 rdt=2004-05-06 07:08:09 tc=00:00:00;07",
        "n=8 pos=960000 pts=00:00:00.266933 rdt=2003-01-01 07:08:09 rdt_nc=2 tc=00:00:00;01 tc_nc=2",
        "n=9 pos=1080000 pts=00:00:00.300300 rdt=2004-05-06 07:08:09 rec_end=1 tc=00:00:00;09",
    };
    EXPECT_EQ(frames, expected);
    EXPECT_SCHEMA_VALID(file);
}

// A stream that ffmpeg writes (a 525/60 48 kHz part, then a 625/50 32 kHz
// part whose timecode starts an hour on), damaged byte by byte, through the frame
// source and the decode stage into the XML.
TEST_F(DvrescueXmlTest, DamagedFfmpegStreamWritesTheBlocksItHolds) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the stream cannot be made";
    // An ASSERT inside a lambda leaves just the lambda. If ffmpeg fails, it is the size checks on
    // the files read below that end the test.
    auto make = [&](const std::string &name, const char *video, const char *pixels, int rate, const char *timecode, double seconds) {
        const std::string cmd = std::string("ffmpeg -nostdin -y -v error -f lavfi -i testsrc=") + video +
                                " -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*1000*t):s=" +
                                std::to_string(rate) + ":c=stereo' -t " + std::to_string(seconds) + " -timecode '" +
                                timecode + "' -c:v dvvideo -pix_fmt " + pixels + " -c:a pcm_s16le -f dv " + quote(path(name));
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    // The extra half frame keeps the duration away from a frame boundary, so that rounding the
    // seconds to text cannot change the number of frames. The sizes below confirm 10 and 4 whole
    // frames.
    make("a.dv", "size=720x480:rate=30000/1001", "yuv411p", 48000, "00:00:00;00", 10.5 / rate525);
    make("b.dv", "size=720x576:rate=25", "yuv420p", 32000, "01:00:00:00", 4.5 / 25);
    std::string bytes = read_file(path("a.dv"));
    ASSERT_EQ(bytes.size(), 10u * 120000);
    // Joined end to end, the two parts make one stream whose video system, audio rate and timecode
    // all change at frame 10, byte 1200000.
    bytes += read_file(path("b.dv"));
    ASSERT_EQ(bytes.size(), 10u * 120000 + 4u * 144000);
    // Address of audio block k. A sequence is 150 blocks of 80 bytes; the first audio block is
    // number 6 and the others follow 16 apart. Frame 3, sequence 1, k = 4 gives 360000 + 12000 +
    // 70 * 80 = 377600. It holds for the 525/60 part alone, and the pointer is good only while
    // bytes is not resized.
    auto block = [&](uint32_t frame, uint32_t seq, uint32_t k) {
        return &bytes[size_t(frame) * 120000 + seq * 12000 + (6 + 16 * k) * 80];
    };
    // Overwrites the 36 samples of a block, high byte first as DV stores them. The first 8 bytes,
    // block ID and audio pack, stay as they are, so the frame still says what audio it carries.
    auto fill = [&](char *b, uint16_t v) {
        for (uint32_t i = 8; i < 80; i += 2) b[i] = char(v >> 8), b[i + 1] = char(v & 0xFF);
    };
    fill(block(3, 0, 2), 0x8000);  // error-coded, even sequence
    fill(block(3, 1, 4), 0x8000);  // odd
    fill(block(3, 6, 0), 0x8000);  // even
    fill(block(3, 3, 5), 0x0100);  // a constant block of 256
    for (uint32_t s = 0; s < 10; ++s)
        for (uint32_t k = 0; k < 9; ++k) {
            char *b = block(5, s, k);  // REC ST in every source-control pack
            // The pack follows the three-byte block ID, so its type is at b[3]. The flag is active
            // when the bit is 0, which is why clearing it gives rec_start=1 for frame 5.
            if (uint8_t(b[3]) == 0x51) b[5] = char(uint8_t(b[5]) & 0x7F);
            fill(block(7, s, k), 0x8000);  // every block error-coded
        }
    const std::string dv = path("tape.dv");
    std::ofstream(dv, std::ios::binary) << bytes;

    const std::string xml = dvrescue_xml_of(dv);
    const std::string file = path("tape.dvrescue.xml");
    std::ofstream(file, std::ios::binary) << xml;

    const Node root = parse(xml);
    ASSERT_EQ(root.kids.size(), 2u);
    EXPECT_EQ(root.kids[1].attr("size"), std::to_string(10 * 120000 + 4 * 144000));
    EXPECT_EQ(root.kids[1].attr("format"), "DV");
    const auto groups = root.kids[1].all("frames");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->attr("count"), "10");
    EXPECT_EQ(groups[0]->attr("audio_rate"), "48000");
    EXPECT_EQ(groups[1]->attr("count"), "4");
    EXPECT_EQ(groups[1]->attr("audio_rate"), "32000");
    EXPECT_EQ(groups[1]->attr("size"), "720x576");
    EXPECT_EQ(groups[1]->attr("video_rate"), "25");
    EXPECT_EQ(groups[1]->attr("pts"), "00:00:00.333667");
    // Four frames of 1/25 s after the first ten: 0.333667 + 0.16 = 0.493667 s.
    EXPECT_EQ(groups[1]->attr("end_pts"), "00:00:00.493667");
    std::vector<std::string> frames;
    for (const Node *g : groups)
        for (const Node *f : g->all("frame")) frames.push_back(describe(*f));
    // Written are the first and last frame of each group (0, 9, 10, 13) and the altered ones (3,
    // 5, 7). Positions after frame 10 advance by 144000 bytes: 1200000 + 3 * 144000 = 1632000. The
    // hour's step in timecode at frame 10 shows as tc_nc=1.
    const std::vector<std::string> expected = {
        "n=0 pos=0 pts=00:00:00.000000 tc=00:00:00;00",
        "n=3 pos=360000 pts=00:00:00.100100 tc=00:00:00;03"
        " | dseq 0: aud n=1 t=1 | dseq 1: aud n=1 t=1 | dseq 3: aud n=1 t=2 v=256 | dseq 6: aud n=1 t=1"
        " | aud n=3 n_even=2 t=1 | aud n=1 n_even=0 t=2 v=256",
        "n=5 pos=600000 pts=00:00:00.166833 rec_start=1 tc=00:00:00;05",
        "full_conceal_aud=1 n=7 pos=840000 pts=00:00:00.233567 tc=00:00:00;07",
        "n=9 pos=1080000 pts=00:00:00.300300 tc=00:00:00;09",
        "n=10 pos=1200000 pts=00:00:00.333667 tc=01:00:00:00 tc_nc=1",
        "n=13 pos=1632000 pts=00:00:00.453667 tc=01:00:00:03",
    };
    EXPECT_EQ(frames, expected);
    EXPECT_SCHEMA_VALID(file);
}

// Every fixture, of each layout and quantisation, writes XML the schema
// takes, its groups counting every frame.
TEST_F(DvrescueXmlTest, EveryFixtureIsValid) {
    std::vector<std::string> files = {std::string(DV_SAMPLES) + "/sample.dv"};
    for (const auto &e : fs::directory_iterator(DV_TESTDATA))
        if (e.path().extension() == ".dv") files.push_back(e.path().string());
    // A directory is listed in no fixed order; sorting makes runs comparable.
    std::sort(files.begin(), files.end());
    for (const std::string &dv : files) {
        SCOPED_TRACE(dv);
        const std::string xml = dvrescue_xml_of(dv);
        uint64_t frames = 0;
        const Node root = parse(xml);
        const auto groups = root.kids.at(1).all("frames");
        ASSERT_FALSE(groups.empty());
        for (const Node *g : groups) frames += std::stoull(g->attr("count"));
        // Frames are numbered from 0 and a group's last frame has an element, so the last n plus
        // one must equal the sum of the group counts. A frame lost or counted twice at a change of
        // group would break this.
        EXPECT_EQ(frames, std::stoull(groups.back()->all("frame").back()->attr("n")) + 1) << xml;
        const std::string file = path(fs::path(dv).stem().string() + ".dvrescue.xml");
        std::ofstream(file, std::ios::binary) << xml;
        EXPECT_SCHEMA_VALID(file);
    }
}

// ---------------------------------------------------------------- framemd5

namespace {

// The framemd5 lines of a file through the frame source and the decode
// stage.
std::string our_framemd5(const std::string &file) {
    std::unique_ptr<ByteSource> input = open_input(file);
    std::unique_ptr<FrameSource> source = open_frame_source(*input);
    std::ostringstream out;
    FrameMd5Writer writer(out, "dvaudio test");
    Batch batch;
    DecodedFrame d;
    while (source->next_batch(batch, 64))
        for (const Frame &f : batch.frames) {
            decode_frame(f, DecodeOptions{}, d);
            writer.frame(d);
        }
    writer.finish();
    return out.str();
}

using dvtest::without_software;

}  // namespace

class FrameMd5 : public Scratch {
protected:
    // What ffmpeg prints for the file's audio streams.
    std::string ffmpeg_framemd5(const std::string &file) {
        const std::string theirs = path("theirs.framemd5");
        const std::string cmd = "ffmpeg -nostdin -v fatal -i " + quote(file) + " -map 0:a -f framemd5 - > " + quote(theirs);
        // The function returns a string, so an ASSERT, which returns nothing, would not compile
        // here. After a failure the comparison in the test fails as well.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(theirs);
    }
};

// The clean fixtures, which ffmpeg and the tool read the same way: the
// same header and the same line, MD5 included, for every frame. Left out:
// the 50 and 100 Mbit/s fixtures whose later DIF channels carry no audio,
// where ffmpeg makes a stream of silence for each such DIF channel.
TEST_F(FrameMd5, SameLinesAsFfmpegOnCleanStreams) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<std::string> silent_channels = {"s50_ntsc_1.dv", "s100_ntsc_2.dv", "s100_pal_1.dv"};
    std::vector<std::string> files = {std::string(DV_SAMPLES) + "/sample.dv"};
    for (const auto &e : fs::directory_iterator(DV_TESTDATA))
        if (e.path().extension() == ".dv" &&
            std::find(silent_channels.begin(), silent_channels.end(), e.path().filename()) == silent_channels.end())
            files.push_back(e.path().string());
    // Without a lower bound, an empty or wrong fixture folder would let the loop pass after
    // checking next to nothing.
    EXPECT_GE(files.size(), 10u);
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::string ours = our_framemd5(file);
        // The software line differs between the two programs and is removed before the comparison,
        // so it is checked separately here.
        EXPECT_NE(ours.find("#software: dvaudio test\n"), std::string::npos);
        EXPECT_EQ(without_software(ours), without_software(ffmpeg_framemd5(file)));
    }
}

// 12-bit audio in four channels, a stream per half.
TEST_F(FrameMd5, TwelveBitFourChannelsAsFfmpegReadsThem) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string bytes;
    for (int n = 0; n < 3; ++n) {
        dvtest::ChannelPlan plan = dvtest::camcorder12(0);
        // Every half, channel, sample and frame gets its own offset, so swapped channels or halves
        // change the MD5: sample 0 of frame 0 is 0 for half 0, member 0 and 1400 for half 1,
        // member 1. The mask keeps codes within 0 to 2047. n is captured by value.
        plan.code12 = [n](int half, int member, uint32_t i) { return uint16_t((i * 7 + half * 300 + member * 1100 + n * 13) & 0x7FF); };
        const std::vector<uint8_t> frame = dvtest::build_frame({plan});
        bytes.append(reinterpret_cast<const char *>(frame.data()), frame.size());
    }
    const std::string file = path("twelve.dv");
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string ours = our_framemd5(file);
    // A layout line for stream 1 shows that the second half became a stream of its own.
    EXPECT_NE(ours.find("#channel_layout_name 1: stereo\n"), std::string::npos) << ours;
    EXPECT_EQ(without_software(ours), without_software(ffmpeg_framemd5(file)));
}

// A frame without audio keeps its line (size 0, the MD5 of nothing), also
// before the first frame with audio, so that the lines stay in step with
// the frames.
TEST(FrameMd5Writer, FramesWithoutAudioKeepTheirLines) {
    DecodedFrame none;
    none.kind = FrameKind::no_audio;
    DecodedFrame audio;
    audio.kind = FrameKind::audio;
    audio.config = Config{1, 32000, 16, 0b101};  // DIF channel 0, both halves
    // The count is per channel: two samples of two channels are the four interleaved values of
    // pcm.
    audio.count = 2;
    audio.pcm = {1, -2, 3, 0x1234};
    std::ostringstream out;
    FrameMd5Writer w(out, "dvaudio 9");
    // The header names the sample rate and time base, which this frame does not know, so its line
    // can appear only once the first audio frame has supplied them.
    w.frame(none);
    w.frame(audio);
    w.frame(none);
    w.frame(audio);
    w.finish();
    // The same four samples as 16-bit little-endian: -2 becomes FE FF and 0x1234 becomes 34 12. 2
    // samples x 2 channels x 2 bytes give the size 8.
    const uint8_t packet[] = {1, 0, 0xFE, 0xFF, 3, 0, 0x34, 0x12};
    const std::string hash = md5_hex(md5(packet, sizeof packet)), empty = "d41d8cd98f00b204e9800998ecf8427e";
    // Times count samples, in units of 1/32000 s. A frame without audio has duration 0 and does
    // not move the clock, so it shares its dts with the audio frame after it: 0, 0, 2, 2.
    EXPECT_EQ(out.str(), "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: dvaudio 9\n#tb 0: 1/32000\n"
                         "#media_type 0: audio\n#codec_id 0: pcm_s16le\n#sample_rate 0: 32000\n"
                         "#channel_layout_name 0: stereo\n#stream#, dts,        pts, duration,     size, hash\n"
                         "0,          0,          0,        0,        0, " + empty + "\n"
                         "0,          0,          0,        2,        8, " + hash + "\n"
                         "0,          2,          2,        0,        0, " + empty + "\n"
                         "0,          2,          2,        2,        8, " + hash + "\n");
}

// ---------------------------------------------------------------- validation

namespace {

// A report of ten 525/60 frames, with one frame changed by `change`.
Report report_with(const std::function<void(ReportFrame &)> &change) {
    ReportBuilder builder({"tape.dv", 1200000, "525/60", "25 Mbit/s (1 DIF channel)", "raw DIF stream"}, nullptr);
    builder.add_config(report_config(48000));
    for (uint64_t n = 0; n < 10; ++n) {
        ReportFrame f;
        f.frame = n;
        f.pts = double(n) / rate525;
        f.config = 0;
        f.samples = 1602;
        f.channels.assign(2, ChannelFrame{});
        // Plausible values for sound audio: a sum of squares of 1e9 over 1602 samples is an RMS of
        // about 790, below the peak of 1000.
        for (ChannelFrame &c : f.channels) c.measured = 1602, c.peak = 1000, c.sum_squares = 1e9, c.nonzero = true;
        // Applied after the frame is filled in, so a change can overwrite any field or drop the
        // channels altogether. The notes name frame 4 because of this number.
        if (n == 4) change(f);
        builder.add_frame(f);
    }
    return builder.finish();
}

}  // namespace

TEST(Validation, PassOnlyWhenEveryFrameIsReadAndItsAudioSound) {
    const struct {
        const char *name;
        std::function<void(ReportFrame &)> change;
        // Skipped bytes lie between frames and so are not in the report; they are passed beside
        // it, and they alone must turn a clean report into a fail.
        uint64_t skipped;
        bool pass;
        const char *note;
    } cases[] = {
        {"clean", [](ReportFrame &) {}, 0, true, "10 frames read, audio sound"},
        {"error-coded samples", [](ReportFrame &f) { f.channels[1].error_samples_odd = 30; }, 0, false,
         "10 frames read; damaged: 30 error-coded samples in frame 4, 100% in odd DIF sequences"},
        {"a constant block", [](ReportFrame &f) { f.channels[0].constant_blocks = 1; }, 0, false,
         "10 frames read; damaged: 1 constant-value block in frame 4"},
        {"a frame refused", [](ReportFrame &f) { f.kind = ReportFrame::Kind::refused, f.channels.clear(); }, 0, false,
         "10 frames read; damaged: 1 frame refused (frame 4)"},
        {"bytes skipped", [](ReportFrame &) {}, 480, false, "10 frames read; damaged: 480 bytes skipped between frames"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Validation v = validate_report(report_with(c.change), c.skipped);
        EXPECT_EQ(v.pass, c.pass);
        EXPECT_EQ(v.note, c.note);
        // Compared as text from ordered_json, so the order of the two keys counts as well as their
        // values.
        EXPECT_EQ(v.json().dump(), nlohmann::ordered_json({{"eventOutcomeInformation", c.pass ? "pass" : "fail"},
                                                           {"eventOutcomeDetailNote", c.note}})
                                       .dump());
    }
    // A report without frames holds no damage either, but it must fail: nothing was read.
    const Validation none = validate_report(ReportBuilder({}, nullptr).finish());
    EXPECT_FALSE(none.pass);
    EXPECT_EQ(none.note, "not read: no DV frames found");
}

class InfoResults : public Scratch {
protected:
    InfoReport info(const std::string &file) {
        Pool pool(2);
        Console console(false);
        return run_info(file, InfoOptions{}, pool, console);
    }
};

TEST_F(InfoResults, ValidationFromInfo) {
    const Validation clean = validate_info(info(std::string(DV_SAMPLES) + "/sample.dv"));
    EXPECT_TRUE(clean.pass);
    EXPECT_EQ(clean.note, "90 frames read, audio sound");

    // Two audio blocks of the second frame error-coded.
    std::string bytes = read_file(std::string(DV_TESTDATA) + "/pal_48k.dv");
    for (uint32_t s : {0u, 7u})
        for (uint32_t i = 8; i < 80; i += 2) {
            // Audio block 3 of the second 625/50 frame, which starts at byte 144000. For sequence
            // 0 the first sample is at 144000 + 54 * 80 + 8 = 148328.
            const size_t at = 144000 + s * 12000 + (6 + 16 * 3) * 80 + i;
            bytes[at] = char(0x80), bytes[at + 1] = 0;
        }
    std::ofstream(path("damaged.dv"), std::ios::binary) << bytes;
    const InfoReport damaged = info(path("damaged.dv"));
    const Validation fail = validate_info(damaged);
    EXPECT_FALSE(fail.pass);
    // The note has to repeat the report's own count; the check that it is above zero keeps an
    // undetected error from passing as "0 error-coded samples".
    EXPECT_EQ(fail.note, fmt::format("2 frames read; damaged: {} error-coded samples", damaged.error_coded_samples));
    EXPECT_GT(damaged.error_coded_samples, 0u);

    const Validation missing = validate_info(info(path("absent.dv")));
    EXPECT_FALSE(missing.pass);
    // Only the beginning is compared, since the reason that follows may depend on the system.
    EXPECT_EQ(missing.note.rfind("not read: ", 0), 0u) << missing.note;
}

// info --xml: well-formed XML holding the same values as info --json, also
// for a file name XML cannot hold as it is.
TEST_F(InfoResults, CharacterisationXmlHoldsTheInfoFields) {
    // XML 1.0 has no way to write the control character 0x01, and the byte 0xff is not valid
    // UTF-8. A hex escape takes in every hex digit after it, so the '.' following \xff matters.
    const std::string odd = path("tape\x01\xff.dv");
    fs::copy_file(std::string(DV_TESTDATA) + "/ntsc_48k.dv", odd);
    std::ostringstream out;
    InfoXml xml(out, "1.2.3");
    const InfoReport sample = info(std::string(DV_SAMPLES) + "/sample.dv");
    xml.add(sample);
    xml.add(info(odd));
    xml.finish();
    const std::string file = path("info.xml");
    std::ofstream(file, std::ios::binary) << out.str();
    // No skip when xmllint is absent: parse() below checks well-formedness anyway.
    if (have("xmllint")) {
        EXPECT_EQ(std::system(("xmllint --noout " + quote(file)).c_str()), 0) << out.str();
    }
    const Node root = parse(out.str());
    EXPECT_EQ(root.name, "dvaudio_info");
    EXPECT_EQ(root.attr("version"), "1.2.3");
    const auto inputs = root.all("input");
    ASSERT_EQ(inputs.size(), 2u);
    const Node &a = *inputs[0];
    EXPECT_EQ(a.all("file").at(0)->text, sample.file);
    EXPECT_EQ(a.all("frames").at(0)->text, "90");
    EXPECT_EQ(a.all("format").at(0)->text, "raw DIF stream");
    EXPECT_TRUE(a.all("error").empty());  // null: left out
    const Node &config = *a.all("configurations").at(0)->all("configuration").at(0);
    EXPECT_EQ(config.all("rate").at(0)->text, "48000");
    EXPECT_EQ(config.all("system").at(0)->text, "525/60");
    ASSERT_EQ(config.all("sub_channels").at(0)->all("sub_channel").size(), 2u);
    // Samples per frame against the number of such frames. 18 x 1600 + 72 x 1602 = 144144 samples
    // over 90 frames is 1601.6 per frame, the exact figure for 48 kHz at 30000/1001. One 1600 and
    // four 1602 make the five-frame pattern checked below.
    std::map<std::string, std::string> counts;
    for (const Node *e : config.all("cadence").at(0)->all("item"))
        counts[e->all("samples").at(0)->text] = e->all("frames").at(0)->text;
    EXPECT_EQ(counts, (std::map<std::string, std::string>{{"1600", "18"}, {"1602", "72"}}));
    EXPECT_EQ(config.all("cadence_pattern").at(0)->all("item").size(), 5u);
    // Each of the two bytes comes back as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(inputs[1]->all("file").at(0)->text, path("tape\xEF\xBF\xBD\xEF\xBF\xBD.dv"));
}

// --json-lines: each object whole on its own line, from many threads at once.
TEST(JsonLines, OneWholeObjectPerLine) {
    std::ostringstream out;
    JsonLines lines(out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Long values of one repeated letter per thread make it likely that output mixed
            // between threads shows up as a line that does not parse.
            for (int i = 0; i < 50; ++i) lines.print(nlohmann::ordered_json{{"file", std::string(300, char('a' + t))}, {"i", i}});
        });
    for (std::thread &t : threads) t.join();
    // nlohmann's dump throws on invalid UTF-8 by default; here the line must still come out, with
    // the byte replaced by U+FFFD.
    lines.print(nlohmann::json{{"file", "bad\xff"}});
    std::istringstream in(out.str());
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_TRUE(j.is_object());
        if (++n == 401) {
            EXPECT_EQ(j["file"], "bad\xEF\xBF\xBD");
        }
    }
    EXPECT_EQ(n, 401u);
}
