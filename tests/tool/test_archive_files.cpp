// The deliverables archives keep, through the real binary: the Broadcast
// WAV chunks of every file extract writes (bext, LIST/INFO, cue points, the
// MD5 chunk), `verify`, and the checkers that read them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/md5.h"
#include "dvbuilder.h"
#include "sink/riff_chunks.h"
#include "temp_folder.h"
#include "tool_helpers.h"

using namespace dvaudio;
namespace fs = std::filesystem;

namespace {

using dvtest::slurp;

using dvtest::have;

using dvtest::quote;

using dvtest::le32;

std::string field(const std::string &s, size_t at, size_t width) {
    const std::string f = s.substr(at, width);
    return f.substr(0, f.find('\0'));
}

struct Result {
    int exit;
    std::string out, err;
};

// A file's chunks by id (the first of each id; LIST chunks by their type,
// "LIST/INFO" and "LIST/adtl"), their payloads, and their order.
struct Chunks {
    std::vector<std::string> order;
    std::map<std::string, std::string> payload;
};

Chunks chunks_of(const fs::path &p) {
    const std::string s = slurp(p);
    Chunks c;
    for (const RiffChunk &k : read_riff(p.string()).chunks) {
        std::string id = k.id;
        if (id == "LIST") id.append(1, '/').append(s, k.offset, 4);
        c.order.push_back(id);
        if (!c.payload.count(id)) c.payload[id] = s.substr(k.offset, k.size);
    }
    return c;
}

// The LIST chunk's sub-chunks: id -> their texts joined by '|' (past a
// cue point ID of `skip` bytes in LIST/adtl).
std::map<std::string, std::string> list_fields(const std::string &list, size_t skip = 0) {
    std::map<std::string, std::string> out;
    for (size_t at = 4; at + 8 <= list.size();) {
        const uint32_t size = le32(list, at + 4);
        out[list.substr(at, 4)] += field(list, at + 8 + skip, size - skip) + "|";
        at += 8 + size + (size & 1);
    }
    for (auto &[k, v] : out) v.pop_back();
    return out;
}

class ArchiveFiles : public ::testing::Test {
protected:
    fs::path path(const std::string &name) const { return dir_ / name; }
    Result run(const std::string &args, const std::string &out = "stdout") const {
        const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(DVAUDIO) + " " + args + " >" +
                                quote(path(out).string()) + " 2>" + quote(path("stderr").string());
        const int status = std::system(cmd.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path(out)), slurp(path("stderr"))};
        if (out == "stdout") fs::remove(path(out));
        fs::remove(path("stderr"));
        return r;
    }
    // ffmpeg's 525/60 DV: `frames` frames from timecode `tc`, in tapes/NAME.
    void make_dv(const std::string &name, int frames, const char *tc) {
        ASSERT_TRUE(have("ffmpeg")) << "ffmpeg is needed to make this test's fixture";
        fs::create_directories(path("tapes"));
        const std::string cmd =
            "cd " + quote(path("tapes").string()) +
            " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=3 -ac 2 -pix_fmt yuv411p -t " +
            std::to_string(frames * 1001.0 / 30000.0) + " -timecode '" + tc +
            "' -metadata creation_time=2004-05-06T07:08:09 -f dv " + name;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_EQ(fs::file_size(path("tapes/" + name)), size_t(frames) * 120000);
    }
    // tapes/tape.dv: 12 frames of ffmpeg's 525/60 DV at 01:00:00;00,
    // recorded 2004-05-06 07:08:09, frame 5 lost (zeroed).
    void make_tape() {
        make_dv("tape.dv", 12, "01:00:00;00");
        std::string dv = slurp(path("tapes/tape.dv"));
        std::fill(dv.begin() + 5 * 120000, dv.begin() + 6 * 120000, '\0');
        std::ofstream(path("tapes/tape.dv"), std::ios::binary) << dv;
    }
    dvtest::TempFolder folder_;
    const fs::path &dir_ = folder_.path();
};

}  // namespace

