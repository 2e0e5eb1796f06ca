// The audio quality report: channel measurements on real frames decoded by
// the library, and the report built from frame sequences, read back from its
// JSON (checked against report.schema.json) and CSV.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "dv_internal.h"
#include "dvbuilder.h"
#include "report/report.h"

using namespace dvaudio;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------- schema

// Checks doc against schema with the keywords report.schema.json uses. A
// keyword it does not know is an error too, so the schema cannot use more
// than what is checked here.
void check_schema(const json &root, const json &schema, const json &doc, const std::string &where,
                  std::vector<std::string> &errors) {
    // Each error carries the path of the value it concerns, built up by the recursion: a wrong
    // frame count in the totals is reported as "/totals/frames: ...". The root value has an empty
    // path.
    auto fail = [&](const std::string &what) { errors.push_back(where + ": " + what); };
    // An unknown type name matches nothing, so a misspelt type in the schema shows up as a type
    // error. "integer" asks how the number was parsed: 5 passes, 5.0 is a float and does not.
    auto is = [&](const std::string &type) {
        if (type == "object") return doc.is_object();
        if (type == "array") return doc.is_array();
        if (type == "string") return doc.is_string();
        if (type == "boolean") return doc.is_boolean();
        if (type == "null") return doc.is_null();
        if (type == "integer") return doc.is_number_integer();
        if (type == "number") return doc.is_number();
        return false;
    };
    for (const auto &[key, value] : schema.items()) {
        // These keywords put no demand on the value. The definitions under $defs are looked at
        // only where a $ref leads to them.
        if (key == "$schema" || key == "$id" || key == "title" || key == "description" || key == "$defs") continue;
        if (key == "$ref") {
            const std::string ref = value.get<std::string>();
            const std::string prefix = "#/$defs/";
            // Only references of the form "#/$defs/name" are resolved. The continue is needed
            // because root is const, and reading a key that a const json object lacks is
            // undefined.
            if (ref.rfind(prefix, 0) != 0 || !root["$defs"].contains(ref.substr(prefix.size()))) {
                fail("unresolved $ref " + ref);
                continue;
            }
            // The path stays as it is, since the definition describes the same value and not a
            // child of it.
            check_schema(root, root["$defs"][ref.substr(prefix.size())], doc, where, errors);
        } else if (key == "type") {
            bool ok = false;
            // "type" may be one name or a list of alternatives. A single name is wrapped in an
            // array so that one loop serves both forms, and one match is enough.
            for (const json &t : value.is_array() ? value : json::array({value})) ok = ok || is(t.get<std::string>());
            if (!ok) fail("is not of type " + value.dump());
        } else if (key == "enum") {
            if (std::find(value.begin(), value.end(), doc) == value.end()) fail(doc.dump() + " not in " + value.dump());
        } else if (key == "minimum") {
            // The bounds apply to numbers alone. A nullable number such as a share therefore
            // passes with null here, and it is left to "type" to say whether null is allowed.
            if (doc.is_number() && doc.get<double>() < value.get<double>()) fail("below " + value.dump());
        } else if (key == "maximum") {
            if (doc.is_number() && doc.get<double>() > value.get<double>()) fail("above " + value.dump());
        } else if (key == "required") {
            // The name list says nothing about values that are not objects; those are caught by
            // "type", if the schema gives one.
            if (doc.is_object())
                for (const json &name : value)
                    if (!doc.contains(name.get<std::string>())) fail("lacks " + name.get<std::string>());
        } else if (key == "properties") {
            // A property that is absent is no error here, that is the work of "required". The
            // contains() test also keeps the const lookup doc[name] off missing keys.
            if (doc.is_object())
                for (const auto &[name, sub] : value.items())
                    if (doc.contains(name)) check_schema(root, sub, doc[name], where + "/" + name, errors);
        } else if (key == "additionalProperties") {
            // The names allowed are those of "properties" in the same schema object, so a schema
            // that forbids additional properties must list its properties beside that keyword, not
            // only behind a $ref.
            if (value != false) fail("additionalProperties other than false");
            else if (doc.is_object())
                for (const auto &[name, sub] : doc.items())
                    if (!schema["properties"].contains(name)) fail("has unknown key " + name);
        } else if (key == "items") {
            // One schema is applied to every element, with the index as the path step: the third
            // bin gives ".../bins/2".
            if (doc.is_array())
                for (size_t i = 0; i < doc.size(); ++i)
                    check_schema(root, value, doc[i], where + "/" + std::to_string(i), errors);
        } else {
            fail("schema keyword " + key + " is not checked");
        }
    }
}

// The schema is read on the first call and shared by later ones. A file that cannot be opened
// reads as empty input, on which json::parse throws, so a missing schema fails the tests instead
// of passing everything.
const json &schema() {
    static const json s = [] {
        std::ifstream in(DVAUDIO_REPORT_SCHEMA);
        return json::parse(in);
    }();
    return s;
}

// The schema goes in twice: as the root, which stays fixed so that $ref can find $defs from any
// depth, and as the part to check first.
std::vector<std::string> schema_errors(const json &doc) {
    std::vector<std::string> errors;
    check_schema(schema(), schema(), doc, "", errors);
    return errors;
}

// ---------------------------------------------------------------- CSV

std::vector<std::vector<std::string>> parse_csv(const std::string &text) {
    // A row is stored only when its newline is met, so a last line without one is dropped and the
    // row count in Stream::finish would come out short. Commas and newlines inside quotes belong
    // to the field.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one. The field "a ""b""" is read
            // as a "b": each pair gives one quote and the extra ++i steps over its second half,
            // and the quote left at the end closes the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field), field.clear();
        } else if (c == '\n') {
            row.push_back(field), field.clear();
            rows.push_back(row), row.clear();
        } else {
            field += c;
        }
    }
    return rows;
}

// The order matters: Stream::finish compares the header row with this list, and Out::cell turns a
// name into a field index by its place here. A new CSV column has to be added at the same
// position.
const std::vector<std::string> csv_columns = {
    "frame", "byte_position", "pts", "pts_hms", "timecode", "rec_date", "rec_time", "rec_start", "rec_end",
    "timecode_jump", "date_jump", "kind", "config", "samples", "silence_filled", "locked", "audio_errors",
    "audio_errors_even", "audio_errors_odd", "concealed", "damaged_blocks", "constant_blocks", "peak", "emphasis",
    "reason"};

// ---------------------------------------------------------------- streams

ReportConfig config525(unsigned channels = 2, int32_t rate = 48000, int32_t bits = 16, uint8_t dsf = 0) {
    // The parameters are in another order than the fields they fill: dsf comes last here but first
    // in ReportConfig. The channels are named ch1, ch2 and so on, one name for each channel.
    ReportConfig c{dsf, rate, bits, channels, {}, "25 Mbit/s (1 DIF channel)"};
    for (unsigned k = 0; k < channels; ++k) c.channel_names.push_back(fmt::format("ch{}", k + 1));
    return c;
}

std::string timecode_of(uint64_t frame) {
    // Counts 30 numbers a second without dropping any, although the separator is a semicolon:
    // 108000 is an hour of frames and 1800 a minute. Frame 149 gives 00:00:04;29.
    return fmt::format("{:02d}:{:02d}:{:02d};{:02d}", frame / 108000, frame / 1800 % 60, frame / 30 % 60, frame % 30);
}

// Holds one finished report in its several forms, so that a test can compare the JSON, the CSV and
// the page made from the same frames.
struct Out {
    Report report;
    json doc;
    std::vector<std::vector<std::string>> rows;  // header first
    std::string html;
    // Field `column` of the CSV row of frame index i.
    std::string cell(size_t i, const std::string &column) const {
        // The + 1 steps over the header. A misspelt column name gives an index one past the last
        // field, and at() then throws instead of returning some other cell. The same happens for
        // any cell of a stream built without CSV.
        const size_t c = size_t(std::find(csv_columns.begin(), csv_columns.end(), column) - csv_columns.begin());
        return rows.at(i + 1).at(c);
    }
};

