// The audio files' chunks by the rules archives check, read back field by
// field and by the real readers: libsndfile, MediaInfo, ffmpeg, sox, flac.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.h"
#include "core/md5.h"
#include "sink/bext.h"
#include "sink/outputs.h"
#include "sink/riff_chunks.h"
#include "sink/verify.h"
#include "tool_helpers.h"

using namespace dvaudio;
namespace fs = std::filesystem;

namespace {

// Whether `text` has the shape of `pattern`: '#' a decimal digit, 'X' an
// upper-case and 'x' a lower-case hexadecimal digit, anything else itself.
bool shaped(const std::string &text, const std::string &pattern) {
    // Equal lengths are required first, so the index below is valid in both strings and a longer
    // text can't pass on its beginning alone.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i], p = pattern[i];
        const bool digit = c >= '0' && c <= '9';
        // Only '#', 'X' and 'x' are wildcards. A literal '#', 'X' or 'x' can't be asked for, while
        // digits and other capitals in a pattern, such as "USABC" or "070809", must match exactly.
        const bool ok = p == '#'   ? digit
                        : p == 'X' ? digit || (c >= 'A' && c <= 'F')
                        : p == 'x' ? digit || (c >= 'a' && c <= 'f')
                                   : c == p;
        if (!ok) return false;
    }
    return true;
}

using dvtest::slurp;

using dvtest::have;

// The standard output of a shell command.
std::string capture(const std::string &cmd) {
    // The command's exit status is dropped and a failed popen gives an empty string, so a tool
    // that fails shows up as a mismatch in the caller's comparison.
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    // Appending by count keeps zero bytes, which matters where the output is raw PCM and not text.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

using dvtest::le32;

// A zero-terminated field of a fixed width.
std::string field(const std::string &s, size_t at, size_t width) {
    // substr throws if `at` lies past the end of `s`, and gives fewer bytes if the string ends
    // within the field.
    const std::string f = s.substr(at, width);
    // Without a zero byte, find gives npos and the whole width is returned, so a field filled to
    // its last byte reads back complete.
    return f.substr(0, f.find('\0'));
}

// Gives each test an empty directory, one fixed description of a recording, samples and two
// markers. Tests adjust these members or copies of them, then write files from them and compare
// what comes back with the same members.
class Sink : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("dvaudio_sink_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left files here, so they are cleared before
        // the directory is made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        source_.input = "/home/someone/tapes/tape 1.dv";
        source_.output = "tape.wav";
        source_.originator = "US, ABC";
        source_.first_frame = 0;
        // Frames 0 to 14 are 15 frames. At 48000 Hz a 525/60 frame lasts 1601.6 samples on
        // average, and 15 * 1601.6 = 24024, the length of samples_ per channel.
        source_.last_frame = 14;
        source_.part = 2;
        source_.date = "2004-05-06";
        source_.time = "07:08:09";
        source_.timecode = "01:00:00;00";
        // One hour of samples, 3600 * 48000, to agree with the timecode 01:00:00;00. It fits in 32
        // bits, so the upper word of the stored reference is zero.
        source_.time_reference = 172800000;
        source_.system = "525/60";
        source_.tape_bits = 12;
        source_.software = "dvaudio 9.9.9";
        // A repeatable pattern that wraps through the 16-bit range: i = 9 gives 71271 + 3 = 71274,
        // stored as 71274 - 65536 = 5738.
        for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = int16_t(i * 7919 + i / 3);
        // Each marker is a sample position, a length, a label and a note. The first has length 0
        // and so gets no region; the second starts at sample 4800 and its note has a line break
        // that must not reach the file.
        markers_ = {{0, 0, "recording 2", "REC START at 01:00:00;00"},
                    {1600 * 3, 1602, "concealed", "dropouts in CH1, frames 3-3\nconcealed"}};
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string &name) const { return dir_ / name; }

    // Writes `name` through the sink as a recording's file is written.
    void write(const std::string &name, Container kind, const BextFields &bext, bool md5 = true) {
        // The bext chunk and the Vorbis comments are both filled in whatever the container, so
        // that the same call serves WAV and FLAC.
        AudioFormat format;
        format.container = kind;
        format.extra_chunks = bext_chunk(bext);
        format.comments = vorbis_comments(bext);
        format.md5 = md5;
        OutputSet set(false);
        AudioFile &f = set.open(path(name).string(), format, {});
        // The count is in samples per channel, half the number of interleaved values.
        f.write(samples_.data(), samples_.size() / 2);
        // The INFO list and the markers are handed over before finish(), which completes the file.
        // The list is built from source_ as it stands now, so a test that changes source_ must do
        // so before calling write().
        f.set_trailer_chunks(info_list_chunk(info_fields(source_, bext)));
        f.set_markers(markers_);
        f.finish();
        // The tests read a file back only after both finish() and commit().
        set.commit();
    }

    fs::path dir_;
    BroadcastSource source_;
    // Interleaved stereo: 24024 samples for each of two channels, 96096 bytes in the file.
    std::vector<int16_t> samples_ = std::vector<int16_t>(2 * 24024);
    std::vector<CuePoint> markers_;
};

