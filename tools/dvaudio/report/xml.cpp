/*
 * Writes a dvrescue-style XML document of a DV stream, naming the frames where something happened
 * instead of listing every one. xml_frame_facts reads a frame's packs and maps its decoded samples
 * back onto the DIF audio blocks they came from; add_frame joins those facts with the report's
 * frame and collects entries into a group of one configuration and video layout. A group stays in
 * memory until the next one starts or finish() is called, and is then written in one go.
 * Configurations must be added before the group that uses them closes, and finish() must come last
 * or the final group is not written.
 */
#include "report/xml.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "dv_internal.h"
#include "decode/measure.h"
#include "report/xml_writer.h"

namespace dvaudio {

namespace {

constexpr const char *dvrescue_ns = "https://mediaarea.net/dvrescue";
constexpr const char *schema_version = "1.2.1";
// The stride of a DIF channel in the block table below and the range the writer scans. Both halves
// together, 2 * S sequences, have to fit in it.
constexpr uint32_t max_sequences = 12;

// A pack whose header byte is 0xFF carries no information.
bool has_pack(const uint8_t *p) { return p[0] != 0xFF; }

// Packs in the audio blocks, and in the subcode and VAUX blocks, of the
// whole DIF sequences at frame.
void find_packs(const uint8_t *frame, uint32_t length, bool &audio, bool &other) {
    // The flags are only ORed from here on, so they must start false. The division drops a partial
    // sequence at the end, which keeps the reads inside length; a frame shorter than one sequence
    // leaves both false.
    audio = other = false;
    const uint32_t sequences = length / DV_SEQUENCEBYTES;
    for (uint32_t s = 0; s < sequences; ++s) {
        const uint8_t *seq = frame + size_t(s) * DV_SEQUENCEBYTES;
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) audio |= has_pack(seq + dv_audioblockindex(k) * DV_BLOCKBYTES + 3);
        for (uint32_t b = 1; b <= 2; ++b)  // subcode: six sync blocks of ID, parity and a pack
            for (uint32_t i = 0; i < 6; ++i) other |= has_pack(seq + b * DV_BLOCKBYTES + 3 + 8 * i + 3);
        for (uint32_t b = 3; b <= 5; ++b)  // VAUX: fifteen packs
            for (uint32_t i = 0; i < 15; ++i) other |= has_pack(seq + b * DV_BLOCKBYTES + 3 + 5 * i);
    }
}

// Timecode digits without separators, for ordering ("01000000").
std::string digits(const std::string &s) {
    // Dropping separators lets drop-frame and non-drop forms compare alike: "01:00:00;00" and
    // "01:00:00:00" both become "01000000".
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

// 1: the value went forward, 2: backward.
uint8_t direction(const std::string &now, const std::string &before) {
    // Plain string order is enough because the fields are fixed-width with the most significant
    // first. With nothing known before, the answer is 1; an equal value gives 2.
    return before.empty() || now > before ? 1 : 2;
}

}  // namespace

// ---------------------------------------------------------------- blocks

uint32_t DifBlockAudio::error_blocks() const {
    uint32_t n = 0;
    for (uint32_t e : error) n += e;
    return n;
}

// Undoes the shuffling: each sample of the interleaved pcm is assigned to the DIF block that
// carried it, then each block is judged as a whole. A block with any error-coded sample counts as
// an error block and is not also tested for being constant. Error counts are kept per sequence
// number, summed over the DIF channels.
DifBlockAudio dif_block_audio(const int16_t *pcm, uint32_t count, unsigned channels, int16_t error_code,
                              const std::vector<SubchannelPlace> &places, uint8_t dsf) {
    DifBlockAudio r;
    const uint32_t S = dv_halfsequences(dsf);
    // One channel's samples in one block.
    struct Part : BlockSamples {
        // Tells a member no output channel maps to from one that received samples, so an absent
        // partner has no say in whether the block is constant.
        bool used = false;
    };
    constexpr uint32_t block_count = 4 * max_sequences * DV_AUDIOBLOCKS;
    // Two parts per block, because two subchannels can share one. The index runs by DIF channel,
    // sequence, block: with S = 5, DIF channel 1, half 1 and position sequence 2 give sequence 7
    // and slot 1 * 12 + 7 = 19, times the blocks per sequence.
    std::vector<std::array<Part, 2>> parts(block_count);
    // Halves that carry at least one channel. Marking them here counts a half once even when two
    // members share its blocks.
    bool halves[4][2] = {};
    for (unsigned k = 0; k < channels && k < places.size(); ++k) {
        const SubchannelPlace &place = places[k];
        // A place outside these ranges would index past the table, so that channel is left out of
        // the counts.
        if (place.difchannel >= 4 || place.half >= 2 || place.member >= 2) continue;
        halves[place.difchannel][place.half] = true;
        auto at = [&](uint32_t n) { return pcm[size_t(n) * channels + k]; };
        for (uint32_t n = 0; n < count; ++n) {
            const dv_position p = dv_audioposition(n, S);
            const uint32_t sequence = place.half * S + p.sequence;
            Part &b = parts[(place.difchannel * max_sequences + sequence) * DV_AUDIOBLOCKS + p.block][place.member];
            // Set before the error test, so that a block holding nothing but error codes is still
            // seen and counted below.
            b.used = true;
            const int16_t v = at(n);
            if (v == error_code) {
                b.add_error();
                // Error codes are kept out of add(), since they are not signal and would distort
                // the block's value.
                continue;
            }
            // Compares with the same channel's neighbours in time, which need not lie in the same
            // block. An error-coded neighbour proves nothing about the signal and does not count
            // as different. The bounds tests come first because n - 1 would wrap at the first
            // sample.
            auto differs = [&](uint32_t m) { return at(m) != error_code && at(m) != v; };
            b.add(v, (n > 0 && differs(n - 1)) || (n + 1 < count && differs(n + 1)));
        }
    }
    for (const auto &c : halves)
        for (bool h : c) r.blocks += h ? S * DV_AUDIOBLOCKS : 0;
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t s = 0; s < 2 * S; ++s)
            for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
                const auto &pp = parts[(c * max_sequences + s) * DV_AUDIOBLOCKS + k];
                // No sample landed here. If its half is carried, the block is still included in
                // r.blocks.
                if (!pp[0].used && !pp[1].used) continue;
                if (pp[0].error || pp[1].error) {
                    // One per block, however many samples or members are bad.
                    ++r.error[s];
                    continue;
                }
                // All used members must be constant. The value lists them in member order and
                // merges equal ones: 0 and 0 give "0", while 0 and 5 give "0 5".
                bool constant = true;
                std::string value;
                for (const Part &b : pp) {
                    if (!b.used) continue;
                    constant = constant && b.constant();
                    const std::string v = std::to_string(b.value);
                    if (value != v) value += (value.empty() ? "" : " ") + v;
                }
                if (constant) r.constant.push_back({uint8_t(s), value});
            }
    return r;
}