// Frames of a synthetic stream: numbered on, audio of the last configuration
// added, locked 525/60 sample counts, sounding channels; `edit` changes what
// a case needs.
class Stream {
public:
    // With csv false the builder gets a null stream and writes no rows, which keeps very long
    // streams cheap. The other defaults describe an ordinary 525/60 tape, for cases where the
    // input data do not matter.
    explicit Stream(ReportInput in = {"tape.dv", 1234567, "525/60", "25 Mbit/s (1 DIF channel)", "raw DIF stream"},
                    ReportLimits limits = {}, bool csv = true)
        : builder_(std::move(in), csv ? &csv_ : nullptr, limits) {}

    // The configuration is kept here as well as in the builder, because frames() needs its index
    // and channel count. Frames added from now on refer to it until the next call.
    void config(const ReportConfig &c) {
        builder_.add_config(c);
        configs_.push_back(c);
    }

    // Can be called several times: numbering goes on where the last call stopped, so a second
    // batch after 100 frames starts with frame 100. The callback sees the whole frame number, not
    // the index within the batch.
    void frames(uint64_t n, const std::function<void(ReportFrame &)> &edit = {}) {
        for (uint64_t i = 0; i < n; ++i, ++next_) {
            ReportFrame f;
            f.frame = next_;
            f.byte_position = next_ * 120000;
            // A frame lasts 1001/30000 s in 525/60. Position and time are computed this way for
            // every stream, also for one whose configuration is 625/50.
            f.pts = double(next_) * 1001.0 / 30000.0;
            f.timecode = timecode_of(next_);
            // Before the first config() this is -1, no configuration, and the frame then gets
            // neither samples nor channels.
            f.config = int(configs_.size()) - 1;
            if (f.config >= 0) {
                const ReportConfig &c = configs_.back();
                // The locked 525/60 cadence at 48 kHz: 1600 + 4 * 1602 = 8008 samples in five
                // frames, exactly 5 * 1601.6. It does not follow the rate, so cases with 32 kHz
                // set their own counts. For 625/50 it is rate / 25, 1920 at 48 kHz.
                f.samples = c.dsf ? uint32_t(c.rate / 25) : next_ % 5 == 0 ? 1600 : 1602;
                ChannelFrame ch;
                ch.peak = 1000;
                ch.measured = f.samples;
                // The mean square is 1000 * 1000, so the RMS level equals the peak of 1000 and the
                // expected dBFS value can be worked out by hand.
                ch.sum_squares = double(f.samples) * 1e6;
                ch.nonzero = true;
                f.channels.assign(c.channels, ch);
            }
            // Runs after all fields are filled and before the builder sees the frame, so a case
            // can override any of them. A changed f.samples does not reach the channels, whose
            // measured and sum_squares were already set from the old count.
            if (edit) edit(f);
            builder_.add_frame(f);
        }
    }

    // Every report that goes through here is checked against the schema and the CSV layout,
    // whatever the calling test looks at. The failures are not fatal, so the caller's own checks
    // still run.
    Out finish() {
        Out out;
        // The builder must be finished before its results are used: both writers take the Report
        // it returns, and the CSV text is read only after this call.
        out.report = builder_.finish();
        std::ostringstream j, h;
        write_json(out.report, j);
        write_html(out.report, h);
        out.doc = json::parse(j.str());
        out.html = h.str();
        out.rows = parse_csv(csv_.str());
        for (const std::string &e : schema_errors(out.doc)) ADD_FAILURE() << "schema: " << e;
        // One row for each frame plus the header, also for refused and lost frames, and every row
        // as wide as the header. The check is left out for streams built without CSV.
        if (!csv_.str().empty()) {
            EXPECT_EQ(out.rows.size(), next_ + 1);
            EXPECT_EQ(out.rows.at(0), csv_columns);
            for (const auto &row : out.rows) EXPECT_EQ(row.size(), csv_columns.size());
        }
        return out;
    }

    uint64_t next() const { return next_; }
    void add_skipped(const SkippedSpan &span) { builder_.add_skipped(span); }

private:
    // Declared ahead of builder_, which is given a pointer to it: members are constructed in this
    // order and destroyed in reverse, so the stream outlives the builder that writes to it.
    std::ostringstream csv_;
    ReportBuilder builder_;
    std::vector<ReportConfig> configs_;
    // Number of the next frame and, as numbering starts at 0, also the count of frames added so
    // far. finish() uses it as the expected row count.
    uint64_t next_ = 0;
};

// ---------------------------------------------------------------- frames

// Sounding content: a tone with a little noise, never constant over a block.
int16_t tone(int half, uint32_t n) {
    // The value stays within 6050 either way: 6000 from the sine and -50 to 50 from the second
    // term. It can therefore never equal the error code -32768. The half shifts the phase by one
    // radian, which keeps the channels apart.
    return int16_t(6000.0 * std::sin(0.0576 * n + half) + int(n * 37 % 101) - 50);
}

// The samples are interleaved: sample i of channel k is pcm[i * channels + k]. places[k] tells
// where in the frame channel k was stored, which the measurement needs for the parity of the DIF
// sequences.
struct Decoded {
    uint8_t dsf;
    uint32_t count;
    unsigned channels;
    std::vector<int16_t> pcm;
    std::vector<SubchannelPlace> places;
};

// Decodes one frame through the library's public calls.
Decoded decode(const std::vector<uint8_t> &frame, uint8_t dsf) {
    int32_t rc = -1;
    dv_audioinfo info = dvtest::probe(frame, &rc);
    EXPECT_EQ(rc, DV_OK);
    const dvtest::Extracted e = dvtest::extract(frame, info);
    EXPECT_EQ(e.rc, DV_OK);
    Decoded d{dsf, e.count, unsigned(info.channelcount), {}, {}};
    // The nesting gives the places in the order DIF channel, half, member. places[k] is later
    // paired with output channel k, so this order has to be the one in which the library puts out
    // its channels.
    for (uint8_t c = 0; c < 4; ++c)
        for (uint8_t h = 0; h < 2; ++h)
            for (uint8_t m = 0; m < 2; ++m)
                if (info.present[c][h][m]) d.places.push_back({c, h, m});
    // Copies the samples into a tight interleaved array. The stride of the extracted buffer is
    // used for reading only and does not carry over.
    for (uint32_t i = 0; i < d.count; ++i)
        for (unsigned k = 0; k < d.channels; ++k) d.pcm.push_back(dvtest::sample_at(e, info.stride, i, k));
    return d;
}

std::vector<ChannelFrame> measure(const Decoded &d, int16_t code) {
    std::vector<ChannelFrame> out;
    measure_channels(d.pcm.data(), d.count, d.channels, code, d.places, d.dsf, out);
    return out;
}

// ---------------------------------------------------------------- measuring