// ---------------------------------------------------------------- every chunk, field by field

TEST_F(Sink, EveryChunkReadsBackFieldByField) {
    const BextFields bext = broadcast_fields(source_);
    write("t.wav", Container::wav, bext);
    const std::string s = slurp(path("t.wav"));
    const RiffFile file = read_riff(path("t.wav").string());
    EXPECT_EQ(file.form, "RIFF");
    // The RIFF size doesn't count the form's own id and size field, 8 bytes.
    EXPECT_EQ(file.riff_size, s.size() - 8);
    std::vector<std::string> ids;
    for (const RiffChunk &c : file.chunks) {
        ids.push_back(c.id);
        // A chunk of odd size is followed by a pad byte that its size leaves out. The offset is
        // that of the chunk's contents, 8 bytes after its id, so it is even exactly when the chunk
        // starts on an even byte.
        EXPECT_EQ(c.offset % 2, 0u) << c.id << ": not on an even offset (a pad byte missing)";
    }
    // The order matters below, where chunks are taken by index: 2 is bext, 3 the samples, 4 the
    // INFO list, 5 the cue points, 6 their labels and 7 the digest. Other tests also rely on index
    // 3 for the samples.
    EXPECT_EQ(ids, (std::vector<std::string>{"JUNK", "fmt ", "bext", "data", "LIST", "cue ", "LIST", "MD5 "}));
    const auto chunk = [&](size_t i) { return s.substr(file.chunks[i].offset, file.chunks[i].size); };

    // bext: the source by its file name, the R99 reference, the
    // recording's date and time, version 1, two coding history lines.
    const std::string b = chunk(2);
    // The fields follow one another at fixed offsets: 256 bytes of description, 32 of originator,
    // 32 of reference, 10 of date, 8 of time, two 4-byte halves of the time reference and a 2-byte
    // version. The coding history starts at 602 and runs to the chunk's end.
    EXPECT_EQ(field(b, 0, 256), "Audio of tape 1.dv, DV frames 0-14, recording 2, recorded 2004-05-06 07:08:09, "
                                "timecode 01:00:00;00");
    EXPECT_EQ(field(b, 256, 32), "US, ABC");
    // Country and archive code (5), 12 upper-case hexadecimal digits, the time (6) and 9 decimal
    // digits make 32, so the field is full and has no terminating zero.
    EXPECT_TRUE(shaped(field(b, 288, 32), "USABC" + std::string(12, 'X') + "070809" + std::string(9, '#'))) << field(b, 288, 32);
    EXPECT_EQ(b.substr(320, 10), "2004-05-06");
    EXPECT_EQ(b.substr(330, 8), "07:08:09");
    EXPECT_EQ(le32(b, 338), 172800000u);
    EXPECT_EQ(le32(b, 342), 0u);
    // The casts stop a byte of 0x80 or more from being sign-extended before the two halves are
    // joined, low byte first.
    EXPECT_EQ(uint8_t(b[346]) | uint8_t(b[347]) << 8, 1);
    // The first line describes the tape's 12-bit sound, the second the 16-bit file. The chunk ends
    // each line with CR LF, while the field it's built from, checked further down, separates its
    // lines with a bare LF.
    EXPECT_EQ(field(b, 602, b.size() - 602),
              "A=PCM,F=48000,W=12,M=stereo,T=DV 525/60\r\nA=PCM,F=48000,W=16,M=stereo,T=dvaudio 9.9.9\r\n");
    // A file of some of the channels says which.
    BroadcastSource mono = source_;
    mono.channel_text = "CH3";
    // A channel count of 1 is what turns both history lines to M=mono; the channel text only
    // enters the description and the comment.
    mono.channels = 1;
    EXPECT_EQ(broadcast_fields(mono).description, "Audio of tape 1.dv, DV frames 0-14, CH3, recording 2, recorded "
                                                  "2004-05-06 07:08:09, timecode 01:00:00;00");
    EXPECT_EQ(info_fields(mono, broadcast_fields(mono)).comment, "Source tape 1.dv; DV frames 0-14; CH3; recording 2");
    EXPECT_EQ(broadcast_fields(mono).coding_history,
              "A=PCM,F=48000,W=12,M=mono,T=DV 525/60\nA=PCM,F=48000,W=16,M=mono,T=dvaudio 9.9.9");

    // LIST/INFO.
    const std::string info = chunk(4);
    EXPECT_EQ(info.substr(0, 4), "INFO");
    std::map<std::string, std::string> fields;
    // Entries start after the 4-byte list type. Each step skips the id and size (8), the body and
    // a pad byte if the size is odd: a body of 11 bytes moves `at` by 8 + 11 + 1 = 20. The
    // condition keeps the size read within the list.
    for (size_t at = 4; at + 8 <= info.size(); at += 8 + le32(info, at + 4) + (le32(info, at + 4) & 1))
        fields[info.substr(at, 4)] = field(info, at + 8, le32(info, at + 4));
    // The map compares by id, so the order of the entries in the list isn't checked.
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"IARL", "US, ABC"},
                                                         {"ICRD", "2004-05-06"},
                                                         {"ISFT", "dvaudio 9.9.9"},
                                                         {"ICMT", "Source tape 1.dv; DV frames 0-14; recording 2"}}));

    // cue: two points at their samples; adtl: their labels, notes (line
    // breaks gone) and the region's length.
    const std::string cue = chunk(5);
    // A 4-byte count and 24 bytes per point: 52 for two. It is an ASSERT because the reads below
    // use offsets up to the last of these bytes.
    ASSERT_EQ(cue.size(), 4u + 2 * 24);
    EXPECT_EQ(le32(cue, 0), 2u);
    for (int k = 0; k < 2; ++k) {
        const size_t at = 4 + 24 * size_t(k);
        // Ids count from 1 and are what the labels, notes and regions refer to. For the second
        // point `at` is 28, so its sample position is read at byte 48.
        EXPECT_EQ(le32(cue, at), uint32_t(k + 1));
        EXPECT_EQ(cue.substr(at + 8, 4), "data");
        EXPECT_EQ(le32(cue, at + 20), markers_[size_t(k)].sample);
    }
    const std::string adtl = chunk(6);
    EXPECT_EQ(adtl.substr(0, 4), "adtl");
    std::vector<std::string> subs;
    for (size_t at = 4; at + 8 <= adtl.size(); at += 8 + le32(adtl, at + 4) + (le32(adtl, at + 4) & 1)) {
        const std::string body = adtl.substr(at + 8, le32(adtl, at + 4));
        // Each of these bodies begins with the 4-byte id of the cue point it belongs to.
        std::string what = adtl.substr(at, 4) + " " + std::to_string(le32(body, 0));
        // The second letter tells "ltxt" from "labl". An ltxt body goes on with the region's
        // length and a 4-character purpose; labels and notes go on with zero-terminated text.
        if (what[0] == 'l' && what[1] == 't') what += " " + std::to_string(le32(body, 4)) + " " + body.substr(8, 4);
        else what += " " + field(body, 4, body.size() - 4);
        subs.push_back(what);
    }
    // Labels and notes come marker by marker and the regions after them. Only marker 2 has a
    // length, so there is one ltxt.
    EXPECT_EQ(subs, (std::vector<std::string>{"labl 1 recording 2", "note 1 REC START at 01:00:00;00", "labl 2 concealed",
                                              "note 2 dropouts in CH1, frames 3-3 concealed", "ltxt 2 1602 rgn "}));

    // MD5: the digest of the data payload, as md5sum prints it.
    const std::string payload = chunk(3);
    EXPECT_EQ(payload.size(), samples_.size() * 2);
    // The samples in memory are compared directly with the file's little-endian bytes, which
    // presumes a little-endian host.
    EXPECT_EQ(std::memcmp(payload.data(), samples_.data(), payload.size()), 0);
    { std::ofstream(path("payload"), std::ios::binary) << payload; }
    const std::string md5 = chunk(7);
    Md5Digest d;
    // The chunk holds the digest as 16 raw bytes, not as text.
    std::memcpy(d.data(), md5.data(), 16);
    // The payload's stream was closed at the end of its braces, so md5sum reads the complete file.
    // Its first 32 characters are the digest; the file name follows.
    EXPECT_EQ(capture("md5sum " + path("payload").string()).substr(0, 32), md5_hex(d));
}