XmlFrameFacts xml_frame_facts(const Frame &frame, const DecodedFrame &d) {
    XmlFrameFacts f;
    if (d.dsf_known) f.dsf = d.dsf;
    f.difchannels = d.difchannels;
    if (frame.data && frame.kind != Frame::Kind::gap) {
        bool audio = false, other = false;
        find_packs(frame.data, frame.length, audio, other);
        // Flagged only when subcode or VAUX packs are present, so a frame without packs of any
        // sort is not reported as lacking audio packs alone.
        f.no_pack_aud = !audio && other;
    }
    if (d.kind == FrameKind::audio) {
        const unsigned channels = d.config.channels();
        std::vector<SubchannelPlace> places(channels);
        for (unsigned k = 0; k < channels; ++k) places[k] = d.config.place(k);
        f.audio = dif_block_audio(d.pcm.data(), d.count, channels, error_code(d.config.bits), places, d.dsf);
    }
    return f;
}

// ---------------------------------------------------------------- words

std::string dvrescue_format(const std::string &description) {
    // Other descriptions lose their parenthesised detail: "AVI (type 2)" becomes "AVI".
    if (description == "raw DIF stream" || description.empty()) return "DV";
    const size_t cut = description.find(" (");
    return cut == std::string::npos ? description : description.substr(0, cut);
}

std::string dvrescue_pts(double seconds) {
    // Negative times become zero before the unsigned conversion. Rounding to whole microseconds
    // before splitting lets a carry reach the larger fields: 59.9999996 s gives 00:01:00.000000,
    // not a seconds field of 60.
    const uint64_t us = uint64_t(std::llround(std::max(seconds, 0.0) * 1e6));
    const uint64_t s = us / 1000000;
    return fmt::format("{:02d}:{:02d}:{:02d}.{:06d}", s / 3600, s / 60 % 60, s % 60, us % 1000000);
}

// ---------------------------------------------------------------- writer

namespace {

// A notable frame, as its element will say it.
struct Entry {
    uint64_t n = 0, pos = 0;
    double pts = 0;
    std::string tc, rdt;
    // 0 for no jump, otherwise the result of direction().
    uint8_t tc_nc = 0, rdt_nc = 0;
    bool rec_start = false, rec_end = false, no_pack_aud = false;
    DifBlockAudio audio;
};

// The frames of one group so far.
struct Group {
    int config = -1;
    uint8_t dsf = 0;
    // 0 while the layout is unknown. dsf is 0 then too, so this field is the one to test.
    uint32_t difchannels = 0;
    uint64_t count = 0;
    double first_pts = 0, last_pts = 0;
    std::vector<Entry> entries;
    std::optional<Entry> tail;  // the latest frame, when it is not among the entries
};

}  // namespace