TEST(MeasureChannels, ErrorCodesCountedByDifSequenceParity) {
    struct Case {
        const char *name;
        dvtest::ChannelPlan plan;
        bool twelve;
        std::function<bool(uint32_t)> broken;  // DIF sequence number in the DIF channel
    };
    const Case cases[] = {
        {"525/60 even DIF sequences", dvtest::consumer(0), false, [](uint32_t s) { return s % 2 == 0; }},
        {"525/60 odd DIF sequences", dvtest::consumer(0), false, [](uint32_t s) { return s % 2 == 1; }},
        {"525/60 sequences 2 and 3", dvtest::consumer(0), false, [](uint32_t s) { return s == 2 || s == 3; }},
        {"625/50 even DIF sequences", dvtest::consumer(1), false, [](uint32_t s) { return s % 2 == 0; }},
        {"625/50 sequence 7", dvtest::consumer(1), false, [](uint32_t s) { return s == 7; }},
        {"525/60 12-bit odd DIF sequences", dvtest::camcorder12(0), true, [](uint32_t s) { return s % 2 == 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t dsf = c.plan.dsf;
        // DIF sequences in one half of a DIF channel: 5 of 10 in 525/60, 6 of 12 in 625/50.
        const uint32_t S = dsf ? 6 : 5;
        dvtest::ChannelPlan plan = c.plan;
        const bool twelve = c.twelve;
        // Turns a sample of a half into its sequence number within the whole DIF channel, the
        // number the cases are written in. In 625/50, sequence 7 is sequence 7 - 6 = 1 of the
        // second half.
        auto broken = [&](int half, uint32_t n) { return c.broken(uint32_t(half) * S + dvtest::position(n, S).sequence); };
        if (twelve)
            plan.code12 = [&](int half, int member, uint32_t n) {
                // half * 2 + member gives each of the four 12-bit channels its own phase. The tone
                // is compressed to a 12-bit code, while the error code 0x800 is put in as it is.
                return broken(half, n) ? uint16_t(0x800) : dvtest::compress12(tone(half * 2 + member, n));
            };
        else
            plan.sample16 = [&](int half, uint32_t n) { return broken(half, n) ? int16_t(-32768) : tone(half, n); };
        const Decoded d = decode(dvtest::build_frame({plan}), dsf);
        // The measurement sees decoded samples, so in 12-bit audio it has to look for the 16-bit
        // value to which the decoder expands 0x800, not for the stored code.
        const int16_t code = twelve ? dvtest::expand12(0x800) : int16_t(-32768);
        const std::vector<ChannelFrame> got = measure(d, code);
        ASSERT_EQ(got.size(), d.channels);
        uint32_t total = 0;
        for (unsigned k = 0; k < d.channels; ++k) {
            // The expected counts come from a plain walk over all samples. Parity is that of the
            // number in the whole DIF channel: with 5 sequences a half, the second half starts at
            // 5, so even and odd change places there; with 6 they do not.
            uint32_t even = 0, odd = 0;
            for (uint32_t n = 0; n < d.count; ++n)
                if (broken(d.places[k].half, n))
                    ++((d.places[k].half * S + dvtest::position(n, S).sequence) % 2 ? odd : even);
            EXPECT_EQ(got[k].error_samples_even, even) << "channel " << k;
            EXPECT_EQ(got[k].error_samples_odd, odd) << "channel " << k;
            // Every sample is either an error code or measured, so the two always add up to the
            // sample count.
            EXPECT_EQ(got[k].measured, d.count - even - odd);
            total += got[k].error_samples_even + got[k].error_samples_odd;
            EXPECT_LT(got[k].peak, 32000);  // error codes are not measured
            EXPECT_TRUE(got[k].nonzero);
            EXPECT_EQ(got[k].constant_blocks, 0u);
        }
        // Guards against an empty comparison: if no error code had reached the output, zero would
        // agree with zero in every channel.
        EXPECT_GT(total, 0u);
    }
}

TEST(MeasureChannels, EvenSequencesOf525HalvesInFigures) {
    // 1600 samples of each half: sequences 0, 2, 4 of the first half hold
    // 320 + 320 + 320, sequences 6 and 8 (second half, 1 and 3 within it)
    // 320 + 320.
    dvtest::ChannelPlan plan = dvtest::consumer(0);
    plan.sample16 = [](int half, uint32_t n) {
        return (half * 5 + dvtest::position(n, 5).sequence) % 2 == 0 ? int16_t(-32768) : tone(half, n);
    };
    const std::vector<ChannelFrame> got = measure(decode(dvtest::build_frame({plan}), 0), -32768);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].error_samples_even, 960u);
    EXPECT_EQ(got[0].error_samples_odd, 0u);
    // Taking the parity from the number within the half would put these 640 under odd, because
    // sequences 1 and 3 of the second half are 6 and 8 of the DIF channel.
    EXPECT_EQ(got[1].error_samples_even, 640u);
    EXPECT_EQ(got[1].error_samples_odd, 0u);
}

TEST(MeasureChannels, ConstantBlocks) {
    // Audio block 4 of DIF sequence 2 of the first half (output channel 1).
    auto in_block = [](uint32_t n) {
        const dvtest::Position p = dvtest::position(n, 5);
        return p.sequence == 2 && p.block == 4;
    };
    // The 1600 samples are spread over 5 * 9 = 45 blocks, so 25 of them get 36 samples and 20 get
    // 35. The block chosen here has 36, which the last check of the test pins down.
    uint32_t block_samples = 0;
    for (uint32_t n = 0; n < 1600; ++n) block_samples += in_block(n);
    struct Case {
        const char *name;
        std::function<int16_t(uint32_t n)> first_half;
        uint32_t constant, errors;
        bool nonzero;
    };
    // A block counts as constant when it holds one value while the sound around it moves. Silence
    // and a steady level agree with their neighbours and do not count, and a block of error codes
    // is counted as errors instead. In the last case the 100 sounding samples reach each of the 45
    // blocks at least twice.
    const Case cases[] = {
        {"sounding audio", [](uint32_t n) { return tone(0, n); }, 0, 0, true},
        {"fill value in sounding audio", [&](uint32_t n) { return in_block(n) ? int16_t(1234) : tone(0, n); }, 1, 0, true},
        {"zeros in sounding audio", [&](uint32_t n) { return in_block(n) ? int16_t(0) : tone(0, n); }, 1, 0, true},
        {"error codes in sounding audio", [&](uint32_t n) { return in_block(n) ? int16_t(-32768) : tone(0, n); }, 0, block_samples, true},
        {"digital silence", [](uint32_t) { return int16_t(0); }, 0, 0, false},
        {"steady level", [](uint32_t) { return int16_t(-3); }, 0, 0, true},
        {"silence, then sound from sample 1500",
         [](uint32_t n) { return n < 1500 ? int16_t(0) : tone(0, n); }, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dvtest::ChannelPlan plan = dvtest::consumer(0);
        // Only the first half, output channel 1, changes from case to case. The second half plays
        // the tone throughout and must show no constant block, so a finding put on the wrong
        // channel is noticed.
        plan.sample16 = [&](int half, uint32_t n) { return half ? tone(1, n) : c.first_half(n); };
        const std::vector<ChannelFrame> got = measure(decode(dvtest::build_frame({plan}), 0), -32768);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].constant_blocks, c.constant);
        EXPECT_EQ(got[0].error_samples_even + got[0].error_samples_odd, c.errors);
        EXPECT_EQ(got[0].nonzero, c.nonzero);
        EXPECT_EQ(got[1].constant_blocks, 0u);
    }
    EXPECT_EQ(block_samples, 36u);
}

TEST(MeasureChannels, PeakAndSumOfSquares) {
    // Interleaved, so channel 1 has 100, -32768, 0 and channel 2 has -200, 300, -400. The error
    // code is left out of peak, sum and measured count, which gives channel 1 a peak of 100 over 2
    // samples.
    const int16_t pcm[] = {100, -200, -32768, 300, 0, -400};  // two channels, one error code
    std::vector<ChannelFrame> out;
    measure_channels(pcm, 3, 2, -32768, {{0, 0, 0}, {0, 1, 0}}, 0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].peak, 100);
    EXPECT_EQ(out[0].measured, 2u);
    EXPECT_DOUBLE_EQ(out[0].sum_squares, 100.0 * 100);
    EXPECT_EQ(out[0].error_samples_even + out[0].error_samples_odd, 1u);
    EXPECT_EQ(out[1].peak, 400);
    EXPECT_DOUBLE_EQ(out[1].sum_squares, 200.0 * 200 + 300 * 300 + 400 * 400);
    // One place for two channels: without a place for each channel the parity of an error cannot
    // be told, so the call has to throw.
    EXPECT_THROW(measure_channels(pcm, 3, 2, -32768, {{0, 0, 0}}, 0, out), std::invalid_argument);
}

