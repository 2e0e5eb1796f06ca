/*
 * Examines one input without writing audio and renders the findings as text lines or JSON.
 * run_info() passes frames and skipped spans to a Segmenter, whose listener InfoTimeline fills the
 * InfoReport as the callbacks arrive; logs and totals are copied in once reading has ended. The
 * listener depends on order: a segment must be announced before the frames and samples counted
 * into it. A failure while reading does not discard the report, which keeps what was gathered plus
 * an error and an exit code. Both renderers work from that finished report alone.
 */
#include "app/info.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "app/input_audio.h"
#include "app/pipeline.h"
#include "core/lock.h"
#include "core/subchannel.h"
#include "report/skipped_json.h"
#include "core/errors.h"
#include "decode/emphasis.h"
#include "source/open.h"
#include "timeline/cadence.h"
#include "timeline/segmenter.h"

namespace dvaudio {

namespace {

const char *lock_text(const InfoReport::Configuration &c) { return lock_name(lock_of(c.locked, c.unlocked)); }

// ", emphasis off", ", emphasis on (50/15 us)", or each with its frames when
// they differ.
std::string emphasis_summary(const InfoReport::Configuration &c) {
    // No frame with audio stated its emphasis, so the line says nothing about it.
    if (c.emphasis.empty()) return "";
    if (c.emphasis.size() == 1) return ", emphasis " + c.emphasis.begin()->first;
    // The map is sorted by text, so {"off": 90, "on (50/15 us)": 10} gives ", emphasis off x90, on
    // (50/15 us) x10".
    std::string s;
    for (const auto &[text, frames] : c.emphasis) s += fmt::format("{}{} x{}", s.empty() ? "" : ", ", text, frames);
    return ", emphasis " + s;
}

// "delivered 480450 samples, nominal 480480, measured 47997.00 Hz, drift -30
// samples (-0.625 ms)".
std::string drift_text(const Drift &d) {
    // The + in the format prints the sign of a gain as well, so a surplus of 30 samples reads
    // "+30" and cannot be mistaken for a loss.
    return fmt::format("delivered {} samples, nominal {}, measured {:.2f} Hz, drift {:+} samples ({:+.3f} ms)",
                       d.delivered, d.nominal(), d.measured_rate(), d.drift_samples(), d.drift_ms());
}

// Shared by the drift of a configuration and that of a segment; info_json() adds the frame range
// to the latter, since a configuration already states its own.
nlohmann::json drift_json(const Drift &d) {
    return {{"samples_delivered", d.delivered}, {"nominal_samples", d.nominal()},
            {"measured_rate", d.measured_rate()}, {"drift_samples", d.drift_samples()},
            {"drift_ms", d.drift_ms()}};
}

// Seconds rounded to the microsecond, so that the JSON carries no float noise.
double seconds(double s) { return std::round(s * 1e6) / 1e6; }

}  // namespace

namespace {

// The info command's view of the timeline.
class InfoTimeline : public TimelineListener {
public:
    InfoTimeline(InfoReport &r, bool frame_lines) : r_(r), frame_lines_(frame_lines) {}
    std::string tracks;  // the container's tracks whose audio the frames carry ("": their own)
    // Both logs are filled by frame() and read by run_info() after the segmenter has finished.
    DamageLog damage;
    NoteRuns nonconformant;