struct DvrescueXml::Impl {
    explicit Impl(std::ostream &out) : xml(out) {}
    void close_group();
    void write_entry(const Entry &e);

    XmlWriter xml;
    std::vector<ReportConfig> configs;
    std::optional<Group> group;
    std::string last_tc, last_rdt;  // last known
    bool finished = false;
};

DvrescueXml::DvrescueXml(std::ostream &out, const XmlMedia &media, const std::string &version)
    : impl_(std::make_unique<Impl>(out)) {
    XmlWriter &x = impl_->xml;
    x.root("dvrescue", dvrescue_ns);
    x.attribute("version", schema_version);
    x.start("creator");
    x.element("program", "dvaudio");
    x.element("version", version);
    x.end();
    // Left open on purpose: the groups written later nest inside it.
    x.start("media");
    x.attribute("ref", media.ref);
    x.attribute("format", dvrescue_format(media.format));
    x.attribute("size", std::to_string(media.size));
}

// Defined here, where Impl is complete, as the unique_ptr needs. It does not write a pending
// group.
DvrescueXml::~DvrescueXml() = default;

// The position in this list is the index that ReportFrame::config refers to, so the order of calls
// matters.
void DvrescueXml::add_config(const ReportConfig &config) { impl_->configs.push_back(config); }

// Files the frame under the current group or a new one. A notable frame becomes an entry at once;
// an ordinary one only replaces the tail, so long uneventful stretches cost no memory.
void DvrescueXml::add_frame(const ReportFrame &f, const XmlFrameFacts &facts) {
    Impl &m = *impl_;
    Entry e;
    e.n = f.frame;
    e.pos = f.byte_position;
    e.pts = f.pts;
    e.tc = f.timecode;
    if (!f.rec_date.empty() || !f.rec_time.empty())
        e.rdt = f.rec_date + (f.rec_date.empty() || f.rec_time.empty() ? "" : " ") + f.rec_time;
    // Both directions must be worked out before the last known values are overwritten below. Those
    // values outlive groups and skip frames that have none, so a jump is measured from the last
    // value actually seen.
    if (f.timecode_jump && !e.tc.empty()) e.tc_nc = direction(digits(e.tc), digits(m.last_tc));
    if (f.date_jump && !e.rdt.empty()) e.rdt_nc = direction(e.rdt, m.last_rdt);
    if (!e.tc.empty()) m.last_tc = e.tc;
    if (!e.rdt.empty()) m.last_rdt = e.rdt;
    e.rec_start = f.rec_start;
    e.rec_end = f.rec_end;
    e.no_pack_aud = facts.no_pack_aud;
    e.audio = facts.audio;

    // A new group where the configuration run or the frame's video layout
    // changes; frames whose header is unreadable stay in the current one.
    const bool known = facts.dsf && facts.difchannels;
    const bool fresh = !m.group || f.config != m.group->config ||
                       (known && (*facts.dsf != m.group->dsf || facts.difchannels != m.group->difchannels));
    if (fresh) {
        m.close_group();
        m.group.emplace();
        m.group->config = f.config;
        m.group->dsf = known ? *facts.dsf : 0;
        m.group->difchannels = known ? facts.difchannels : 0;
        m.group->first_pts = f.pts;
    } else if (known && !m.group->difchannels) {
        m.group->dsf = *facts.dsf;
        m.group->difchannels = facts.difchannels;
    }
    Group &g = *m.group;
    ++g.count;
    g.last_pts = f.pts;
    // A fresh group makes its first frame notable whatever it holds, which together with the tail
    // means both ends of a group are written.
    const bool notable = fresh || e.rec_start || e.rec_end || f.timecode_jump || f.date_jump ||
                         f.kind != ReportFrame::Kind::audio || e.no_pack_aud || e.audio.error_blocks() ||
                         !e.audio.constant.empty();
    if (notable) {
        g.entries.push_back(std::move(e));
        // The tail is older than this entry now; kept, it would be written after it and out of
        // order.
        g.tail.reset();
    } else {
        g.tail = std::move(e);
    }
}