// The measurements walk each channel by rows of the audio position rule;
// they must equal a walk that places every sample by the rule itself, on
// frames of every channel count, both systems, partial rows and runs
// longer than a frame, with error codes, fills and digital silence.
TEST(MeasureChannels, EqualToTheSampleBySampleWalk) {
    // The slow but obvious version of the measurement, which places each sample on its own. Its
    // results are what measure_channels has to reproduce, so a change of the measuring rules must
    // be made in both.
    auto reference = [](const std::vector<int16_t> &pcm, uint32_t count, unsigned channels, int16_t code,
                        const std::vector<SubchannelPlace> &places, uint8_t dsf) {
        std::vector<ChannelFrame> out(channels);
        const uint32_t S = dsf ? 6 : 5;
        for (unsigned k = 0; k < channels; ++k) {
            ChannelFrame &c = out[k];
            // One accumulator for each audio block of the channel's half, 45 or 54 of them,
            // indexed by sequence and block. In runs longer than a frame later samples fall into
            // the same accumulators again.
            std::vector<BlockSamples> blocks(9 * S);
            auto at = [&](uint32_t n) { return pcm[size_t(n) * channels + k]; };
            for (uint32_t n = 0; n < count; ++n) {
                const int16_t v = at(n);
                const dv_position p = dv_audioposition(n, S);
                BlockSamples &b = blocks[p.sequence * DV_AUDIOBLOCKS + p.block];
                if (v == code) {
                    ((places[k].half * S + p.sequence) % 2 == 0 ? c.error_samples_even : c.error_samples_odd)++;
                    // The block is told of the error, but the code does not enter the peak, the
                    // sum or the measured count.
                    b.add_error();
                    continue;
                }
                ++c.measured;
                c.peak = std::max<int32_t>(c.peak, std::abs(int32_t(v)));
                c.sum_squares += double(v) * double(v);
                c.nonzero = c.nonzero || v != 0;
                // Tells whether a neighbour in time has another value. Neighbours are consecutive
                // samples, which lie in other blocks. An error code is no evidence of moving
                // sound, so it does not count as a difference.
                auto differs = [&](uint32_t m) { return at(m) != code && at(m) != v; };
                // The bounds come first in each condition, so that at() is never asked for a
                // sample before the first or after the last.
                b.add(v, (n > 0 && differs(n - 1)) || (n + 1 < count && differs(n + 1)));
            }
            for (const BlockSamples &b : blocks) c.constant_blocks += b.constant();
        }
        return out;
    };
    // A fixed seed gives the same samples on every run, so a failure can be repeated. The sequence
    // depends on the order of the calls below.
    std::mt19937 random(20);
    int frames = 0;
    // Tries 2 * 4 * 6 * 4 = 192 frames. The counts 3 and 44 are below 45 and 54, so in both
    // systems some blocks stay without any sample, and 5000 goes round the block pattern many
    // times.
    for (uint8_t dsf : {0, 1})
        for (unsigned channels : {1u, 2u, 3u, 4u})
            for (uint32_t count : {3u, 44u, 1067u, 1600u, 1944u, 5000u})
                for (int content = 0; content < 4; ++content) {
                    const uint32_t S = dsf ? 6 : 5;
                    const int16_t code = -32768;
                    std::vector<int16_t> pcm(size_t(count) * channels);
                    for (uint32_t n = 0; n < count; ++n)
                        for (unsigned k = 0; k < channels; ++k) {
                            const uint32_t block = n % (9 * S);  // one residue a block
                            int16_t v = int16_t(random());
                            if (content == 1) v = 0;                                          // silence
                            // Later lines overwrite earlier ones. Each fill has its own value, so
                            // the samples around it differ: channel 0 has 700 throughout block 7.
                            // The largest possible fill, 53 * 100 = 5300, is far from the error
                            // code.
                            if (content >= 2 && block % 7 == k) v = int16_t(block * 100);     // fills
                            if (content == 3 && random() % 50 == 0) v = code;                 // dropouts
                            // Parity of n works out differently in the two systems. With 45
                            // blocks, block 3 takes samples 3, 48, 93 and so mixes error codes
                            // with -32767. With 54, block 3 takes only odd samples, all of them
                            // codes, and block 14 only even ones, all -32767.
                            if (content == 3 && block % 11 == 3) v = n % 2 ? code : -32767;   // extremes
                            pcm[size_t(n) * channels + k] = v;
                        }
                    std::vector<SubchannelPlace> places;
                    // Channels 0 to 3 lie in halves 0, 1, 0, 1, so both kinds of parity are
                    // covered as soon as there are two channels.
                    for (unsigned k = 0; k < channels; ++k) places.push_back({0, uint8_t(k % 2), uint8_t(k / 2)});
                    std::vector<ChannelFrame> got;
                    measure_channels(pcm.data(), count, channels, code, places, dsf, got);
                    const std::vector<ChannelFrame> want = reference(pcm, count, channels, code, places, dsf);
                    ASSERT_EQ(got.size(), want.size());
                    for (unsigned k = 0; k < channels; ++k) {
                        SCOPED_TRACE(fmt::format("dsf {} channels {} count {} content {} channel {}", dsf, channels,
                                                 count, content, k));
                        EXPECT_EQ(got[k].error_samples_even, want[k].error_samples_even);
                        EXPECT_EQ(got[k].error_samples_odd, want[k].error_samples_odd);
                        EXPECT_EQ(got[k].constant_blocks, want[k].constant_blocks);
                        EXPECT_EQ(got[k].peak, want[k].peak);
                        // Equality without tolerance holds because each square is a whole number
                        // of at most 2^30, and 5000 of them stay far below 2^53. Every partial sum
                        // is exact in a double, so the order of adding does not matter.
                        EXPECT_EQ(got[k].sum_squares, want[k].sum_squares);  // the same double, bit for bit
                        EXPECT_EQ(got[k].measured, want[k].measured);
                        EXPECT_EQ(got[k].nonzero, want[k].nonzero);
                        // Counts channel results with at least one constant block. It is only used
                        // to show that the comparison above was not between zeros everywhere.
                        frames += want[k].constant_blocks > 0;
                    }
                }
    EXPECT_GT(frames, 0);  // constant blocks were among the cases
}

// ---------------------------------------------------------------- report

TEST(Report, CleanStream) {
    Stream s;
    s.config(config525());
    s.frames(300);
    const Out o = s.finish();
    EXPECT_EQ(o.doc["status"], "clean");
    EXPECT_EQ(o.doc["verdict"], "clean");
    EXPECT_TRUE(o.doc["findings"].empty());
    EXPECT_EQ(o.doc["totals"]["frames"], 300);
    // Without any errors there is no share to state, so it is null and not 0, which would mean
    // that all errors were odd.
    EXPECT_EQ(o.doc["totals"]["audio_errors_even_share"], nullptr);
    EXPECT_EQ(o.doc["recordings"].size(), 1u);
    EXPECT_EQ(o.doc["recordings"][0]["began_with"], "first");
    const json &ch = o.doc["configurations"][0]["channel_totals"][0];
    EXPECT_EQ(ch["name"], "ch1");
    EXPECT_EQ(ch["peak"], 1000);
    // 20 * log10(1000 / 32768) is -30.31 dBFS after rounding. The reference level is 32768, not
    // the largest positive sample.
    EXPECT_DOUBLE_EQ(ch["rms_dbfs"].get<double>(), rounded(20 * std::log10(1000.0 / 32768), 2));
    EXPECT_EQ(ch["silent"], false);
    // Frame 7 begins at 7 * 1001 / 30000 = 0.23357 s, shown in milliseconds. As 7 % 5 is 2 it has
    // 1602 samples, and its position is 7 * 120000 bytes.
    EXPECT_EQ(o.cell(7, "pts_hms"), "0:00:00.234");
    EXPECT_EQ(o.cell(7, "timecode"), "00:00:00;07");
    EXPECT_EQ(o.cell(7, "kind"), "audio");
    EXPECT_EQ(o.cell(7, "samples"), "1602");
    EXPECT_EQ(o.cell(7, "byte_position"), "840000");
}