// Every file extract writes carries bext by the archives' rules, INFO, cue
// points at its start and at the frames filled with silence, and the MD5
// of its samples after the data chunk; each as the options say.
TEST_F(ArchiveFiles, ExtractStampsEveryChunk) {
    make_tape();
    Result r = run("extract tapes/tape.dv --mono -o out/ --originator 'US, ABC'");
    ASSERT_EQ(r.exit, 1) << r.err;  // a lost frame filled with silence
    for (const char *name : {"out/tape.ch1.wav", "out/tape.ch2.wav"}) {
        SCOPED_TRACE(name);
        const Chunks c = chunks_of(path(name));
        const std::vector<std::string> order = {"JUNK", "fmt ", "bext", "data", "LIST/INFO", "cue ", "LIST/adtl",
                                                "MD5 "};
        EXPECT_EQ(c.order, order);
        // bext: the source by its file name, the channel, the recording.
        const std::string &b = c.payload.at("bext");
        const std::string description = field(b, 0, 256);
        EXPECT_EQ(description.rfind("Audio of tape.dv, DV frames 0-11, CH", 0), 0u) << description;
        EXPECT_EQ(description.find("tapes/"), std::string::npos) << description;
        const char channel[] = {'C', 'H', name[11], ',', 0};
        EXPECT_NE(description.find(channel), std::string::npos) << description;
        EXPECT_NE(description.find("timecode 01:00:00;00"), std::string::npos) << description;
        EXPECT_EQ(field(b, 256, 32), "US, ABC");
        const std::string reference = field(b, 288, 32);
        EXPECT_EQ(reference.size(), 32u);
        EXPECT_EQ(reference.rfind("USABC", 0), 0u) << reference;
        EXPECT_EQ(field(b, 320, 10), "2004-05-06");
        EXPECT_EQ(field(b, 330, 8), "07:08:09");
        EXPECT_EQ(le32(b, 338), 172799827u);
        const std::string history = field(b, 602, b.size() - 602);
        EXPECT_EQ(history, "A=PCM,F=48000,W=16,M=mono,T=DV 525/60\r\nA=PCM,F=48000,W=16,M=mono,T=dvaudio " DVAUDIO_VERSION
                           "\r\n");
        // INFO.
        const auto info = list_fields(c.payload.at("LIST/INFO"));
        EXPECT_EQ(info.at("IARL"), "US, ABC");
        EXPECT_EQ(info.at("ICRD"), "2004-05-06");
        EXPECT_EQ(info.at("ISFT"), "dvaudio " DVAUDIO_VERSION);
        EXPECT_EQ(info.at("ICMT").rfind("Source tape.dv; DV frames 0-11; CH", 0), 0u) << info.at("ICMT");
        // Cue points: the file's start and the lost frame, at its first sample.
        const auto adtl = list_fields(c.payload.at("LIST/adtl"), 4);
        EXPECT_EQ(adtl.at("labl"), "start|filled with silence");
        EXPECT_NE(adtl.at("note").find("frame 5 without usable audio"), std::string::npos) << adtl.at("note");
        SF_INFO sfi{};
        SNDFILE *f = sf_open(path(name).c_str(), SFM_READ, &sfi);
        ASSERT_NE(f, nullptr);
        SF_CUES cues{};
        EXPECT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
        SF_BROADCAST_INFO bi{};
        EXPECT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bi, sizeof bi), SF_TRUE);
        sf_close(f);
        ASSERT_EQ(cues.cue_count, 2u);
        EXPECT_EQ(cues.cue_points[0].sample_offset, 0u);
        EXPECT_EQ(cues.cue_points[1].sample_offset, 1600u + 4 * 1602u);
        EXPECT_EQ(std::string(bi.originator, 7), "US, ABC");
        // The MD5 chunk: the digest of the data chunk's payload.
        const std::string &data = c.payload.at("data");
        const Md5Digest want = md5(data.data(), data.size());
        EXPECT_EQ(c.payload.at("MD5 "), std::string(want.begin(), want.end()));
    }
    // The user's words, and no MD5 chunk.
    r = run("extract tapes/tape.dv -o mine.wav --description 'Tape 7, side A' --originator-reference REF-1 "
            "--no-md5");
    ASSERT_EQ(r.exit, 1) << r.err;
    Chunks c = chunks_of(path("mine.wav"));
    EXPECT_EQ(c.payload.count("MD5 "), 0u);
    EXPECT_EQ(field(c.payload.at("bext"), 0, 256), "Tape 7, side A");
    EXPECT_EQ(field(c.payload.at("bext"), 256, 32), "dvaudio");
    EXPECT_EQ(field(c.payload.at("bext"), 288, 32), "REF-1");
    EXPECT_NE(field(c.payload.at("bext"), 602, 200).find("M=stereo"), std::string::npos);
    // Standard output: the header is written before the audio, with the
    // first frame's date, time and timecode.
    r = run("extract tapes/tape.dv -o -", "pipe.wav");
    ASSERT_EQ(r.exit, 1) << r.err;
    const std::string pipe = slurp(path("pipe.wav"));
    const size_t at = pipe.find("bext");
    ASSERT_NE(at, std::string::npos);
    const std::string b = pipe.substr(at + 8, 602);
    EXPECT_EQ(le32(b, 338), 172799827u);
    EXPECT_NE(field(b, 0, 256).find("timecode 01:00:00;00"), std::string::npos) << field(b, 0, 256);
    EXPECT_EQ(field(b, 320, 10), "2004-05-06");
    // FLAC on standard output: the comments of the FLAC file, but for the
    // Description's last frame and the reference made with it.
    ASSERT_TRUE(have("metaflac")) << "metaflac is needed to read the comments";
    ASSERT_EQ(run("extract tapes/tape.dv --flac -o -", "pipe.flac").exit, 1);
    ASSERT_EQ(run("extract tapes/tape.dv -o file.flac").exit, 1);
    auto tags = [&](const std::string &name) {
        const std::string cmd = "metaflac --export-tags-to=- " + quote(path(name).string()) + " > " +
                                quote(path("tags").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::map<std::string, std::string> out;
        const std::string text = slurp(path("tags"));
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            const size_t eq = line.find('=');
            if (line.rfind("A=", 0) == 0 && out.count("CODING_HISTORY"))
                out["CODING_HISTORY"] += "\n" + line;  // its second line
            else if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    };
    std::map<std::string, std::string> streamed = tags("pipe.flac"), filed = tags("file.flac");
    EXPECT_NE(streamed["ORIGINATOR_REFERENCE"], filed["ORIGINATOR_REFERENCE"]);
    EXPECT_FALSE(streamed["ORIGINATOR_REFERENCE"].empty());
    streamed.erase("ORIGINATOR_REFERENCE"), filed.erase("ORIGINATOR_REFERENCE");
    const size_t frames = streamed["DESCRIPTION"].find("frames 0-0,");
    ASSERT_NE(frames, std::string::npos) << streamed["DESCRIPTION"];
    streamed["DESCRIPTION"].replace(frames, 11, "frames 0-11,");
    EXPECT_EQ(streamed, filed);
    EXPECT_EQ(filed["TIME_REFERENCE"], "172799827");
    EXPECT_EQ(filed.size(), 5u);
}