// Feeds in values that are too long, badly formed or contain the history's own separator, and
// checks that they are cut, left out or replaced. Then checks which inputs the originator
// reference depends on.
TEST_F(Sink, BextFieldsKeepTheirLimits) {
    BroadcastSource s = source_;
    s.input = "/far/away/" + std::string(300, 'x') + ".dv";
    s.originator = std::string(40, 'O');
    s.date = "2004-5-6";      // not yyyy-mm-dd
    s.time = "unknown";
    s.system = "525/60, 4ch";  // a comma for T=
    // Two channels that aren't a pair are described as M=dual-mono instead of M=stereo.
    s.pair = false;
    s.channels = 2;
    BextFields f = broadcast_fields(s);
    f.coding_history += ",\n";  // a stray trailing comma and an empty line
    const std::vector<uint8_t> c = bext_chunk(f);
    // bext_chunk returns the whole chunk; skipping its 8-byte header makes the offsets below those
    // of the contents.
    const std::string b(c.begin() + 8, c.end());
    // The 300-letter file name overruns the field, so the description is cut to exactly 256 bytes
    // with no terminator.
    EXPECT_EQ(field(b, 0, 256).size(), 256u);
    EXPECT_EQ(field(b, 0, 256).find("/far"), std::string::npos);
    EXPECT_EQ(field(b, 256, 32), std::string(32, 'O'));
    // A date or time of the wrong form leaves its field empty; no part of the bad text is kept.
    EXPECT_EQ(field(b, 320, 10), "");
    EXPECT_EQ(field(b, 330, 8), "");
    const std::string history = field(b, 602, b.size() - 602);
    // Commas separate the parts of a history line, so the one inside the system's name becomes a
    // semicolon. The added comma and empty line leave no trace.
    EXPECT_EQ(history, "A=PCM,F=48000,W=12,M=dual-mono,T=DV 525/60; 4ch\r\nA=PCM,F=48000,W=16,M=dual-mono,T=dvaudio "
                       "9.9.9\r\n");
    // A reference unique per file and the same for the same file (a WAV
    // and a FLAC file of the same audio share it); R99's form only with a
    // country and an archive code.
    BroadcastSource other = source_;
    const std::string r = broadcast_fields(source_).originator_reference;
    other.output = "tape.flac";
    EXPECT_EQ(broadcast_fields(other).originator_reference, r);
    // Changes one input on a fresh copy each time, so each difference in the reference is due to
    // that input alone.
    const auto differs = [&](auto change) {
        BroadcastSource o = source_;
        change(o);
        return broadcast_fields(o).originator_reference != r;
    };
    // Only the output's extension is ignored: "tape.flac" shares the reference of "tape.wav", but
    // another stem gets its own.
    EXPECT_TRUE(differs([](BroadcastSource &o) { o.output = "tape.pair2.wav"; }));
    EXPECT_TRUE(differs([](BroadcastSource &o) { o.input = "other.dv"; }));
    EXPECT_TRUE(differs([](BroadcastSource &o) { o.source_identity = "120000000 bytes"; }));
    EXPECT_TRUE(differs([](BroadcastSource &o) { o.part = 3; }));
    EXPECT_TRUE(differs([](BroadcastSource &o) { o.first_frame = 1; }));
    // "dvaudio" holds no country and archive code, so the reference is the input's file name
    // without its directory, with the space and the dot replaced by underscores, then a hyphen and
    // 16 lower-case digits.
    EXPECT_TRUE(shaped(unique_reference("dvaudio", "x/tape 1.dv", "t", ""), "tape_1_dv-" + std::string(16, 'x')));
    EXPECT_EQ(unique_reference("UK-BBC", "a.dv", "a", "").substr(0, 5), "UKBBC");
    // The time starts at 5 + 12 = 17, after the code and the hexadecimal digits. An empty time is
    // written as zeros, which keeps the digits after it in place.
    EXPECT_EQ(unique_reference("UK-BBC", "a.dv", "a", "").substr(17, 6), "000000");
    // No archive code in 40 'O's: the source's stem (15) and 16 digits.
    EXPECT_EQ(broadcast_fields(s).originator_reference.size(), 32u);
}