    // Takes what a frame says about itself: metadata, system, damage and error counts. Sample
    // totals and drift are left to samples(), which counts positions and so also covers frames
    // without audio of their own.
    void frame(const Placed &p) override {
        // Queued rather than applied at once, because samples() may count this position later, or
        // not at all.
        if (p.split.starts) recording_starts_.push_back(p.position);
        // Comes before the early returns below, so that lost and damaged frames are listed too;
        // without a decoded result the metadata is left at its defaults.
        if (frame_lines_)
            r_.frame_lines.push_back({p.position,
                                      p.frame ? std::optional<uint64_t>(p.frame->offset) : std::nullopt,
                                      p.kind, p.decoded ? p.decoded->meta : FrameMeta{}});
        if (!p.decoded) return;
        const DecodedFrame &d = *p.decoded;
        // Noted before the audio is judged, so an input whose audio is refused throughout still
        // reports its system and layout.
        if (d.dsf_known) {
            const std::string system = system_name(d.dsf);
            if (std::find(r_.systems.begin(), r_.systems.end(), system) == r_.systems.end())
                r_.systems.push_back(system);
            if (d.difchannels &&
                std::find(r_.dif_channels.begin(), r_.dif_channels.end(), d.difchannels) == r_.dif_channels.end())
                r_.dif_channels.push_back(d.difchannels);
        }
        // Such a frame goes to the damage log only; the lock, emphasis, cadence and error counts
        // below describe frames with audio.
        if (d.kind != FrameKind::audio) {
            damage.add(p.position, d.kind, d.rc, d.reason);
            return;
        }
        if (!d.nonconformant.empty()) nonconformant.add(p.position, d.nonconformant, d.strict_reason);
        // Relies on segment_begins() having opened the run of this frame already: with no
        // configuration in the vector, back() would be undefined.
        InfoReport::Configuration &c = r_.configurations.back();
        (d.locked ? c.locked : c.unlocked) = true;
        // Frames that do not state their emphasis are left out, so these counts can add up to less
        // than the frames of the run.
        if (d.meta.emphasis) ++c.emphasis[emphasis_text(*d.meta.emphasis)];
        // Keeps the counts in order of arrival and stops after one cadence period, whereas
        // samples_per_frame tallies the whole run without order.
        if (c.cadence.size() < cadence_period(d.config.dsf, d.config.rate)) c.cadence.push_back(d.count);
        // Both arrays are read with one index, so `damaged` must have an entry for each entry of
        // `errors`.
        for (size_t k = 0; k < d.errors.size(); ++k) {
            r_.error_coded_samples += d.errors[k];
            r_.damaged_block_samples += d.damaged[k];
        }
        r_.damaged_blocks += d.damaged_blocks;
        // The comparison adds 1 for a frame with damaged blocks, however many it has, and 0
        // otherwise.
        r_.frames_with_damaged_blocks += d.damaged_blocks != 0;
    }
    // Each segment restarts the drift measurement, but only a new run opens a configuration: a new
    // recording with unchanged audio goes on in the current one.
    void segment_begins(const SegmentStart &s) override {
        segment_starts_ = true;
        if (!s.new_run) return;
        InfoReport::Configuration c;
        // Both ends start at the first frame, so the range is valid before samples() moves the
        // end.
        c.first_frame = c.last_frame = s.first;
        c.config = s.config;
        c.dif_channels = s.difchannels;
        if (s.config.container) c.source = tracks;
        r_.configurations.push_back(c);
    }
    // Counts one position of the timeline into its configuration and into the drift of its
    // segment.
    void samples(const Samples &s) override {
        // A position outside any run is not counted. The pending segment flag and queued recording
        // starts stay as they are, for the next position that is.
        if (s.run < 0) return;
        // The run number serves as index, so configurations must be appended in run order, one for
        // each new run.
        InfoReport::Configuration &c = r_.configurations[size_t(s.run)];
        c.last_frame = s.position;
        ++c.frames;
        // For frames of 1600, 1602, 1602, 1602 and 1602 samples the map becomes {1600: 1, 1602:
        // 4}, and the drift below has 8008 samples delivered in 5 frames.
        ++c.samples_per_frame[s.count];
        // The run's drift from the same counts, and the segment's.
        c.drift.dsf = c.config.dsf, c.drift.rate = c.config.rate;
        c.drift.first_frame = c.first_frame, c.drift.last_frame = s.position;
        ++c.drift.frames, c.drift.delivered += s.count;
        bool starts = segment_starts_;
        // Takes every start reached by now. With starts queued at 10, 12 and 20 and the first
        // counted position at 15, the first two are dropped and together begin one drift segment
        // at 15; 20 keeps waiting.
        for (; !recording_starts_.empty() && recording_starts_.front() <= s.position; recording_starts_.pop_front())
            starts = true;
        drift.frame(s.position, c.config.dsf, c.config.rate, s.count, starts);
        // Cleared only once a position has been counted, so that the flag starts exactly one drift
        // segment.
        segment_starts_ = false;
    }
    DriftMeter drift;

private:
    InfoReport &r_;
    bool frame_lines_;
    bool segment_starts_ = false;  // a segment began since the last counted position
    std::deque<uint64_t> recording_starts_;  // positions where recordings start, not yet counted
};

}  // namespace

// Reads the whole input and returns a report in every case that the two handlers below catch;
// callers learn of failure from `error` and `exit`, not from an exception.
InfoReport run_info(const std::string &path, const InfoOptions &options, Pool &pool, Console &console) {
    InfoReport r;
    r.file = path;
    InfoTimeline timeline(r, options.frames);
    SegmenterOptions segmenting;
    segmenting.split_gap = options.split_gap;
    Segmenter segmenter(segmenting, {&timeline});
    std::unique_ptr<ByteSource> bytes;  // outlives the tracks' audio read from it
    // Declared outside the try block because finish() is called on it even after reading has
    // failed.
    InputAudio audio;
    // The first failure wins: a later one, for example from finish() after a broken read, is often
    // just its consequence and must not replace the message or the exit code.
    auto failed = [&](const std::exception &e) {
        if (!r.error.empty()) return;
        r.error = e.what();
        r.exit = exit_code_of(e);
    };
    try {
        bytes = open_input(path);
        // The audio extract takes: the frames' own, or the container's
        // tracks where the frames carry none.
        audio = open_input_audio(*bytes, pool, AudioFrom::dif, false);
        // Filled in before reading starts, so a failure halfway still leaves the format and the
        // tracks in the report.
        r.input = audio.source->description();
        r.note = audio.note();
        // Has to be set before the first frame is read, as segment_begins() copies it into each
        // configuration whose audio is the container's.
        if (audio.track_audio) timeline.tracks = audio.track_audio->text();
        const PipelineEvents events =
            audio.events([&](const Frame &f, const DecodedFrame &d) { segmenter.frame(f, d); },
                         [&](const Skipped &s) { segmenter.skipped(s); });
        DecodeOptions decoding;
        // The listener uses counts and flags, not sample values, so dropouts need no repair here.
        decoding.conceal = false;
        run_reading(console, *bytes, *audio.source, pool, decoding, events);
    } catch (const std::exception &e) {
        failed(e);
    }
    // A try block of its own, so that the last frame is still delivered after a failed read; this
    // also runs when opening failed and `audio` is as constructed.
    try {
        audio.finish();  // the last frame, when the tracks' audio is taken
    } catch (const std::exception &e) {
        failed(e);
    }
    // Must follow audio.finish(), which can still hand over a frame, and precede the reading of
    // totals and runs below.
    segmenter.finish();
    const DamageLog &damage = timeline.damage;
    r.frames = segmenter.positions();
    r.damaged = damage.runs();
    r.recordings = segmenter.recordings();
    r.drift = timeline.drift.runs();
    r.nonconformant = timeline.nonconformant.runs();
    r.skipped = segmenter.spans();
    // The length of the audio extract writes; without audio, of the frames.
    r.duration_seconds = seconds(segmenter.runs() ? segmenter.duration()
                                                  : double(r.frames) / frame_rate(r.systems.size() == 1 &&
                                                                                  r.systems[0] == system_name(1)));
    // An input that was read without failure but holds no frames or no audio still counts as an
    // error. The test of `exit` keeps an earlier read error from being overwritten.
    if (r.exit == 0 && r.frames == 0) {
        r.error = "no DV frames found";
        r.exit = EXIT_INPUT;
    } else if (r.exit == 0 && r.configurations.empty()) {
        // The message about the library needs every position to be in the damage log and the first
        // reason of the first run to be a refusal; other cases get the general one.
        r.error = damage.frames() == r.frames && !r.damaged.empty() && r.damaged[0].reasons[0].kind == FrameKind::refused
                      ? "no frame has audio that the library accepts"
                      : "no audio in any frame";
        r.exit = EXIT_INPUT;
    }
    return r;
}

// Builds one string per output line, without line ends: the input first, then configurations,
// recordings, changes and damage, with the error last.
std::vector<std::string> info_text(const InfoReport &r) {
    std::vector<std::string> out;
    std::string systems, layouts;
    for (const std::string &s : r.systems) systems += (systems.empty() ? "" : " and ") + s;
    for (uint32_t n : r.dif_channels) layouts += (layouts.empty() ? "" : ", ") + layout_name(n);
    std::string head = r.file + ":";
    // A raw stream has no container to name, so its format and, below, its tracks are left out.
    if (!r.input.format.empty() && r.input.format != "raw DIF stream") head += " " + r.input.format + ",";
    if (!systems.empty()) head += " DV " + systems;
    if (!layouts.empty()) head += ", " + layouts;
    out.push_back(head);
    for (const TrackDescription &t : r.input.tracks)
        if (r.input.format != "raw DIF stream")
            out.push_back(fmt::format("  track: {} {}{}", t.kind, t.codec, t.details.empty() ? "" : ", " + t.details));
    if (r.frames)
        out.push_back(fmt::format("  {} frame{}, {:.3f} s", r.frames, r.frames == 1 ? "" : "s", r.duration_seconds));
    size_t n = 0;
    for (const auto &c : r.configurations) {
        std::string subs;
        // The condition on `source` ends the loop at once for the container's audio, whose track
        // text is printed in place of sub-channels.
        for (unsigned k = 0; k < c.config.channels() && c.source.empty(); ++k) {
            const SubchannelPlace s = subchannel_place(c.config.subchannel(k));
            subs += fmt::format("{}{}.{}.{}", subs.empty() ? "sub-channels " : " ", s.difchannel, s.half, s.member);
        }
        std::string counts;
        // The map yields its counts in ascending order, for example "1600 x1, 1602 x4".
        for (auto [count, frames] : c.samples_per_frame)
            counts += fmt::format("{}{} x{}", counts.empty() ? "" : ", ", count, frames);
        out.push_back(fmt::format("  audio {}: frames {}-{}: {} {} Hz {}-bit, {} channel{} ({}), "
                                  "samples per frame {}, {}{}",
                                  ++n, c.first_frame, c.last_frame, system_name(c.config.dsf), c.config.rate,
                                  c.config.bits, c.config.channels(), c.config.channels() == 1 ? "" : "s",
                                  c.source.empty() ? subs : c.source, counts,
                                  lock_text(c),
                                  emphasis_summary(c)));
        out.push_back("    " + drift_text(c.drift));
    }
    // Drift lines are added under a recording only when there are more drift segments than
    // configurations. One configuration over two recordings gives two segments, and each is listed
    // where its first frame falls.
    for (size_t k = 0; k < r.recordings.size(); ++k) {
        const RecordingSummary &rec = r.recordings[k];
        std::string when;
        // Either a start date or a start time is enough to print this; whichever of the four
        // values is unknown shows as "?".
        if (rec.start_date || rec.start_time)
            when = fmt::format(", recorded {} {} to {} {}", rec.start_date ? format_date(*rec.start_date) : "?",
                               rec.start_time ? format_time(*rec.start_time) : "?",
                               rec.end_date ? format_date(*rec.end_date) : "?",
                               rec.end_time ? format_time(*rec.end_time) : "?");
        std::string tc;
        // Only the first timecode is tested, so the last one must be set whenever the first is.
        if (rec.first_timecode)
            tc = fmt::format(", timecode {}-{}", format_timecode(*rec.first_timecode), format_timecode(*rec.last_timecode));
        out.push_back(fmt::format("  recording {}: {} ({}){}{}", k + 1, frames_text(rec.first_frame, rec.last_frame),
                                  split_reason_name(rec.reason), when, tc));
        // Its runs of one configuration, when the recordings split them.
        if (r.drift.size() > r.configurations.size())
            for (const Drift &d : r.drift)
                if (d.first_frame >= rec.first_frame && d.first_frame <= rec.last_frame)
                    out.push_back(fmt::format("    {}: {}", frames_text(d.first_frame, d.last_frame), drift_text(d)));
    }
    // Starts at 1 because the first configuration is no change; the second, beginning at frame
    // 250, gives "frame 250: audio changes to configuration 2".
    for (size_t k = 1; k < r.configurations.size(); ++k)
        out.push_back(fmt::format("  frame {}: audio changes to configuration {}", r.configurations[k].first_frame, k + 1));
    for (const NoteRun &run : r.nonconformant)
        out.push_back(fmt::format("  {}: decoded although the audio packs break {}; the strict rules refuse them: {}",
                                  frames_text(run.first, run.last), run.text, run.detail));
    for (const DamageRun &d : r.damaged) out.push_back("  " + damage_text(d));
    for (const std::string &line : skipped_lines(r.skipped, false)) out.push_back("  " + line);
    if (r.error_coded_samples)
        out.push_back(fmt::format("  {} error-coded samples (dropouts)", r.error_coded_samples));
    if (r.damaged_blocks)
        out.push_back(fmt::format("  {} audio blocks out of place or misnamed in {} frames ({} samples)",
                                  r.damaged_blocks, r.frames_with_damaged_blocks, r.damaged_block_samples));
    if (!r.note.empty()) out.push_back("  " + r.note);
    if (!r.error.empty()) out.push_back("  error: " + r.error);
    return out;
}

// The keys double as element names in the XML form, and an array key ending in "s" names its
// entries there, so renaming a key changes both outputs.
nlohmann::json info_json(const InfoReport &r) {
    using nlohmann::json;
    json j;
    j["file"] = r.file;
    j["version"] = 2;
    j["exit"] = r.exit;
    // The key is present without an error too, as null, so readers can test its value alone.
    j["error"] = r.error.empty() ? json(nullptr) : json(r.error);
    j["format"] = r.input.format;
    j["tracks"] = json::array();
    for (const TrackDescription &t : r.input.tracks)
        j["tracks"].push_back({{"kind", t.kind}, {"codec", t.codec}, {"details", t.details}});
    j["systems"] = r.systems;
    j["dif_channels"] = r.dif_channels;
    j["frames"] = r.frames;
    j["duration_seconds"] = r.duration_seconds;
    j["configurations"] = json::array();
    for (const auto &c : r.configurations) {
        json o;
        o["first_frame"] = c.first_frame;
        o["last_frame"] = c.last_frame;
        o["system"] = system_name(c.config.dsf);
        o["dif_channels"] = c.dif_channels;
        o["layout"] = c.source.empty() ? layout_name(c.dif_channels) : c.source;
        o["rate"] = c.config.rate;
        o["bits"] = c.config.bits;
        o["channels"] = c.config.channels();
        o["sub_channels"] = json::array();
        // Stays an empty array for the container's audio, as that has no sub-channels to place.
        for (unsigned k = 0; k < c.config.channels() && c.source.empty(); ++k) {
            const SubchannelPlace s = subchannel_place(c.config.subchannel(k));
            o["sub_channels"].push_back({{"dif_channel", s.difchannel}, {"half", s.half}, {"member", s.member}});
        }
        o["frames"] = c.frames;
        o["lock"] = lock_text(c);
        o["cadence"] = json::array();
        for (auto [count, n] : c.samples_per_frame) o["cadence"].push_back({{"samples", count}, {"frames", n}});
        // "cadence" above is a tally by count, while this is the sequence of the first frames with
        // audio, such as 1600, 1602, 1602, 1602, 1602.
        o["cadence_pattern"] = c.cadence;
        uint64_t on = 0;
        std::optional<std::string> constant;
        // Everything but "off" counts as emphasis: {"off": 90, "on (50/15 us)": 10} gives 10
        // frames and "50/15 us". If several such texts occur, the frames are summed and the last
        // text in map order sets the constant.
        for (const auto &[text, frames] : c.emphasis)
            if (text != "off") {
                on += frames;
                constant = text.find("50/15") != std::string::npos ? "50/15 us" : "TC=0";
            }
        o["emphasis"] = {{"on", on > 0}, {"frames_with_emphasis", on},
                         {"time_constant", constant ? json(*constant) : json(nullptr)}};
        o["drift"] = drift_json(c.drift);
        j["configurations"].push_back(o);
    }
    j["damaged"] = json::array();
    for (const DamageRun &d : r.damaged) {
        json o{{"first_frame", d.first}, {"last_frame", d.last}, {"frames", d.frames()},
               {"reasons", json::array()}, {"other_frames", d.other_frames}};
        for (const DamageReason &x : d.reasons)
            o["reasons"].push_back({{"kind", frame_kind_name(x.kind)}, {"code", x.code}, {"reason", x.text}, {"frames", x.frames}});
        j["damaged"].push_back(o);
    }
    j["nonconformant"] = json::array();
    for (const NoteRun &n : r.nonconformant)
        j["nonconformant"].push_back({{"first_frame", n.first},
                                      {"last_frame", n.last},
                                      {"rules_broken", n.text},
                                      {"strict_verdict", n.detail}});
    j["skipped"] = json::array();
    for (const SkippedSpan &s : r.skipped) j["skipped"].push_back(skipped_json<json>(s));
    // Formats a value that is set and gives null for one that is not, so unknown dates, times and
    // timecodes keep their keys.
    auto opt = [](const auto &v, auto format) { return v ? json(format(*v)) : json(nullptr); };
    j["recordings"] = json::array();
    for (const RecordingSummary &rec : r.recordings)
        j["recordings"].push_back({{"first_frame", rec.first_frame},
                                   {"last_frame", rec.last_frame},
                                   {"began_with", split_reason_name(rec.reason)},
                                   {"start_date", opt(rec.start_date, format_date)},
                                   {"start_time", opt(rec.start_time, format_time)},
                                   {"end_date", opt(rec.end_date, format_date)},
                                   {"end_time", opt(rec.end_time, format_time)},
                                   {"first_timecode", opt(rec.first_timecode, format_timecode)},
                                   {"last_timecode", opt(rec.last_timecode, format_timecode)}});
    // These entries restart at each recording as well as at each configuration; the "drift" inside
    // a configuration spans its whole run.
    j["drift"] = json::array();
    for (const Drift &d : r.drift) {
        json o = drift_json(d);
        o["first_frame"] = d.first_frame;
        o["last_frame"] = d.last_frame;
        j["drift"].push_back(o);
    }
    // Filled only when the frame list was asked for; otherwise the key is absent rather than an
    // empty array.
    if (!r.frame_lines.empty()) {
        j["frame_list"] = json::array();
        for (const FrameLine &f : r.frame_lines)
            j["frame_list"].push_back({{"frame", f.frame},
                                       {"byte_position", f.offset ? json(*f.offset) : json(nullptr)},
                                       {"kind", frame_kind_name(f.kind)},
                                       {"timecode", opt(f.meta.timecode, format_timecode)},
                                       {"rec_date", opt(f.meta.date, format_date)},
                                       {"rec_time", opt(f.meta.time, format_time)},
                                       {"rec_start", f.meta.rec_start},
                                       {"rec_end", f.meta.rec_end}});
    }
    j["error_coded_samples"] = r.error_coded_samples;
    j["damaged_blocks"] = r.damaged_blocks;
    j["damaged_block_samples"] = r.damaged_block_samples;
    return j;
}

}  // namespace dvaudio