// verify: one line per file in input order; 0 only when every file
// verifies, 1 when one fails or has no MD5 chunk, 2 when one cannot be read.
TEST_F(ArchiveFiles, VerifySaysPerFileWhetherItsSamplesAreThoseHashed) {
    make_tape();
    ASSERT_EQ(run("extract tapes/tape.dv -o good.wav").exit, 1);
    ASSERT_EQ(run("extract tapes/tape.dv -o good.flac").exit, 1);
    ASSERT_EQ(run("extract tapes/tape.dv -o plain.wav --no-md5").exit, 1);
    std::string bad = slurp(path("good.wav"));
    const RiffFile riff = read_riff(path("good.wav").string());
    for (const RiffChunk &c : riff.chunks)
        if (c.id == "data") bad[c.offset + 1001] ^= 1;
    std::ofstream(path("bad.wav"), std::ios::binary) << bad;
    std::ofstream(path("text.wav")) << "not audio";
    const struct {
        const char *files;
        int exit;
        const char *out;
    } cases[] = {
        {"good.wav good.flac", 0, "good.wav: MD5 verified\ngood.flac: MD5 verified\n"},
        {"good.wav plain.wav", 1, "good.wav: MD5 verified\nplain.wav: no MD5 chunk\n"},
        {"bad.wav good.wav", 1, "bad.wav: MD5 failed verification\ngood.wav: MD5 verified\n"},
        {"bad.wav text.wav good.wav", 2, "bad.wav: MD5 failed verification\ngood.wav: MD5 verified\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files);
        const Result r = run(std::string("verify ") + c.files);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    const Result r = run("verify missing.wav text.wav");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("dvaudio: missing.wav: No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dvaudio: text.wav: not a WAV file"), std::string::npos) << r.err;
}

// A recording that starts inside a file is a cue point at its first
// sample; a file of its own (--split-recordings) marks it at its start.
TEST_F(ArchiveFiles, RecordingStartsAreCuePoints) {
    make_dv("a.dv", 12, "01:00:00;00");
    make_dv("b.dv", 8, "02:00:00;00");
    std::ofstream(path("tape.dv"), std::ios::binary) << slurp(path("tapes/a.dv")) << slurp(path("tapes/b.dv"));
    ASSERT_EQ(run("extract tape.dv -o whole.wav").exit, 0);
    ASSERT_EQ(run("extract tape.dv --split-recordings -o 'part{part}.wav'").exit, 0);
    const struct {
        const char *file, *labels;
        std::vector<uint32_t> samples;
    } cases[] = {{"whole.wav", "start|recording start", {0, 2 * 8008 + 1600 + 1602}},
                 {"part1.wav", "start", {0}},
                 {"part2.wav", "recording start", {0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Chunks k = chunks_of(path(c.file));
        EXPECT_EQ(list_fields(k.payload.at("LIST/adtl"), 4).at("labl"), c.labels);
        SF_INFO sfi{};
        SNDFILE *f = sf_open(path(c.file).c_str(), SFM_READ, &sfi);
        ASSERT_NE(f, nullptr);
        SF_CUES cues{};
        EXPECT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
        sf_close(f);
        std::vector<uint32_t> at;
        for (uint32_t i = 0; i < cues.cue_count; ++i) at.push_back(cues.cue_points[i].sample_offset);
        EXPECT_EQ(at, c.samples);
    }
    EXPECT_NE(list_fields(chunks_of(path("whole.wav")).payload.at("LIST/adtl"), 4).at("note").find(
                  "frame 12: a new recording (timecode-jump)"),
              std::string::npos);
}

// report --xml and extract --report --xml: NAME.dvrescue.xml beside the
// other report files, valid against the dvrescue schema (xmllint), with a
// group for the configuration and the lost frame among its frames.
TEST_F(ArchiveFiles, ReportsWriteTheDvrescueXml) {
    make_tape();
    const std::string xsd = DVRESCUE_XSD;
    const bool can_check = have("xmllint") && fs::exists(xsd);
    if (!can_check && std::getenv("CI")) FAIL() << "xmllint or " << xsd << " is absent on CI";
    Result r = run("report --xml -o rep tapes/tape.dv");
    ASSERT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("rep/tape.report.html, rep/tape.dvrescue.xml"), std::string::npos) << r.err;
    r = run("extract tapes/tape.dv -o ex/ --report --xml");
    ASSERT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(run("extract tapes/tape.dv -o no.wav --xml").exit, 2);  // --xml needs --report
    EXPECT_FALSE(fs::exists(path("no.wav")));
    for (const char *file : {"rep/tape.dvrescue.xml", "ex/tape.dvrescue.xml"}) {
        SCOPED_TRACE(file);
        const std::string xml = slurp(path(file));
        EXPECT_NE(xml.find("<dvrescue version=\"1.2.1\" xmlns=\"https://mediaarea.net/dvrescue\">"),
                  std::string::npos) << xml;
        EXPECT_NE(xml.find("<media ref=\"tapes/tape.dv\" format=\"DV\" size=\"1440000\">"), std::string::npos);
        EXPECT_NE(xml.find("<frames count=\"12\" "), std::string::npos);
        EXPECT_NE(xml.find("<frame n=\"5\" pos=\"600000\""), std::string::npos);
        EXPECT_NE(xml.find("<frame n=\"11\" pos=\"1320000\""), std::string::npos);
        if (can_check) {
            const std::string check = "xmllint --noout --schema " + quote(xsd) + " " + quote(path(file).string());
            EXPECT_EQ(std::system(check.c_str()), 0) << xml;
        }
    }
    if (!can_check) GTEST_SKIP() << "xmllint or " << xsd << " is absent: the schema check is skipped";
}

// extract --framemd5 FILE: the same lines as ffmpeg's framemd5 of the
// file's audio (but the line naming the program), published with the
// audio; refused for more than one input.
TEST_F(ArchiveFiles, FrameMd5IsFfmpegs) {
    ASSERT_TRUE(have("ffmpeg")) << "ffmpeg is needed to compare with";
    const std::string sample = std::string(DV_SAMPLES) + "/sample.dv";
    Result r = run("extract " + quote(sample) + " -o s.wav --framemd5 s.framemd5");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("wrote s.framemd5"), std::string::npos) << r.err;
    const std::string cmd = "ffmpeg -nostdin -v fatal -i " + quote(sample) + " -map 0:a -f framemd5 - > " +
                            quote(path("theirs").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    using dvtest::without_software;
    const std::string ours = slurp(path("s.framemd5"));
    EXPECT_NE(ours.find("#software: dvaudio "), std::string::npos);
    EXPECT_GT(ours.size(), 90u * 60);  // a line per frame
    EXPECT_EQ(without_software(ours), without_software(slurp(path("theirs"))));
    r = run("extract " + quote(sample) + " " + quote(sample) + " -o out/ --framemd5 two.framemd5");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("--framemd5 names one file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("two.framemd5")));
}

// report --json-lines: each file's report JSON on a line of its own, in
// input order (an input that cannot be read: its error), beside the files.
TEST_F(ArchiveFiles, ReportJsonLinesOnePerFile) {
    make_tape();
    const std::string sample = std::string(DV_SAMPLES) + "/sample.dv";
    const Result r = run("report --json-lines -o rep tapes/tape.dv missing.dv " + quote(sample));
    EXPECT_EQ(r.exit, 2) << r.err;
    std::vector<nlohmann::json> lines;
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.out;
        lines.push_back(nlohmann::json::parse(r.out.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["input"]["file"], "tapes/tape.dv");
    EXPECT_EQ(lines[0], nlohmann::json::parse(slurp(path("rep/tape.report.json"))));
    EXPECT_EQ(lines[1]["file"], "missing.dv");
    EXPECT_FALSE(lines[1]["error"].get<std::string>().empty());
    EXPECT_EQ(lines[2]["input"]["file"], sample);
}

// A full file system: the report says so in the system's words and leaves
// nothing behind.
TEST_F(ArchiveFiles, AFullDiskStopsTheReportInTheSystemsWords) {
    fs::create_directories(path("small"));
    if (::mount("none", path("small").c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno) << ")";
    const std::string sample = std::string(DV_SAMPLES) + "/sample.dv";
    const Result r = run("report -o small/ " + quote(sample));
    ::umount2(path("small").c_str(), MNT_DETACH);
    EXPECT_EQ(r.exit, 4);
    EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(path("small")));
}

// A configuration change starts a file whose first sample is marked so;
// with --mono the Description and the CodingHistory say which channel a
// file holds.
TEST_F(ArchiveFiles, AConfigurationChangeIsMarkedAtItsFilesStart) {
    std::ofstream out(path("change.dv"), std::ios::binary);
    for (uint32_t k = 0; k < 10; ++k) {
        dvtest::ChannelPlan c = dvtest::consumer();
        dvtest::SourcePack p;
        p.af_size = k % 5 == 0 ? 20 : 22;
        if (k >= 5) p.smp = 2, p.af_size = 20;  // 32 kHz
        c.set_source(p);
        c.sample16 = [k](int h, uint32_t n) { return int16_t((k * 1000 + n) * (h ? 7 : 3) % 20000 - 10000); };
        const std::vector<uint8_t> frame = dvtest::build_frame({c});
        out.write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
    }
    out.close();
    const Result r = run("extract change.dv --mono -o out/");
    ASSERT_EQ(r.exit, 0) << r.err;
    const struct {
        const char *file, *label, *description;
    } cases[] = {{"out/change.ch2.wav", "start", "Audio of change.dv, DV frames 0-4, CH2"},
                 {"out/change.2.ch1.wav", "configuration change", "Audio of change.dv, DV frames 5-9, CH1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Chunks k = chunks_of(path(c.file));
        EXPECT_EQ(list_fields(k.payload.at("LIST/adtl"), 4).at("labl"), c.label);
        EXPECT_EQ(field(k.payload.at("bext"), 0, 256), c.description);
        EXPECT_NE(field(k.payload.at("bext"), 602, 400).find(",M=mono,"), std::string::npos);
    }
}

// A container's PCM track (also where the DV frames carry no audio) is
// stamped as the frames' own audio is: bext, INFO, the start cue, the MD5
// chunk.
TEST_F(ArchiveFiles, AContainerTrackIsStampedToo) {
    ASSERT_TRUE(have("ffmpeg")) << "ffmpeg is needed to make this test's fixture";
    const std::string cmd =
        "cd " + quote(dir_.string()) +
        " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -pix_fmt yuv411p -c:v dvvideo -c:a pcm_s16le "
        "-t 0.3 edit.mov";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(run("extract edit.mov -o fallback.wav --originator 'US, ABC'").exit, 0);
    ASSERT_EQ(run("extract edit.mov -o track.wav --audio-from container").exit, 0);
    for (const char *file : {"fallback.wav", "track.wav"}) {
        SCOPED_TRACE(file);
        const Chunks c = chunks_of(path(file));
        const std::vector<std::string> order = {"JUNK", "fmt ", "bext", "data", "LIST/INFO", "cue ", "LIST/adtl", "MD5 "};
        EXPECT_EQ(c.order, order);
        const std::string &b = c.payload.at("bext");
        EXPECT_EQ(field(b, 0, 256).rfind("Audio of edit.mov, DV frames 0-", 0), 0u) << field(b, 0, 256);
        EXPECT_NE(field(b, 602, 400).find("T=dvaudio " DVAUDIO_VERSION "; the container's PCM track 2\r\n"),
                  std::string::npos)
            << field(b, 602, 400);
    }
    EXPECT_EQ(field(chunks_of(path("fallback.wav")).payload.at("bext"), 256, 32), "US, ABC");
    const Result r = run("verify fallback.wav track.wav");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
}

// TimeReference counts samples since midnight at the file's rate: ffmpeg's
// 625/50 32 kHz DV at 10:00:00:00 is 1152000000 as it is and 1728000000
// with --rate 48000, whose CodingHistory has the tape at 32 kHz and the
// file at 48 kHz. --lock-sync keeps the rate, and so the TimeReference.
TEST_F(ArchiveFiles, TimeReferenceCountsSamplesAtTheFilesRate) {
    ASSERT_TRUE(have("ffmpeg")) << "ffmpeg is needed to make this test's fixture";
    const std::string cmd = "cd " + quote(dir_.string()) +
                            " && ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=32000:duration=2 -ac 2 -ar 32000 -pix_fmt yuv420p -t 1 "
                            "-timecode 10:00:00:00 -f dv pal.dv";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const struct {
        const char *options;
        uint32_t reference;
        const char *history;
    } cases[] = {
        {"", 1152000000u, "A=PCM,F=32000,W=16,M=stereo,T=DV 625/50\r\nA=PCM,F=32000,W=16,M=stereo,T=dvaudio"},
        {" --rate 48000", 1728000000u,
         "A=PCM,F=32000,W=16,M=stereo,T=DV 625/50\r\nA=PCM,F=48000,W=16,M=stereo,T=dvaudio"},
        {" --lock-sync", 1152000000u, "A=PCM,F=32000,W=16,M=stereo,T=DV 625/50\r\nA=PCM,F=32000,W=16,M=stereo,T=dvaudio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        for (const char *to : {"-o out.wav -f", "-o - --force"}) {
            SCOPED_TRACE(to);
            const bool pipe = std::string(to).find("-o -") == 0;
            const Result r = run(std::string("extract pal.dv ") + to + c.options, pipe ? "pipe.wav" : "stdout");
            ASSERT_EQ(r.exit, 0) << r.err;
            const std::string wav = pipe ? slurp(path("pipe.wav")) : chunks_of(path("out.wav")).payload.at("bext");
            const std::string b = pipe ? wav.substr(wav.find("bext") + 8) : wav;
            EXPECT_EQ(le32(b, 338), c.reference);
            EXPECT_EQ(le32(b, 342), 0u);
            EXPECT_EQ(field(b, 602, 400).rfind(c.history, 0), 0u) << field(b, 602, 400);
        }
    }
}