TEST(Report, ErrorParityNamesTheHead) {
    struct Case {
        std::vector<uint64_t> frames;
        uint32_t even, odd;  // per frame, channel 1
        const char *verdict;
        double share;
    };
    std::vector<uint64_t> burst;
    // 81 frames with both ends included, so 100 errors a frame make the 8100 of the verdicts and
    // 50 make 4050.
    for (uint64_t f = 100; f <= 180; ++f) burst.push_back(f);
    // The share is always that of the even sequences, while the verdict names the larger side: 11
    // of 100 even reads as 89% odd. 92% is still taken for one head and 89% for both. With 20
    // errors in two frames no head is named, with 30 in three frames it is.
    const Case cases[] = {
        {burst, 100, 0, "damaged: 8100 error-coded samples in frames 100-180, 100% in even DIF sequences (one head)", 1.0},
        {burst, 0, 50, "damaged: 4050 error-coded samples in frames 100-180, 100% in odd DIF sequences (one head)", 0.0},
        {burst, 60, 40, "damaged: 8100 error-coded samples in frames 100-180, 60% in even DIF sequences (both heads)", 0.6},
        {burst, 92, 8, "damaged: 8100 error-coded samples in frames 100-180, 92% in even DIF sequences (one head)", 0.92},
        {burst, 11, 89, "damaged: 8100 error-coded samples in frames 100-180, 89% in odd DIF sequences (both heads)", 0.11},
        {{100, 110, 120}, 5, 5,
         "damaged: 30 error-coded samples in 3 frames between frames 100 and 120, 50% in even DIF sequences (both heads)", 0.5},
        {{7, 8}, 10, 0, "damaged: 20 error-coded samples in frames 7-8, 100% in even DIF sequences", 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verdict);
        Stream s;
        s.config(config525());
        s.frames(300, [&](ReportFrame &f) {
            // Frames outside the case keep their clean defaults, so every error in the report
            // comes from the frames listed.
            if (std::find(c.frames.begin(), c.frames.end(), f.frame) == c.frames.end()) return;
            f.channels[0].error_samples_even = c.even;
            f.channels[0].error_samples_odd = c.odd;
        });
        const Out o = s.finish();
        const uint64_t n = c.frames.size();
        EXPECT_EQ(o.doc["status"], "damaged");
        EXPECT_EQ(o.doc["verdict"], c.verdict);
        const json &t = o.doc["totals"];
        EXPECT_EQ(t["audio_errors"], n * (c.even + c.odd));
        EXPECT_EQ(t["audio_errors_even"], n * c.even);
        EXPECT_EQ(t["audio_errors_odd"], n * c.odd);
        EXPECT_DOUBLE_EQ(t["audio_errors_even_share"].get<double>(), c.share);
        EXPECT_EQ(t["frames_with_audio_errors"], json({{"frames", n}, {"first_frame", c.frames.front()}, {"last_frame", c.frames.back()}}));
        const json &ch = o.doc["configurations"][0]["channel_totals"];
        EXPECT_EQ(ch[0]["audio_errors_even"], n * c.even);
        EXPECT_EQ(ch[1]["audio_errors"], 0);
        EXPECT_EQ(o.doc["recordings"][0]["audio_errors"], n * (c.even + c.odd));
        const json &runs = o.doc["damaged_audio_runs"];
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs[0]["first_frame"], c.frames.front());
        // Scattered frames such as 100, 110 and 120 may be reported as several runs or as one.
        // Only the start of the first run and the sum over all runs are fixed here, so no error
        // may be lost or counted twice.
        uint64_t sum = 0;
        for (const json &r : runs) sum += r["audio_errors"].get<uint64_t>();
        EXPECT_EQ(sum, n * (c.even + c.odd));
        for (uint64_t f : c.frames) {
            EXPECT_EQ(o.cell(f, "audio_errors"), std::to_string(c.even + c.odd));
            EXPECT_EQ(o.cell(f, "audio_errors_even"), std::to_string(c.even));
            EXPECT_EQ(o.cell(f, "audio_errors_odd"), std::to_string(c.odd));
        }
        // A frame with audio and no errors shows 0, not an empty field. The lookup needs a case
        // whose first damaged frame is above 0.
        EXPECT_EQ(o.cell(c.frames.front() - 1, "audio_errors"), "0");
    }
}

TEST(Report, ConstantAndDamagedBlocks) {
    Stream s;
    s.config(config525());
    s.frames(100, [](ReportFrame &f) {
        if (f.frame == 50 || f.frame == 51) f.channels[1].constant_blocks = 1;
        // The frame has a count of damaged blocks of its own beside those of its channels, so both
        // are set together.
        if (f.frame == 60) f.channels[0].damaged_blocks = f.damaged_blocks = 3;
    });
    const Out o = s.finish();
    EXPECT_EQ(o.doc["verdict"],
              "damaged: 2 constant-value blocks in frames 50-51; 3 audio blocks out of place or misnamed in frame 60");
    EXPECT_EQ(o.doc["totals"]["constant_blocks"], 2);
    EXPECT_EQ(o.doc["totals"]["damaged_blocks"], 3);
    EXPECT_EQ(o.doc["configurations"][0]["channel_totals"][1]["constant_blocks"], 2);
    // The constant blocks in the adjacent frames 50 and 51 form one run. The eight clean frames in
    // between make frame 60 a second one.
    ASSERT_EQ(o.doc["damaged_audio_runs"].size(), 2u);
    EXPECT_EQ(o.doc["damaged_audio_runs"][0]["last_frame"], 51);
    EXPECT_EQ(o.doc["damaged_audio_runs"][1]["damaged_blocks"], 3);
    EXPECT_EQ(o.cell(51, "constant_blocks"), "1");
    EXPECT_EQ(o.cell(60, "damaged_blocks"), "3");
}

TEST(Report, RefusedFramesAreOneRunWithTheirReason) {
    // The text has a comma and double quotes on purpose, so it only comes back unchanged if the
    // CSV field is quoted with doubled quotes and the JSON string is escaped.
    const std::string reason = "DIF channel 0, DIF sequence 3: 7 audio blocks instead of 9 (\"damaged\" data)";
    Stream s;
    s.config(config525());
    s.frames(600, [&](ReportFrame &f) {
        if (f.frame < 400 || f.frame > 402) return;
        f.kind = ReportFrame::Kind::refused;
        f.reason = reason;
        f.silence_filled = true;
        // A refused frame has no audio, so it must not bring along the channel measurements that
        // the stream filled in.
        f.channels.clear();
    });
    const Out o = s.finish();
    EXPECT_EQ(o.doc["verdict"], "damaged: 3 frames refused (frames 400-402)");
    EXPECT_EQ(o.doc["runs_without_audio"],
              json::parse(R"([{"kind":"refused","first_frame":400,"last_frame":402,"frames":3,"silence_filled_frames":3,"reason":)" +
                          json(reason).dump() + "}]"));
    EXPECT_EQ(o.doc["totals"]["refused"], json({{"frames", 3}, {"first_frame", 400}, {"last_frame", 402}}));
    EXPECT_EQ(o.doc["recordings"][0]["frames_without_audio"], 3);
    // With 600 frames each bin still holds a single frame, so the bin index is the frame number.
    const json &bins = o.doc["timeline"]["bins"];
    EXPECT_EQ(bins[401]["refused_frames"], 1);
    EXPECT_EQ(bins[401]["silence_filled_frames"], 1);
    EXPECT_EQ(o.cell(401, "kind"), "refused");
    EXPECT_EQ(o.cell(401, "reason"), reason);
    EXPECT_EQ(o.cell(401, "silence_filled"), "1");
    EXPECT_EQ(o.cell(403, "reason"), "");
}

TEST(Report, SilenceInFramesWithAudioIsNamed) {
    // Frames without audio are filled with silence anyway; silence in a frame
    // that had audio gets its own words.
    Stream s;
    s.config(config525());
    s.frames(20, [](ReportFrame &f) {
        // Frame 5 has no audio and would not get silence mentioned by itself. Frame 9 keeps its
        // audio, and that brings the silence into the verdict, which then counts both filled
        // frames.
        if (f.frame == 5) f.kind = ReportFrame::Kind::gap, f.reason = "missing", f.silence_filled = true;
        if (f.frame == 9) f.silence_filled = true;
    });
    EXPECT_EQ(s.finish().doc["verdict"],
              "damaged: 1 frame missing (frame 5); 2 frames filled with silence (between frames 5 and 9)");
}