// ---------------------------------------------------------------- the real readers

TEST_F(Sink, LibsndfileReadsTheCuePointsAndTheBext) {
    const BextFields bext = broadcast_fields(source_);
    write("t.wav", Container::wav, bext);
    // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SNDFILE *f = sf_open(path("t.wav").c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open, so the error text is fetched with a null one.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, sf_count_t(samples_.size() / 2));
    SF_CUES cues{};
    ASSERT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
    ASSERT_EQ(cues.cue_count, 2u);
    EXPECT_EQ(cues.cue_points[0].sample_offset, 0u);
    EXPECT_EQ(cues.cue_points[1].sample_offset, 1600u * 3);
    // The four letters of "data" read as a little-endian number: 'd' is 0x64, the lowest byte.
    EXPECT_EQ(std::string(cues.cue_points[1].fcc_chunk == 0x61746164 ? "data" : "?"), "data");
    // The plain structure has room for only 256 bytes of coding history; this variant makes room
    // for 4096.
    SF_BROADCAST_INFO_VAR(4096) bi{};
    ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bi, sizeof bi), SF_TRUE);
    // strnlen bounds the read, since a full field has no terminating zero.
    EXPECT_EQ(std::string(bi.description, strnlen(bi.description, 256)), bext.description);
    EXPECT_EQ(std::string(bi.originator, strnlen(bi.originator, 32)), "US, ABC");
    EXPECT_EQ(std::string(bi.origination_date, 10), "2004-05-06");
    EXPECT_EQ(bi.version, 1);
    // 41 is the length of the first history line: 39 characters and its CR LF.
    EXPECT_EQ(std::string(bi.coding_history, bi.coding_history_size).substr(0, 41),
              "A=PCM,F=48000,W=12,M=stereo,T=DV 525/60\r\n");
    std::vector<int16_t> back(samples_.size());
    EXPECT_EQ(sf_readf_short(f, back.data(), info.frames), info.frames);
    EXPECT_EQ(back, samples_);
    sf_close(f);
}

