/*
 * Gathers what is known about a file's audio into one BroadcastSource and turns that into the
 * metadata stamped on the file. A Stamp is filled first, with emphasis counted frame by frame and
 * the clock taken if wanted; broadcast_source then joins it with the user's text, the
 * configuration and the file's channels. The bext bytes, FLAC comments and INFO chunk all derive
 * from that one source. Emphasis counted after a source is built does not reach it.
 */
#include "sink/stamp.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "decode/emphasis.h"
#include "sink/names.h"
#include "sink/riff_chunks.h"
#include "timeline/recordings.h"

namespace dvaudio {

void stamp_now(Stamp &s) {
    // The clock is read once, so date and time belong to the same instant even around midnight;
    // both are local time.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    s.now_date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    s.now_time = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// "CH1", "CH3-CH4", "CH1+CH3": the channels a file holds, or empty when it
// holds all of the configuration's in order.
std::string channel_text(const std::vector<unsigned> &columns, unsigned all) {
    bool every = columns.size() == all;
    for (size_t i = 0; every && i < columns.size(); ++i) every = columns[i] == i;
    if (every) return "";
    std::string out;
    // Each pass takes one run of consecutive channels, from i to j: {0, 2, 3} of four gives CH1,
    // then CH3-CH4, joined as CH1+CH3-CH4.
    for (size_t i = 0; i < columns.size();) {
        size_t j = i;
        while (j + 1 < columns.size() && columns[j + 1] == columns[j] + 1) ++j;
        if (!out.empty()) out += '+';
        out += j > i ? fmt::format("CH{}-CH{}", columns[i] + 1, columns[j] + 1) : fmt::format("CH{}", columns[i] + 1);
        i = j + 1;
    }
    return out;
}

// "on (50/15 us)" when every frame whose source pack was read was
// recorded with emphasis, "on (50/15 us) in 5 of 10 frames" when some
// were; empty when none was.
std::string emphasis_note(const Stamp &s) {
    if (s.emphasis_read == 0)
        return s.first.emphasis && s.first.emphasis->on ? emphasis_text(*s.first.emphasis) : "";
    std::string out;
    for (const auto &[text, frames] : s.emphasised) {
        if (!out.empty()) out += ", ";
        out += frames == s.emphasis_read ? text : fmt::format("{} in {} of {} frames", text, frames, s.emphasis_read);
    }
    return out;
}

}  // namespace

void count_emphasis(Stamp &s, const FrameMeta &meta) {
    // A frame without an emphasis reading stays out of the total too, so the note's "of N frames"
    // counts only frames with a known answer.
    if (!meta.emphasis) return;
    ++s.emphasis_read;
    if (meta.emphasis->on) ++s.emphasised[emphasis_text(*meta.emphasis)];
}

BroadcastSource broadcast_source(const Stamp &s, const StampText &t, const Config &c,
                                 const std::vector<unsigned> &columns, const std::string &output,
                                 const std::vector<std::string> &notes) {
    BroadcastSource b;
    b.input = s.input == "-" ? "standard input" : s.input;
    b.output = output;
    b.source_identity = t.source_identity;
    b.description = t.description;
    b.originator = t.originator;
    b.originator_reference = t.originator_reference;
    b.first_frame = s.first_frame;
    b.last_frame = s.last_frame;
    b.part = s.part;
    b.channel_text = channel_text(columns, c.channels());
    // Date and time fall back to the clock's separately; if the frame has none and stamp_now was
    // not called, the field stays empty.
    b.date = s.first.date ? format_date(*s.first.date) : s.now_date;
    b.time = s.first.time ? format_time(*s.first.time) : s.now_time;
    // TimeReference counts samples at the file's rate.
    const uint32_t file_rate = s.rate ? s.rate : uint32_t(c.rate);
    if (s.timecode) {
        b.timecode = format_timecode(s.timecode->second);
        // The first sample's place since midnight: the timecode's, less the
        // frames before the first that carries one.
        const uint64_t at = time_reference_samples(s.timecode->second, c.dsf, file_rate);
        // Ten frames at 25 a second and 48000 Hz take 19200 samples. The timecode's frame must not
        // lie before first_frame, as the subtraction is unsigned.
        const uint64_t before = uint64_t(std::llround(double(s.timecode->first - s.first_frame) * file_rate /
                                                      frame_rate(c.dsf)));
        // A timecode closer to midnight than that span keeps its own place, since the unsigned
        // difference would wrap.
        b.time_reference = at >= before ? at - before : at;
    }
    b.emphasis = emphasis_note(s);
    b.rate = uint32_t(c.rate);
    b.file_rate = file_rate;
    b.tape_bits = uint32_t(c.bits);
    if (c.container && s.tracks) {
        // The tracks' own samples, before they became 16-bit.
        b.origin = s.tracks->text(columns);
        // Cleared so that the maximum is over the tracks' depths alone, not the configuration's.
        b.tape_bits = 0;
        for (const PcmTrack &track : s.tracks->tracks_of(columns))
            b.tape_bits = std::max<uint32_t>(b.tape_bits, track.bits);
    }
    b.channels = unsigned(columns.size());
    // Only a two-channel file can fail this: {0, 1} and {2, 3} are pairs, {1, 2} and {0, 2} are
    // not.
    b.pair = columns.size() != 2 || (columns[0] % 2 == 0 && columns[1] == columns[0] + 1);
    b.system = system_name(c.dsf);
    b.software = "dvaudio " DVAUDIO_VERSION;
    for (const std::string &note : notes) b.software += "; " + note;
    return b;
}

FileStamp file_stamp(const BroadcastSource &source) {
    FileStamp out;
    out.fields = broadcast_fields(source);
    out.bext = bext_chunk(out.fields);
    out.comments = vorbis_comments(out.fields);
    InfoFields info = info_fields(source, out.fields);
    info.software = "dvaudio " DVAUDIO_VERSION;  // without the extraction's notes
    out.info = info_list_chunk(info);
    return out;
}

// Takes the same route as the fields in file_stamp, without building the chunks.
BextFields bext_fields(const Stamp &s, const StampText &t, const Config &c, const std::vector<unsigned> &columns,
                       const std::string &output, const std::vector<std::string> &notes) {
    return broadcast_fields(broadcast_source(s, t, c, columns, output, notes));
}

}  // namespace dvaudio