TEST(Report, LostFramesAndBytesNotReadAreFindings) {
    Stream s;
    s.config(config525());
    s.frames(10, [](ReportFrame &f) {
        if (f.frame >= 4 && f.frame <= 5) f.kind = ReportFrame::Kind::lost, f.silence_filled = true, f.channels.clear();
    });
    SkippedSpan between;
    // The span begins where frame 4 would, at 4 * 120000 bytes, and stands for frames 4 and 5.
    // Frame 6 is the first one after it. 230000 / 120000 is 1.92 frames, taken as 2 lost ones.
    between.offset = 480000, between.bytes = 230000, between.why = "no DV data", between.before = 6;
    between.between = true, between.frame_multiple = 230000 / 120000.0, between.frames_lost = 2;
    SkippedSpan tail;
    // This span follows the last frame, so before is 10, one past the end. It is not marked as
    // lying between frames and counts none as lost, which is why counted_by is null and the
    // verdict makes no guess for it.
    tail.offset = 1190000, tail.bytes = 70000, tail.why = "partial frame", tail.before = 10;
    tail.frame_multiple = 70000 / 120000.0;
    // Spans are handed over after the frames but before finish(), which puts them into the report.
    s.add_skipped(between);
    s.add_skipped(tail);
    const Out o = s.finish();
    EXPECT_EQ(o.doc["status"], "damaged");
    EXPECT_EQ(o.doc["verdict"],
              "damaged: 2 frames lost (frames 4-5); 300000 bytes not read (2 spans): 230000 bytes at offset 480000 are "
              "not a whole frame (1.92 frames, most likely 2 frames), 70000 bytes at offset 1190000 are not a whole "
              "frame (0.58 frames)");
    EXPECT_EQ(o.doc["totals"]["lost"], json({{"frames", 2}, {"first_frame", 4}, {"last_frame", 5}}));
    EXPECT_EQ(o.doc["totals"]["skipped_bytes"], 300000);
    ASSERT_EQ(o.doc["skipped"].size(), 2u);
    EXPECT_EQ(o.doc["skipped"][0]["counted_by"], "span");
    EXPECT_EQ(o.doc["skipped"][1]["counted_by"], nullptr);
    EXPECT_EQ(o.doc["timeline"]["bins"][4]["lost_frames"], 1);
    EXPECT_EQ(o.cell(4, "kind"), "lost");
}

TEST(Report, ConfigurationChangeSplitsRunAndRecording) {
    Stream s;
    s.config(config525());
    s.frames(100);
    s.config(config525(4, 32000, 12));
    s.frames(50, [](ReportFrame &f) {
        f.samples = 1068;
        // The builder takes the start of a recording from the frame and not from the new
        // configuration, so the split has to be set by hand.
        if (f.frame == 100) f.recording = SplitReason::config_change;  // as the timeline says
    });
    s.frames(2, [](ReportFrame &f) {  // without audio: no configuration, no split
        f.kind = ReportFrame::Kind::no_audio;
        f.reason = "no audio recorded";
        f.config = -1;
        f.channels.clear();
        f.samples = 0;
    });
    s.frames(48, [](ReportFrame &f) { f.samples = 1068; });
    const Out o = s.finish();
    const json &c = o.doc["configurations"];
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["frames"], 100);
    EXPECT_EQ(c[0]["last_frame"], 99);
    EXPECT_EQ(c[1]["first_frame"], 100);
    EXPECT_EQ(c[1]["last_frame"], 199);
    // The second run covers frames 100 to 199 but counts only 50 + 48 = 98 of them. The two frames
    // without audio lie inside it, belong to no configuration, and neither end the run nor start a
    // new one.
    EXPECT_EQ(c[1]["frames"], 98);
    EXPECT_EQ(c[1]["rate"], 32000);
    EXPECT_EQ(c[1]["bits"], 12);
    EXPECT_EQ(c[1]["channel_totals"].size(), 4u);
    EXPECT_EQ(c[1]["cadence"], json::parse(R"([{"samples":1068,"frames":98}])"));
    ASSERT_EQ(o.doc["markers"].size(), 1u);
    EXPECT_EQ(o.doc["markers"][0]["kind"], "configuration_change");
    EXPECT_EQ(o.doc["markers"][0]["frame"], 100);
    // Runs are numbered from 0, so the second configuration is run 1.
    EXPECT_EQ(o.doc["markers"][0]["detail"], "configuration run 1: 525/60 32000 Hz 12-bit, 4 channels");
    const json &r = o.doc["recordings"];
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["began_with"], "config-change");
    EXPECT_EQ(r[1]["first_frame"], 100);
    EXPECT_EQ(r[1]["config"], 1);
    EXPECT_EQ(o.doc["timeline"]["bins"][100]["markers"], json::array({"configuration_change"}));
    // A change of configuration is marked, but it is not damage: only the frames without audio
    // reach the verdict.
    EXPECT_EQ(o.doc["verdict"], "damaged: 2 frames without audio (frames 150-151)");
    EXPECT_EQ(o.cell(100, "config"), "1");
    EXPECT_EQ(o.cell(150, "config"), "");
}

TEST(Report, DriftAgainstNominalCount) {
    struct Case {
        const char *name;
        uint8_t dsf;
        int32_t rate;
        std::vector<uint32_t> counts;  // repeating
        int lock;                      // 0 locked, 1 unlocked, 2 alternating
        uint64_t frames;
        double drift, drift_max, drift_ms, drift_max_ms;
        uint64_t drift_max_frame;
        const char *lock_word, *verdict;
    };
    // The nominal count at 48 kHz is 1601.6 a frame in 525/60, so 1600 each time falls 1.6 short:
    // -1600 after 1000 frames, or -33.333 ms. At 32 kHz it is 1067.73, and 1068 gains 800 samples
    // over 3000 frames, 25 ms. In 625/50, 1920 is exact.
    const Case cases[] = {
        {"525/60 unlocked, 1600 every frame", 0, 48000, {1600}, 1, 1000, -1600, -1600, -33.333, -33.333, 999,
         "unlocked", "audio unlocked, drift up to 33.3 ms"},
        {"525/60 locked cadence", 0, 48000, {1600, 1602, 1602, 1602, 1602}, 0, 1000, 0, -1.6, 0, -0.033, 0, "locked",
         "clean"},
        {"525/60 partly unlocked", 0, 48000, {1600}, 2, 1000, -1600, -1600, -33.333, -33.333, 999, "mixed",
         "audio partly unlocked, drift up to 33.3 ms"},
        {"625/50 unlocked, 1920 every frame", 1, 48000, {1920}, 1, 500, 0, 0, 0, 0, 0, "unlocked", "clean"},
        {"525/60 32 kHz unlocked, 1068 every frame", 0, 32000, {1068}, 1, 3000, 800, 800, 25, 25, 2999, "unlocked",
         "audio unlocked, drift up to 25.0 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.config(config525(2, c.rate, 16, c.dsf));
        s.frames(c.frames, [&](ReportFrame &f) {
            f.samples = c.counts[f.frame % c.counts.size()];
            f.locked = c.lock == 0 || (c.lock == 2 && f.frame % 2 == 0);
        });
        const Out o = s.finish();
        const json &run = o.doc["configurations"][0];
        uint64_t delivered = 0;
        for (uint64_t k = 0; k < c.frames; ++k) delivered += c.counts[k % c.counts.size()];
        EXPECT_EQ(run["samples_delivered"], delivered);
        // Drift is delivered minus nominal, so a negative value means too few samples. In the
        // locked cadence it is -1.6 after frame 0, back at 0 after five frames, and the first
        // frame that reaches the extreme is the one reported.
        EXPECT_DOUBLE_EQ(run["samples_nominal"].get<double>(), double(delivered) - c.drift);
        EXPECT_DOUBLE_EQ(run["drift_samples"].get<double>(), c.drift);
        EXPECT_DOUBLE_EQ(run["drift_max_samples"].get<double>(), c.drift_max);
        EXPECT_DOUBLE_EQ(run["drift_ms"].get<double>(), c.drift_ms);
        EXPECT_DOUBLE_EQ(run["drift_max_ms"].get<double>(), c.drift_max_ms);
        EXPECT_EQ(run["drift_max_frame"], c.drift_max_frame);
        EXPECT_EQ(run["lock"], c.lock_word);
        EXPECT_EQ(o.doc["verdict"], c.verdict);
        // Drift alone gives the status "attention" and not "damaged". Unlocked audio without drift
        // is still clean.
        EXPECT_EQ(o.doc["status"], std::string(c.verdict) == "clean" ? "clean" : "attention");
        uint64_t cadence = 0;
        for (const json &e : run["cadence"]) cadence += e["frames"].get<uint64_t>();
        EXPECT_EQ(cadence, c.frames);
    }
}

TEST(Report, LockedCadenceSeen) {
    Stream s;
    s.config(config525());
    s.frames(1000);
    const Out o = s.finish();
    // Every fifth frame has 1600 samples, so 1000 frames give 200 of them and 800 with 1602. The
    // entries are expected in this order.
    EXPECT_EQ(o.doc["configurations"][0]["cadence"], json::parse(R"([{"samples":1600,"frames":200},{"samples":1602,"frames":800}])"));
}

TEST(Report, RecordingsSplitAtStartMarksAndJumps) {
    Stream s;
    s.config(config525());
    s.frames(200, [](ReportFrame &f) {
        // The mark is held over three frames, as 50 to 52 belong to one start. Only the first of
        // them may give a marker; bin 51 is checked to have none.
        f.rec_start = f.frame == 0 || (f.frame >= 50 && f.frame <= 52);
        f.rec_end = f.frame == 49;
        f.timecode_jump = f.frame == 100;
        f.date_jump = f.frame == 150;
        // The recordings as the timeline's splitter gives them.
        if (f.frame == 50) f.recording = SplitReason::rec_start;
        if (f.frame == 100) f.recording = SplitReason::timecode_jump;
        if (f.frame == 150) f.recording = SplitReason::date_jump;
        f.rec_date = f.frame < 150 ? "2004-05-06" : "2005-01-02";
        // The clock moves on every 30 frames. Frame 49 shows second 1 and frame 99 second 3, which
        // are the end times expected below.
        f.rec_time = f.frame < 150 ? fmt::format("10:00:{:02d}", f.frame / 30) : "11:00:00";
    });
    const Out o = s.finish();
    const json &r = o.doc["recordings"];
    ASSERT_EQ(r.size(), 4u);
    const struct {
        uint64_t first, last;
        const char *began, *start_time, *end_time, *first_tc, *last_tc;
        bool end_seen;
    } want[] = {{0, 49, "first", "10:00:00", "10:00:01", "00:00:00;00", "00:00:01;19", true},
                {50, 99, "rec-start", "10:00:01", "10:00:03", "00:00:01;20", "00:00:03;09", false},
                {100, 149, "timecode-jump", "10:00:03", "10:00:04", "00:00:03;10", "00:00:04;29", false},
                {150, 199, "date-jump", "11:00:00", "11:00:00", "00:00:05;00", "00:00:06;19", false}};
    for (size_t i = 0; i < 4; ++i) {
        // Every recording ends right before the next one begins, so together the four cover all
        // 200 frames. Only the first one has an end mark, at frame 49.
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i]["first_frame"], want[i].first);
        EXPECT_EQ(r[i]["last_frame"], want[i].last);
        EXPECT_EQ(r[i]["frames"], want[i].last - want[i].first + 1);
        EXPECT_EQ(r[i]["began_with"], want[i].began);
        EXPECT_EQ(r[i]["start_time"], want[i].start_time);
        EXPECT_EQ(r[i]["end_time"], want[i].end_time);
        EXPECT_EQ(r[i]["first_timecode"], want[i].first_tc);
        EXPECT_EQ(r[i]["last_timecode"], want[i].last_tc);
        EXPECT_EQ(r[i]["recording_end_seen"], want[i].end_seen);
    }
    EXPECT_EQ(r[3]["start_date"], "2005-01-02");
    const json &m = o.doc["markers"];
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0]["kind"], "recording_start");
    EXPECT_EQ(m[0]["frame"], 0);
    EXPECT_EQ(m[1]["frame"], 50);
    EXPECT_EQ(m[2]["kind"], "timecode_jump");
    EXPECT_EQ(m[2]["detail"], "timecode 00:00:03;10 after 00:00:03;09");
    EXPECT_EQ(m[3]["kind"], "date_jump");
    EXPECT_EQ(m[3]["detail"], "recorded 2005-01-02 11:00:00 after 2004-05-06 10:00:04");
    // 150 * 1001 / 30000 is 5.005 s, while the timecode of the same frame reads 5 seconds sharp.
    EXPECT_EQ(m[3]["pts_hms"], "0:00:05.005");
    EXPECT_EQ(o.doc["timeline"]["bins"][50]["markers"], json::array({"recording_start"}));
    EXPECT_TRUE(o.doc["timeline"]["bins"][51]["markers"].empty());
    EXPECT_EQ(o.cell(50, "rec_start"), "1");
    EXPECT_EQ(o.cell(100, "timecode_jump"), "1");
    EXPECT_EQ(o.cell(150, "date_jump"), "1");
    EXPECT_EQ(o.cell(150, "rec_date"), "2005-01-02");
}