TEST_F(Sink, MediaInfoShowsTheFields) {
    // A missing reader fails the test instead of skipping it, so a run can't pass without the
    // check having been made.
    if (!have("mediainfo")) GTEST_FAIL() << "MediaInfo is needed to check what it shows";
    const BextFields bext = broadcast_fields(source_);
    write("t.wav", Container::wav, bext);
    const auto j = nlohmann::json::parse(capture("mediainfo --Output=JSON " + path("t.wav").string()));
    // Track 0 describes the file as a whole, track 1 its audio stream.
    const auto &general = j["media"]["track"][0];
    const auto &audio = j["media"]["track"][1];
    EXPECT_EQ(general["Description"], bext.description);
    EXPECT_EQ(general["Producer"], "US, ABC");
    EXPECT_EQ(general["extra"]["Producer_Reference"], bext.originator_reference) << general.dump();
    EXPECT_EQ(general["Encoded_Date"], "2004-05-06 07:08:09");
    // MediaInfo joins the two history lines with " / ".
    EXPECT_EQ(general["Encoded_Library_Settings"],
              "A=PCM,F=48000,W=12,M=stereo,T=DV 525/60 / A=PCM,F=48000,W=16,M=stereo,T=dvaudio 9.9.9");
    // LIST/INFO.
    EXPECT_EQ(general["Archival_Location"], "US, ABC");
    EXPECT_EQ(general["Recorded_Date"], "2004-05-06");
    EXPECT_EQ(general["Encoded_Application"], "dvaudio 9.9.9");
    EXPECT_EQ(general["Comment"], "Source tape 1.dv; DV frames 0-14; recording 2");
    const std::string payload = slurp(path("t.wav")).substr(read_riff(path("t.wav").string()).chunks[3].offset,
                                                           samples_.size() * 2);
    // MediaInfo shows the chunk's 16 bytes as one little-endian number: the
    // digest's bytes (in md5sum's order in the file) from last to first.
    Md5Digest digest = md5(payload.data(), payload.size());
    // A digest whose bytes start 01 02 is shown ending in 0201, and in capitals, so the expected
    // text is reversed byte by byte and then put in upper case.
    std::reverse(digest.begin(), digest.end());
    std::string want = md5_hex(digest);
    for (char &c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(audio["extra"]["MD5"], want) << audio.dump();
}

TEST_F(Sink, FfmpegAndSoxReadTheAudioUnchanged) {
    write("t.wav", Container::wav, broadcast_fields(source_));
    // The samples' bytes as they lie in memory, to match the headerless 16-bit little-endian
    // output asked of both tools.
    const std::string want(reinterpret_cast<const char *>(samples_.data()), samples_.size() * 2);
    const std::string wav = path("t.wav").string();
    if (!have("ffmpeg")) GTEST_FAIL() << "ffmpeg is needed";
    EXPECT_EQ(capture("ffmpeg -v error -i '" + wav + "' -f s16le -"), want);
    if (!have("sox")) GTEST_FAIL() << "sox is needed";
    EXPECT_EQ(capture("sox -V1 '" + wav + "' -t raw -"), want);
}

TEST_F(Sink, FlacRestoresTheWavByteForByte) {
    if (!have("flac")) GTEST_FAIL() << "the flac tool is needed";
    // Each file's fields from its own name: the WAV's and the FLAC's are
    // the same.
    source_.output = path("t.wav").string();
    const BextFields bext = broadcast_fields(source_);
    write("t.wav", Container::wav, bext);
    source_.output = path("t.flac").string();
    write("t.flac", Container::flac, broadcast_fields(source_));
    const std::string flac = path("t.flac").string();
    // The test mode decodes the whole file and compares the samples with the digest in STREAMINFO.
    EXPECT_EQ(std::system(("flac -s -t '" + flac + "'").c_str()), 0);  // STREAMINFO MD5 checked
    // A digest of all zeros means that none was stored, and the test above would then have had
    // nothing to compare with.
    EXPECT_NE(capture("metaflac --show-md5sum '" + flac + "'").substr(0, 32), std::string(32, '0'));
    // With this option flac restores the chunks kept in the file as well as the samples, so bext,
    // lists, cue points and MD5 all have to agree in the comparison that follows.
    ASSERT_EQ(std::system(("flac -s -d --keep-foreign-metadata '" + flac + "' -o '" + path("r.wav").string() +
                           "' 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_TRUE(slurp(path("r.wav")) == slurp(path("t.wav"))) << "not byte-identical";
    // Vorbis comments as before.
    const std::string tags = capture("metaflac --export-tags-to=- '" + flac + "'");
    EXPECT_NE(tags.find("DESCRIPTION=" + bext.description), std::string::npos) << tags;
    EXPECT_NE(tags.find("ORIGINATOR=US, ABC"), std::string::npos) << tags;
    // Many markers: the metadata outgrows the room kept for it.
    for (uint32_t k = 0; k < 2000; ++k) markers_.push_back({k * 10u, 0, "damaged", "a damaged run of frames"});
    // The last of the added markers is at sample 19990, still within the 24024 samples. Both files
    // take the same bext fields and the same source_, so only the container differs.
    write("m.wav", Container::wav, bext);
    write("m.flac", Container::flac, bext);
    ASSERT_EQ(std::system(("flac -s -d --keep-foreign-metadata '" + path("m.flac").string() + "' -o '" +
                           path("m2.wav").string() + "' 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_TRUE(slurp(path("m2.wav")) == slurp(path("m.wav"))) << "not byte-identical";
}

// The tool's own files, from a camcorder-like stream: the FLAC gives back
// the WAV, and both verify.
TEST_F(Sink, TheToolsFlacGivesBackItsWav) {
    if (!have("flac")) GTEST_FAIL() << "the flac tool is needed";
    const std::string in = std::string(DV_TESTDATA) + "/s50_pal_2.dv";
    // DVAUDIO is a string literal joined to its neighbours by the compiler. Changing to the test's
    // directory first lets the relative names a.wav and a.flac land there.
    const std::string run = "cd '" + dir_.string() + "' && '" DVAUDIO "' extract -q '" + in + "' ";
    // The two runs differ only in the output's extension, which must not affect any chunk, or the
    // restored WAV would differ.
    ASSERT_EQ(std::system((run + "-o a.wav").c_str()), 0);
    ASSERT_EQ(std::system((run + "-o a.flac").c_str()), 0);
    ASSERT_EQ(std::system(("flac -s -d --keep-foreign-metadata '" + path("a.flac").string() + "' -o '" +
                           path("r.wav").string() + "' 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_TRUE(slurp(path("r.wav")) == slurp(path("a.wav"))) << "not byte-identical";
    EXPECT_EQ(verify_md5(path("a.wav").string()).message, "MD5 verified");
    EXPECT_EQ(verify_md5(path("a.flac").string()).message, "MD5 verified");
}

// ---------------------------------------------------------------- fixity and RF64

TEST_F(Sink, VerifySaysWhetherTheSamplesAreThoseHashed) {
    const BextFields bext = broadcast_fields(source_);
    write("t.wav", Container::wav, bext);
    write("plain.wav", Container::wav, bext, false);
    EXPECT_EQ(verify_md5(path("t.wav").string()).message, "MD5 verified");
    EXPECT_EQ(verify_md5(path("plain.wav").string()).message, "no MD5 chunk");
    std::string s = slurp(path("t.wav"));
    // Flips the lowest bit of byte 1001 of the samples, the high byte of value 500. Sizes and
    // chunks stay valid, so only the digest can tell.
    s[read_riff(path("t.wav").string()).chunks[3].offset + 1001] ^= 1;
    { std::ofstream(path("bad.wav"), std::ios::binary) << s; }
    const FixityResult bad = verify_md5(path("bad.wav").string());
    EXPECT_EQ(bad.status, Fixity::failed);
    EXPECT_EQ(bad.message, "MD5 failed verification");
    { std::ofstream(path("cut.wav"), std::ios::binary) << s.substr(0, 5000); }
    // 5000 bytes end well inside the 96096 bytes of samples that the chunk announces. A file cut
    // short is an input error that throws, unlike changed samples, which give a result.
    EXPECT_THROW(verify_md5(path("cut.wav").string()), InputError);
    // FLAC: its samples against the MD5 chunk it keeps, or STREAMINFO's.
    write("t.flac", Container::flac, bext);
    EXPECT_EQ(verify_md5(path("t.flac").string()).message, "MD5 verified");
    write("plain.flac", Container::flac, bext, false);
    EXPECT_EQ(verify_md5(path("plain.flac").string()).message, "MD5 verified");
    // A FLAC made from the changed WAV keeps the MD5 chunk of the original.
    if (have("flac")) {
        ASSERT_EQ(std::system(("flac -s -f --keep-foreign-metadata '" + path("bad.wav").string() + "' -o '" +
                               path("bad.flac").string() + "' 2>/dev/null")
                                  .c_str()),
                  0);
        // flac computes a fresh STREAMINFO digest that fits the changed samples, so this failure
        // shows that the MD5 chunk takes precedence over it.
        EXPECT_EQ(verify_md5(path("bad.flac").string()).message, "MD5 failed verification");
    }
}

// Builds only the header and the trailer for 5 GiB of samples, so the large sizes are checked
// without writing such a file.
TEST_F(Sink, Rf64KeepsEveryChunk) {
    WavShape shape;
    shape.header_chunks = bext_chunk(broadcast_fields(source_));
    shape.reserve = true;
    const std::vector<uint8_t> trailer = wav_trailer(info_list_chunk({"US, ABC", "", "", ""}), markers_, Md5Digest{});
    const uint64_t data = 5ull << 30;
    // The length of an ordinary header with room reserved. The RF64 header must come out equally
    // long, so that the samples don't have to move.
    const uint64_t plain = wav_header(shape, 0, 0).size();
    ASSERT_TRUE(needs_rf64(plain, data, trailer.size()));
    // The largest file that still fits: the RIFF size is header + data + trailer - 8, which here
    // is exactly 0xFFFFFFFF.
    EXPECT_FALSE(needs_rf64(plain, 0xFFFFFFFFull - plain - trailer.size() + 8, trailer.size()));
    shape.rf64 = true;
    shape.reserve = false;
    const std::vector<uint8_t> h = wav_header(shape, data, trailer.size());
    const std::string s(h.begin(), h.end());
    EXPECT_EQ(h.size(), plain);  // ds64 in the JUNK chunk's room
    EXPECT_EQ(s.substr(0, 4), "RF64");
    // The 32-bit sizes, here and in the data chunk's header at the end, are filled with ones; the
    // real values are in ds64.
    EXPECT_EQ(le32(s, 4), 0xFFFFFFFFu);
    EXPECT_EQ(s.substr(12, 4), "ds64");
    // The contents of ds64 start at byte 20 with three 64-bit numbers, each read as a low and a
    // high half: the RIFF size, the data size and the sample count. Widening before the shift
    // keeps the high half from being lost.
    EXPECT_EQ(le32(s, 20) | uint64_t(le32(s, 24)) << 32, h.size() - 8 + data + trailer.size());
    EXPECT_EQ(le32(s, 28) | uint64_t(le32(s, 32)) << 32, data);
    // One sample of both channels takes 4 bytes.
    EXPECT_EQ(le32(s, 36) | uint64_t(le32(s, 40)) << 32, data / 4);
    EXPECT_NE(s.find("bext"), std::string::npos);
    // The header ends with the data chunk's id and size, so the samples follow it directly.
    EXPECT_EQ(s.substr(s.size() - 8, 4), "data");
    EXPECT_EQ(le32(s, s.size() - 4), 0xFFFFFFFFu);
}

}  // namespace

// Samples in writes of odd sizes, several times the writer's buffer (whose
// whole blocks go to the device past the page cache, the rest with the
// next buffer): the data chunk holds them byte for byte, the trailer
// follows, and the MD5 chunk is theirs.
TEST_F(Sink, ALargeFileKeepsEverySampleInPlace) {
    // 2,700,001 samples per channel make 10,800,004 bytes.
    samples_.resize(2 * 2'700'001);
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = int16_t(i * 40503u >> 3);
    // Container and digest are left at their defaults; the checks below need these to be WAV with
    // an MD5 chunk.
    AudioFormat format;
    format.extra_chunks = bext_chunk(broadcast_fields(source_));
    OutputSet set(false);
    AudioFile &f = set.open(path("big.wav").string(), format, {});
    // The sizes run 1, 4, 13, 40, 121 and so on, between 1 and 4093. `at` advances by the size
    // just written before `n` changes, and std::min shortens the last write to what is left.
    for (size_t at = 0, n = 1; at < samples_.size() / 2; at += n, n = n * 3 % 4093 + 1)
        f.write(samples_.data() + 2 * at, std::min(n, samples_.size() / 2 - at));
    f.set_markers(markers_);
    f.finish();
    set.commit();
    const std::string s = slurp(path("big.wav"));
    const RiffFile riff = read_riff(path("big.wav").string());
    // Found by its id, so this test doesn't depend on how many chunks come before the samples.
    const auto data = std::find_if(riff.chunks.begin(), riff.chunks.end(), [](const RiffChunk &c) { return c.id == "data"; });
    ASSERT_NE(data, riff.chunks.end());
    // Asserted before the comparison below, which reads that many bytes from the file's contents.
    ASSERT_EQ(data->size, samples_.size() * 2);
    EXPECT_TRUE(std::memcmp(s.data() + data->offset, samples_.data(), samples_.size() * 2) == 0) << "samples differ";
    EXPECT_EQ(riff.chunks.back().id, "MD5 ");
    // The digest's 16 bytes are the last in the file: nothing follows them, not even a pad byte.
    EXPECT_EQ(riff.chunks.back().offset + riff.chunks.back().size, s.size());
    EXPECT_EQ(verify_md5(path("big.wav").string()).message, "MD5 verified");
}