// Does nothing without a group, which covers the first frame and an empty input. The tail is later
// than all entries, so appending it keeps frame order.
void DvrescueXml::Impl::close_group() {
    if (!group) return;
    Group &g = *group;
    if (g.tail) g.entries.push_back(std::move(*g.tail));
    xml.start("frames");
    xml.attribute("count", std::to_string(g.count));
    xml.attribute("pts", dvrescue_pts(g.first_pts));
    // last_pts is where the last frame starts, so one frame period is added: at 25 frames a
    // second, a last frame at 0.04 s ends the group at 0.08 s.
    xml.attribute("end_pts", dvrescue_pts(g.last_pts + 1.0 / frame_rate(g.dsf)));
    if (g.difchannels == 1 || g.difchannels == 2) xml.attribute("size", g.dsf ? "720x576" : "720x480");
    if (g.difchannels) xml.attribute("video_rate", g.dsf ? "25" : "30000/1001");
    // Frames outside any configuration run have index -1, and their group gets no audio
    // attributes.
    if (g.config >= 0 && size_t(g.config) < configs.size()) {
        const ReportConfig &c = configs[size_t(g.config)];
        if (c.rate == 32000 || c.rate == 44100 || c.rate == 48000) xml.attribute("audio_rate", std::to_string(c.rate));
        xml.attribute("channels", std::to_string(std::min(c.channels, 8u)));
    }
    for (const Entry &e : g.entries) write_entry(e);
    xml.end();
    group.reset();
}

void DvrescueXml::Impl::write_entry(const Entry &e) {
    xml.start("frame");
    xml.attribute("n", std::to_string(e.n));
    xml.attribute("pos", std::to_string(e.pos));
    xml.attribute("pts", dvrescue_pts(e.pts));
    if (!e.tc.empty()) xml.attribute("tc", e.tc);
    if (e.tc_nc) xml.attribute("tc_nc", std::to_string(e.tc_nc));
    if (!e.rdt.empty()) xml.attribute("rdt", e.rdt);
    if (e.rdt_nc) xml.attribute("rdt_nc", std::to_string(e.rdt_nc));
    if (e.rec_start) xml.attribute("rec_start", "1");
    if (e.rec_end) xml.attribute("rec_end", "1");
    if (e.no_pack_aud) xml.attribute("no_pack_aud", "1");
    const DifBlockAudio &a = e.audio;
    const uint32_t errors = a.error_blocks();
    // When every block is bad, one flag replaces the per-sequence detail. The test of a.blocks
    // keeps frames without audio out, where 0 would equal 0. This early return has to close the
    // frame element itself.
    if (a.blocks && errors == a.blocks) {
        xml.attribute("full_conceal_aud", "1");
        xml.end();
        return;
    }
    // Constant blocks of one value, in order of first appearance.
    struct Count {
        std::string value;
        uint32_t n = 0, n_even = 0;
    };
    // Counts the blocks of one sequence, or of all when sequence is -1. Blocks of value "0" in
    // sequences 0, 0 and 3 give n = 3 and n_even = 2.
    auto count_values = [](const std::vector<DifBlockAudio::Constant> &blocks, int sequence) {
        std::vector<Count> out;
        for (const DifBlockAudio::Constant &b : blocks) {
            if (sequence >= 0 && b.sequence != sequence) continue;
            auto it = std::find_if(out.begin(), out.end(), [&](const Count &c) { return c.value == b.value; });
            if (it == out.end()) it = out.insert(out.end(), Count{b.value});
            ++it->n;
            it->n_even += b.sequence % 2 == 0;
        }
        return out;
    };
    // Sequences with neither errors nor constant blocks get no element.
    for (uint32_t s = 0; s < max_sequences; ++s) {
        const std::vector<Count> constant = count_values(a.constant, int(s));
        if (!a.error[s] && constant.empty()) continue;
        xml.start("dseq");
        xml.attribute("n", std::to_string(s));
        if (a.error[s]) {
            xml.start("aud");
            xml.attribute("t", "1");
            xml.attribute("n", std::to_string(a.error[s]));
            xml.end();
        }
        for (const Count &c : constant) {
            xml.start("aud");
            xml.attribute("t", "2");
            xml.attribute("v", c.value);
            xml.attribute("n", std::to_string(c.n));
            xml.end();
        }
        xml.end();
    }
    // Frame totals follow the sequences. The even share shows whether errors lean to one head: 9
    // blocks in sequence 0 and 2 in sequence 3 give n = 11, n_even = 9.
    if (errors) {
        uint32_t even = 0;
        for (uint32_t s = 0; s < max_sequences; s += 2) even += a.error[s];
        xml.start("aud");
        xml.attribute("t", "1");
        xml.attribute("n", std::to_string(errors));
        xml.attribute("n_even", std::to_string(even));
        xml.end();
    }
    for (const Count &c : count_values(a.constant, -1)) {
        xml.start("aud");
        xml.attribute("t", "2");
        xml.attribute("v", c.value);
        xml.attribute("n", std::to_string(c.n));
        xml.attribute("n_even", std::to_string(c.n_even));
        xml.end();
    }
    xml.end();
}

// A second call does nothing. The open group must be written before the document is ended.
void DvrescueXml::finish() {
    Impl &m = *impl_;
    if (m.finished) return;
    m.finished = true;
    m.close_group();
    m.xml.finish();
}

}  // namespace dvaudio