TEST(Report, StaysBoundedOver200000Frames) {
    const uint64_t total = 200000;
    // No CSV here, which would mean 200000 rows to keep and parse.
    Stream s({"long.dv", 0, "525/60", "", ""}, ReportLimits{}, false);
    s.config(config525());
    uint64_t even = 0, odd = 0, refused = 0;
    s.frames(total, [&](ReportFrame &f) {
        // A jump in every frame makes 200000 markers and as many recordings. Together with a
        // refusal in every third frame, this drives each list in the report past its limit.
        f.timecode_jump = true;
        f.recording = SplitReason::timecode_jump;
        if (f.frame % 3 == 0) {
            f.kind = ReportFrame::Kind::refused;
            f.reason = "damaged";
            f.silence_filled = true;
            f.channels.clear();
            ++refused;
        } else if (f.frame % 7 == 0) {
            f.channels[0].error_samples_even = 3;
            f.channels[0].error_samples_odd = 1;
            even += 3, odd += 1;
        }
    });
    const Out o = s.finish();
    const json &tl = o.doc["timeline"];
    // Bins of 64 frames would make 3125, above the 2000 allowed. With 128 there are 1563, the last
    // one only partly filled.
    EXPECT_EQ(tl["frames_per_bin"], 128);
    EXPECT_EQ(tl["bins"].size(), (total + 127) / 128);
    EXPECT_LE(tl["bins"].size(), 2000u);
    uint64_t frames = 0, be = 0, bo = 0, br = 0;
    for (const json &b : tl["bins"]) {
        // Each bin must begin where the frames counted so far end, so the bins have neither gaps
        // nor overlaps.
        EXPECT_EQ(b["first_frame"], frames);
        frames += b["frames"].get<uint64_t>();
        be += b["audio_errors_even"].get<uint64_t>();
        bo += b["audio_errors_odd"].get<uint64_t>();
        br += b["refused_frames"].get<uint64_t>();
    }
    EXPECT_EQ(frames, total);
    EXPECT_EQ(be, even);
    EXPECT_EQ(bo, odd);
    EXPECT_EQ(br, refused);
    // The totals are counted over all frames and do not depend on what the shortened lists still
    // show.
    EXPECT_EQ(o.doc["totals"]["audio_errors_even"], even);
    EXPECT_EQ(o.doc["totals"]["audio_errors_odd"], odd);
    EXPECT_EQ(o.doc["totals"]["refused"]["frames"], refused);
    EXPECT_EQ(o.doc["markers"].size(), 1000u);
    EXPECT_EQ(o.doc["markers_omitted"], total - 1000);
    EXPECT_EQ(o.doc["recordings"].size(), 1000u);
    EXPECT_EQ(o.doc["recordings_omitted"], total - 1000);
    EXPECT_EQ(o.doc["runs_without_audio"].size(), 1000u);
    // Refused frames are never adjacent here, so each is a run of its own and the number of runs
    // equals the number of refused frames.
    EXPECT_EQ(o.doc["runs_without_audio_omitted"], refused - 1000);
    EXPECT_EQ(o.doc["damaged_audio_runs"].size(), 1000u);
    // The page draws bins, not frames.
    size_t shapes = 0;
    for (const char *tag : {"<rect", "<line", "<polygon"})
        for (size_t at = o.html.find(tag); at != std::string::npos; at = o.html.find(tag, at + 1)) ++shapes;
    // Allows eight shapes for each of at most 2000 bins. A page that drew every frame would need
    // far more.
    EXPECT_LT(shapes, 8 * 2000u);
    EXPECT_LT(o.html.size(), 3u << 20);
}

TEST(Report, HtmlEscapesTextFromTheFile) {
    Stream s({"<script>alert(\"x\")</script> & 'tape'.dv", 42, "525/60", "25 Mbit/s", "raw"});
    ReportConfig c = config525();
    // Channel names are text from outside too and have to be escaped like the file name and the
    // reason.
    c.channel_names = {"L & R", "<mono>"};
    s.config(c);
    s.frames(10, [](ReportFrame &f) {
        if (f.frame == 4) {
            f.kind = ReportFrame::Kind::refused;
            f.reason = "<b>bold</b>";
            f.channels.clear();
        }
        if (f.frame == 6) f.channels[0].error_samples_even = 5;
    });
    const Out o = s.finish();
    // JSON keeps the name exactly as given. Escaping for HTML is done by write_html alone, so the
    // Report itself must hold plain text.
    EXPECT_EQ(o.doc["input"]["file"], "<script>alert(\"x\")</script> & 'tape'.dv");
    EXPECT_NE(o.html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;tape&#39;.dv"), std::string::npos);
    // The whole page is searched, so this also holds the page to having no script of its own, just
    // as the check below holds it to using no b element.
    EXPECT_EQ(o.html.find("<script"), std::string::npos);
    EXPECT_NE(o.html.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(o.html.find("<b>"), std::string::npos);
    EXPECT_NE(o.html.find("L &amp; R"), std::string::npos);
    EXPECT_NE(o.html.find("&lt;mono&gt;"), std::string::npos);
    // Refused frame 4 is what brings out the band and the table of runs without audio, and the
    // errors of frame 6 bring out the even bar.
    for (const char *part : {"<svg", "class=\"legend\"", "class=\"bar even\"", "class=\"band refused\"",
                             "<table class=\"recordings\"", "<table class=\"configurations\"", "<table class=\"channels\"",
                             "<table class=\"without-audio\"", "class=\"verdict damaged\""})
        EXPECT_NE(o.html.find(part), std::string::npos) << part;
}

TEST(Report, SchemaCheckerCatchesBrokenReports) {
    Stream s;
    s.config(config525());
    s.frames(5);
    const json good = s.finish().doc;
    // Each edit breaks one rule, so each depends on another keyword of check_schema. The share is
    // null in the clean report; setting it to 1.5 shows that the upper bound applies once there is
    // a number.
    const struct {
        const char *name;
        std::function<void(json &)> edit;
    } cases[] = {
        {"missing key", [](json &j) { j.erase("verdict"); }},
        {"wrong type", [](json &j) { j["totals"]["frames"] = "5"; }},
        {"unknown key", [](json &j) { j["configurations"][0]["extra"] = 1; }},
        {"not in enum", [](json &j) { j["status"] = "fine"; }},
        {"below minimum", [](json &j) { j["timeline"]["bins"][0]["frames"] = 0; }},
        {"share above 1", [](json &j) { j["totals"]["audio_errors_even_share"] = 1.5; }},
    };
    // Needed first: if the untouched report had errors, every broken copy would have them as well
    // and the cases would prove nothing.
    EXPECT_TRUE(schema_errors(good).empty());
    for (const auto &c : cases) {
        json bad = good;
        c.edit(bad);
        EXPECT_FALSE(schema_errors(bad).empty()) << c.name;
    }
}

TEST(Report, FrameNamingAnUnknownConfigurationIsRefused) {
    Stream s;
    // Index 0 would be the first configuration, but none was added. The builder has to object when
    // the frame comes in, not only at the end.
    EXPECT_THROW(s.frames(1, [](ReportFrame &f) { f.config = 0; }), std::logic_error);
}

TEST(Report, OmittedConfigurationsStillCount) {
    ReportLimits limits;
    // The second configuration is beyond the limit. It is left out of the list, but its ten frames
    // with one odd error each still count in the totals, and its marker names the run without
    // describing the format.
    limits.configurations = 1;
    Stream s({"a.dv", 0, "", "", ""}, limits);
    s.config(config525());
    s.frames(10);
    s.config(config525(4, 32000, 12));
    s.frames(10, [](ReportFrame &f) { f.channels[2].error_samples_odd = 1; });
    const Out o = s.finish();
    EXPECT_EQ(o.doc["configurations"].size(), 1u);
    EXPECT_EQ(o.doc["configurations_omitted"], 1);
    EXPECT_EQ(o.doc["totals"]["audio_errors_odd"], 10);
    EXPECT_EQ(o.doc["markers"][0]["detail"], "configuration run 1");
}

TEST(Report, CsvLeavesTheLockEmptyWhereNoAudioTellsIt) {
    using K = ReportFrame::Kind;
    const K kinds[] = {K::lost, K::refused, K::no_audio, K::gap, K::damaged};
    Stream s;
    s.config(config525());
    s.frames(7, [&](ReportFrame &f) {
        // Must come before the return below, which ends the callback for frame 6 as well.
        if (f.frame == 6) f.locked = false;
        if (f.frame < 1 || f.frame > 5) return;
        f.kind = kinds[f.frame - 1];
        f.silence_filled = true;
        f.channels.clear();
    });
    const Out o = s.finish();
    EXPECT_EQ(o.cell(0, "locked"), "1");
    // No audio means nothing is known about the lock. An empty field keeps that apart from 0,
    // which says that the audio is unlocked.
    for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(o.cell(i, "locked"), "") << o.cell(i, "kind");
    EXPECT_EQ(o.cell(6, "locked"), "0");
}

TEST(Report, FullScaleIsZeroDbfsNotMinusZero) {
    Stream s;
    s.config(config525());
    s.frames(3, [](ReportFrame &f) {
        // Measured against 32768, a peak of 32767 is about -0.0003 dB. Rounding turns that into a
        // negative zero, which must not be written with its sign.
        for (ChannelFrame &c : f.channels) c.peak = 32767, c.sum_squares = double(c.measured) * 32767.0 * 32767.0;
    });
    const Out o = s.finish();
    const json &ch = o.doc["configurations"][0]["channel_totals"][0];
    EXPECT_EQ(ch["peak_dbfs"].dump(), "0.0");
    EXPECT_EQ(ch["rms_dbfs"].dump(), "0.0");
    // No number written as a negative zero ("-0.0", "-0.00", ...).
    const std::string doc = o.doc.dump();
    // Skips the zeros after "-0." and asks for a digit from 1 to 9 next: -0.05 passes as a real
    // negative number, -0.0 does not.
    for (size_t at = doc.find("-0."); at != std::string::npos; at = doc.find("-0.", at + 1)) {
        size_t end = at + 3;
        while (end < doc.size() && doc[end] == '0') ++end;
        EXPECT_TRUE(end < doc.size() && doc[end] >= '1' && doc[end] <= '9') << doc.substr(at, 12);
    }
    EXPECT_NE(o.html.find("<td>0.0</td>"), std::string::npos);
    EXPECT_EQ(o.html.find(">-0.0<"), std::string::npos);
}

TEST(Report, TimeAxisLabelsOfAShortFileAreDistinct) {
    // These streams last about 0.33 s, 1.33 s and 100 s. On the short ones labels in whole seconds
    // would repeat, so the axis has to show finer steps.
    for (uint64_t frames : {10, 40, 3000}) {
        SCOPED_TRACE(frames);
        Stream s;
        s.config(config525());
        s.frames(frames);
        const std::string html = s.finish().html;
        const size_t from = html.find("<g class=\"time-axis\">"), to = html.find("</g>", from);
        ASSERT_NE(from, std::string::npos);
        const std::string axis = html.substr(from, to - from);
        // The time labels sit on the first text row under the axis line:
        // the <text> elements by their y, the axis title left out.
        std::map<std::string, std::vector<std::string>> rows;
        for (size_t at = axis.find("<text "); at != std::string::npos; at = axis.find("<text ", at + 1)) {
            const size_t open_end = axis.find('>', at), close = axis.find("</text>", at);
            ASSERT_TRUE(open_end != std::string::npos && close != std::string::npos);
            const std::string tag = axis.substr(at, open_end - at);
            if (tag.find("axis-title") != std::string::npos) continue;
            const size_t y = tag.find(" y=\"");
            ASSERT_NE(y, std::string::npos) << tag;
            // Groups the labels by their y attribute, kept as text.
            rows[tag.substr(y + 4, tag.find('"', y + 4) - (y + 4))].push_back(
                axis.substr(open_end + 1, close - open_end - 1));
        }
        ASSERT_FALSE(rows.empty());
        // The map sorts the y values as text, so the first entry is the uppermost row as long as
        // the values have the same number of digits before the point.
        const std::vector<std::string> &times = rows.begin()->second;
        EXPECT_GE(times.size(), 2u);
        const std::set<std::string> distinct(times.begin(), times.end());
        EXPECT_EQ(distinct.size(), times.size()) << ::testing::PrintToString(times);
    }
}

}  // namespace
