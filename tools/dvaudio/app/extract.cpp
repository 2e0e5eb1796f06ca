#include "app/extract.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "zr_demux_dv.h"
#include "app/pipeline.h"
#include "app/report.h"
#include "core/cpus.h"
#include "core/errors.h"
#include "core/files.h"
#include "decode/decode.h"
#include "decode/emphasis.h"
#include "decode/quick_count.h"
#include "sink/conceal_map.h"
#include "sink/durable.h"
#include "sink/framemd5.h"
#include "sink/layout.h"
#include "sink/outputs.h"
#include "sink/segment_writer.h"
#include "source/container.h"
#include "source/open.h"
#include "timeline/compare.h"
#include "timeline/damage.h"
#include "timeline/resample.h"
#include "timeline/run_counts.h"
#include "timeline/segmenter.h"

namespace dvaudio {

std::vector<unsigned> parse_channels(const std::string &text) {
    if (text.empty()) throw std::invalid_argument("an empty list");
    std::vector<unsigned> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        unsigned a = 0, b = 0;
        try {
            size_t used = 0;
            a = unsigned(std::stoul(item.substr(0, dash), &used));
            if (used != (dash == std::string::npos ? item.size() : dash)) throw std::invalid_argument(item);
            b = a;
            if (dash != std::string::npos) {
                const std::string rest = item.substr(dash + 1);
                b = unsigned(std::stoul(rest, &used));
                if (used != rest.size()) throw std::invalid_argument(item);
            }
        } catch (const std::exception &) {
            throw std::invalid_argument("'" + item + "'");
        }
        if (a == 0 || b < a || b > 16) throw std::invalid_argument("'" + item + "'");
        for (unsigned c = a; c <= b; ++c) {
            if (std::find(out.begin(), out.end(), c) != out.end())
                throw std::invalid_argument("channel " + std::to_string(c) + " twice");
            out.push_back(c);
        }
        at = comma + 1;
    }
    return out;
}


namespace {

// A configuration change on standard output: the stream written so far
// stays there, so the message says what went out instead of "no output
// written".
struct StreamEnded : OutputError {
    using OutputError::OutputError;
};

std::string channels_list(const std::vector<unsigned> &ks) {
    std::string s;
    for (unsigned k : ks) s += (s.empty() ? "" : ", ") + std::to_string(k + 1);
    return s;
}

// The kind of file the outputs are: FLAC by the target's extension, else
// WAV, or RF64 when asked for.
Container file_container(const OutputTarget &target, const ExtractOptions &o) {
    if (target.container == Container::flac) return Container::flac;
    return o.rf64 ? Container::rf64 : Container::wav;
}

// With the container's tracks, --pairs makes one file per track.
LayoutRequest layout_request(const ExtractOptions &o, const TrackAudio *tracks) {
    LayoutRequest r{o.channels,
                    o.split == FileSplit::pairs  ? FileGrouping::pairs
                    : o.split == FileSplit::mono ? FileGrouping::mono
                                                 : FileGrouping::one,
                    o.dropsilent,
                    {}};
    if (tracks)
        for (const PcmTrack &t : tracks->mix().tracks()) r.groups.push_back(t.channels);
    return r;
}

// Which channels of each configuration run carry anything but zeros, for
// --drop-silent: a first pass over the input's timeline.
class SilenceScan : public TimelineListener {
public:
    std::vector<std::vector<bool>> runs;
    void segment_begins(const SegmentStart &s) override {
        if (s.new_run) runs.emplace_back(s.config.channels(), false);
        channels_ = s.config.channels();
    }
    void samples(const Samples &s) override {
        if (!s.pcm || s.silence) return;
        auto &nonzero = runs.back();
        for (size_t i = 0; i < size_t(s.count) * channels_; ++i)
            if (s.pcm[i]) nonzero[i % channels_] = true;
    }

private:
    unsigned channels_ = 0;
};

// The input read through the segmenter as the main reading reads it
// (recordings split as it splits them), for `listeners` alone.
void read_segments(ByteSource &bytes, Pool &pool, const ExtractOptions &o, bool keep_samples,
                   std::vector<TimelineListener *> listeners) {
    InputAudio audio;
    if (o.frame_source) audio.source = o.frame_source(bytes);
    else audio = open_input_audio(bytes, pool, o.audio_from, false);
    Segmenter segmenter(SegmenterOptions{o.split_recordings, o.split_gap, keep_samples}, std::move(listeners));
    const PipelineEvents events = audio.events([&](const Frame &f, const DecodedFrame &d) { segmenter.frame(f, d); },
                                               [&](const Skipped &s) { segmenter.skipped(s); });
    DecodeOptions options;
    options.conceal = false;
    run_pipeline(*audio.source, pool, options, events, nullptr);
    audio.finish();
    segmenter.finish();
}

// The first reading for the counts alone (--lock-sync, --rate without
// --drop-silent), on a thread of its own beside the reading that writes:
// with `quick`, a quick look at the frames' source packs, whose counts come
// at once; where it cannot count (or is not asked to), with `decode`, a
// reading that decodes, whose counts reach the board for each segment as
// soon as it has passed the segment's end. The reading that writes holds a
// segment's samples (at most kHeldAhead) until they come. Cancelled and
// waited for when it goes.
class CountingBeside {
public:
    // Samples (of all channels) a segment holds at most before its writer
    // waits for the segment's counts: 32 MB.
    static constexpr uint64_t kHeldAhead = uint64_t(1) << 24;
    CountingBeside(std::unique_ptr<ByteSource> bytes, Pool &pool, const ExtractOptions &o, bool quick, bool decode)
        : bytes_(std::move(bytes)), thread_([this, &pool, &o, quick, decode] {
              std::exception_ptr failure;
              try {
                  std::optional<QuickCounts> q;
                  if (quick) q = quick_counts(*bytes_, usable_cpus());
                  if (q) {
                      const RunCount c{q->counts.size(), q->delivered, q->unlocked};
                      board.publish_quick(c, std::move(q->counts));
                  } else if (decode) {
                      RunCounter counter(&board);
                      read_segments(*bytes_, pool, o, false, {&counter});
                  }
              } catch (...) {
                  failure = std::current_exception();
              }
              board.end(failure);
          }) {}
    ~CountingBeside() {
        board.cancel();
        thread_.join();
    }
    CountingBeside(const CountingBeside &) = delete;
    CountingBeside &operator=(const CountingBeside &) = delete;
    RunCountBoard board;

private:
    std::unique_ptr<ByteSource> bytes_;
    std::thread thread_;
};

// What extract learns by reading the input once more: which channels of
// each configuration run carry anything but zeros (--drop-silent, read
// before it writes), and the counts of every segment (--lock-sync, --rate:
// each run then resampled as it is read), on a board filled by the reading
// before (with --drop-silent) or by one beside. No counts for an input
// that cannot be read twice alike (a pipe).
struct FirstReading {
    std::vector<std::vector<bool>> nonsilent;
    std::unique_ptr<RunCountBoard> counted;   // filled before the reading that writes
    std::unique_ptr<CountingBeside> beside;   // or filled beside it
    RunCountBoard *board() const { return beside ? &beside->board : counted.get(); }
};

// quick: the counts may come from a quick look at the frames (decode/
// quick_count.h), for a raw DIF stream whose runs are not split into
// recordings: the reading that writes checks them, and throws CountsDiffer
// where its frames say otherwise.
FirstReading read_first(const std::string &path, Pool &pool, const ExtractOptions &o, bool quick) {
    FirstReading first;
    const bool wanted = o.lock_sync || o.rate;
    // On one CPU a reading that decodes costs more than holding each run
    // does; a quick look does not.
    const bool counts = wanted && usable_cpus() > 1;
    quick = quick && wanted && !o.frame_source && !o.split_recordings && o.audio_from == AudioFrom::dif;
    if (!o.dropsilent && !counts && !quick) return first;
    if (path == "-") {
        if (o.dropsilent) throw InputError("--drop-silent reads the input twice; standard input cannot be");
        return first;
    }
    std::unique_ptr<ByteSource> bytes = open_input(path);
    if (!bytes->seekable() && !o.dropsilent) return first;
    if (!o.dropsilent) {
        // The counts alone: read beside the reading that writes.
        first.beside = std::make_unique<CountingBeside>(std::move(bytes), pool, o, quick, counts);
        return first;
    }
    SilenceScan scan;
    RunCounter counter;
    read_segments(*bytes, pool, o, true, {&counter, &scan});
    first.nonsilent = std::move(scan.runs);
    if (counts && bytes->seekable()) {
        first.counted = std::make_unique<RunCountBoard>();
        for (const RunCount &c : counter.segments) first.counted->publish(c);
        first.counted->end(nullptr);
    }
    return first;
}

// The extract command's view of the timeline: the damage and the rules
// broken, --strict, and one SegmentWriter per segment.
class ExtractTimeline : public TimelineListener {
public:
    ExtractTimeline(const std::string &path, const OutputTarget &target, const ExtractOptions &o,
                    std::vector<std::vector<bool>> nonsilent, OutputSet &outputs, const TrackAudio *tracks)
        : damage(o.verbose), path_(path), target_(target), o_(o), nonsilent_(std::move(nonsilent)),
          outputs_(outputs), tracks_(tracks) {
        files_.container = file_container(target, o);
        files_.bext = o.bext;
        files_.conceal = o.conceal;
        files_.lock_sync = o.lock_sync;
        files_.rate = o.rate;
        files_.inputs = o.inputs;
        files_.md5 = o.md5;
        files_.conceal_map = !o.conceal_map.empty();
        files_.flac_level = o.flac_level;
        files_.text = {o.description, o.originator, o.originator_reference, {}};
        if (tracks) files_.source = [tracks](const std::vector<unsigned> &channels) { return tracks->text(channels); };
    }
    DamageLog damage;
    NoteRuns nonconformant;
    NoteRuns emphasised;  // frames recorded with emphasis, by its time constant
    std::vector<std::string> changes;
    std::vector<std::unique_ptr<SegmentWriter>> segments;
    size_t written = 0;  // segments that write files
    Comparison *comparison = nullptr;
    FrameMd5Writer *framemd5 = nullptr;  // --framemd5: every position, lost frames included
    RunCountBoard *board = nullptr;  // every segment's counts, as a first reading finds them

    void frame(const Placed &p) override {
        if (p.split.starts) recording_start_.emplace(p.position, p.split.reason);
        if (framemd5) framemd5->frame(p.decoded ? *p.decoded : lost_frame());
        if (!p.decoded) {
            if (comparison) comparison->frame(p.position, lost_frame());
            return;
        }
        const DecodedFrame &d = *p.decoded;
        const uint64_t i = p.position;
        if (comparison) comparison->frame(i, d);
        if (d.kind != FrameKind::audio) {
            if (o_.strict) throw StrictError(fmt::format("frame {}: {}: {}", i, frame_kind_words(d.kind), d.reason));
            damage.add(i, d.kind, d.rc, d.reason);
            return;
        }
        if (!d.silenced.empty()) {
            if (o_.strict) throw StrictError(fmt::format("frame {}: refused: {}", i, d.silenced));
            damage.add(i, FrameKind::refused, DV_ERR_FORMAT, d.silenced);
        }
        if (!d.nonconformant.empty()) {
            if (o_.strict) throw StrictError(fmt::format("frame {}: the audio packs break {}", i, d.nonconformant));
            nonconformant.add(i, d.nonconformant);
        }
        if (o_.strict && d.dropouts())
            throw StrictError(fmt::format("frame {}: error-coded samples (dropouts) or damaged audio blocks", i));
        segments.back()->count_dropouts(i, d);
        // As the decode stage read it (never for a container track's audio).
        const std::optional<Emphasis> &emphasis = d.meta.emphasis;
        if (emphasis && emphasis->on) {
            emphasised.add(i, emphasis_text(*emphasis));
            if (o_.de_emphasis && emphasis->fifty_fifteen) segments.back()->de_emphasise(i);
        }
    }

    void segment_begins(const SegmentStart &s) override {
        FileLayout layout = s.new_run ? plan_layout(s.config, layout_request(o_, tracks_),
                                                    o_.dropsilent && s.run < nonsilent_.size() ? &nonsilent_[s.run]
                                                                                               : nullptr)
                                      : segments.back()->layout();
        const bool writes = layout.skip.empty();
        const std::string config = config_text(s.config.dsf, s.config.rate, s.config.bits, s.config.channels());
        if (writes && target_.to_stdout && written > 0) {
            double seconds = 0;
            uint64_t last = 0;
            for (const auto &w : segments)
                if (!w->skipped()) seconds += double(w->next_sample()) / double(w->config().rate), last = w->last();
            throw StreamEnded(fmt::format("frame {}: the audio changes to {}; standard output holds one "
                                          "configuration: the stream ends after frame {} ({:.3f} s written); "
                                          "write to files for the rest",
                                          s.at, config, last, seconds));
        }
        Stamp stamp;
        stamp.input = path_;
        stamp.tracks = tracks_;
        stamp.first_frame = s.first;
        stamp.first = s.first_meta;
        stamp.part = o_.split_recordings ? unsigned(written + 1) : 0;
        if (o_.origination_now) stamp_now(stamp);
        const size_t part = written + 1;
        const FrameMeta meta = s.first_meta;
        // A quick look's counts are of one segment.
        if (quick_ && s.index > 0) throw CountsDiffer();
        segments.push_back(std::make_unique<SegmentWriter>(
            s.config, std::move(layout), s.first, [&](const std::string &suffix) { return name(suffix, meta, part); },
            std::move(stamp), files_, outputs_));
        index_ = s.index;
        take_count(false);
        if (!writes) return;
        // Every file's first sample: where its recording or configuration begins.
        segments.back()->add_marker(
            {0, 0,
             written == 0 ? "start" : s.new_run ? "configuration change" : "recording start",
             fmt::format("frame {}: {}{}", s.first, config,
                         written > 0 && !s.new_run ? fmt::format("; a new recording ({})", split_reason_name(s.reason))
                                                   : std::string())});
        if (written > 0)
            changes.push_back(s.new_run ? fmt::format("frame {}: audio changes to {}; new file {}", s.first, config,
                                                      segments.back()->first_name())
                                        : fmt::format("frame {}: a new recording starts ({}); new file {}", s.first,
                                                      split_reason_name(s.reason), segments.back()->first_name()));
        ++written;
    }
    void samples(const Samples &s) override {
        if (segments.empty()) return;
        SegmentWriter &w = *segments.back();
        // A recording that starts inside a file (recordings not split).
        if (recording_start_ && s.position >= recording_start_->first) {
            if (w.next_sample() > 0)
                w.add_marker({w.next_sample(), 0, "recording start",
                              fmt::format("frame {}: a new recording ({})", s.position,
                                          split_reason_name(recording_start_->second))});
            recording_start_.reset();
        }
        // The counts as soon as the first reading has them, waited for once
        // the segment holds as many samples as it may.
        take_count(w.held_samples() * w.config().channels() >= CountingBeside::kHeldAhead);
        if (quick_ && (s.position >= quick_->size() || (*quick_)[s.position] != s.count)) throw CountsDiffer();
        w.samples(s);
    }
    void segment_ends() override {
        SegmentWriter &w = *segments.back();
        take_count(true);
        try {
            w.finish();
        } catch (const RunCountMismatch &) {
            if (quick_) throw CountsDiffer();  // the quick look's guess was wrong, not the input
            throw;
        }
    }

    // Why no file was written.
    std::string nothing_written(uint64_t frames) const {
        if (frames == 0) return "no DV frames found";
        for (const auto &s : segments)
            if (s->skipped()) return s->layout().skip;
        bool refused = damage.frames() == frames;
        for (const DamageRun &r : damage.runs())
            for (const DamageReason &x : r.reasons) refused &= x.kind == FrameKind::refused;
        if (refused && !damage.runs().empty())
            return fmt::format("every frame was refused ({})", damage_text(damage.runs().front()));
        return "no audio in any frame";
    }
    // The notes of a finished run: what was skipped, lost, filled, broken,
    // changed, left out, concealed and written. True when anything was
    // damaged.
    bool notes(const std::vector<SkippedSpan> &spans, std::vector<std::string> &out) const {
        bool damaged = !spans.empty() || damage.frames() > 0;
        for (std::string &line : skipped_lines(spans, o_.verbose)) out.push_back(std::move(line));
        for (const DamageRun &r : damage.runs()) out.push_back(damage_text(r) + "; filled with silence");
        for (const std::string &line : damage.frame_lines()) out.push_back(line);
        for (const NoteRun &r : nonconformant.runs())
            out.push_back(fmt::format("{}: decoded although the audio packs break {} (--conform: refuse them)",
                                      frames_text(r.first, r.last), r.text));
        for (const NoteRun &r : emphasised.runs())
            out.push_back(fmt::format("{}: recorded with emphasis {}; {}", frames_text(r.first, r.last), r.text,
                                      !o_.de_emphasis ? "left as it is (--de-emphasis undoes it)"
                                      : r.text.find("50/15") != std::string::npos
                                          ? "de-emphasised (--de-emphasis)"
                                          : "left as it is (no de-emphasis for this time constant)"));
        out.insert(out.end(), changes.begin(), changes.end());
        for (const auto &s : segments) {
            const Config &c = s->config();
            const std::string where = fmt::format("{} ({})", frames_text(s->first(), s->last()),
                                                  config_text(c.dsf, c.rate, c.bits, c.channels()));
            if (s->skipped()) {
                out.push_back(fmt::format("{}: not written: {}", where, s->layout().skip));
                continue;
            }
            if (s->layout().allsilent)
                out.push_back(fmt::format("{}: every channel is silent; all are kept", where));
            else if (!s->layout().dropped.empty())
                out.push_back(fmt::format("{}: left out silent channel{} {} (--drop-silent)", where,
                                          s->layout().dropped.size() == 1 ? "" : "s",
                                          channels_list(s->layout().dropped)));
            s->dropout_notes(o_.raw, out);
            damaged |= s->dropouts();
            s->written_notes(out);
        }
        return damaged;
    }

private:
    // The segment's counts from the board, once it has them (waiting for
    // them with `wait`), for a writer that awaits them.
    void take_count(bool wait) {
        SegmentWriter &w = *segments.back();
        if (!board || !w.awaits_count()) return;
        const std::optional<RunCount> c = board->get(index_, wait);
        if (!c) return;
        w.expect(*c);
        quick_ = board->quick();
    }
    static const DecodedFrame &lost_frame() {
        static const DecodedFrame d = [] {
            DecodedFrame f;
            f.kind = FrameKind::lost;
            return f;
        }();
        return d;
    }
    std::string name(const std::string &suffix, const FrameMeta &meta, size_t part) const {
        if (target_.name_template.empty())
            return target_.name((part > 1 ? fmt::format(".{}", part) : std::string()) + suffix);
        NameFields fields;
        fields.recdate = meta.date;
        fields.rectime = meta.time;
        fields.tc = meta.timecode;
        fields.part = unsigned(part);
        fields.name = input_stem(path_);
        const std::string name = expand_name_template(target_.name_template, fields) + suffix + target_.ext;
        static std::mutex lock;
        std::lock_guard l(lock);
        return o_.names ? o_.names->allocate(name) : name;
    }
    const std::string &path_;
    const OutputTarget &target_;
    const ExtractOptions &o_;
    std::vector<std::vector<bool>> nonsilent_;
    OutputSet &outputs_;
    SegmentFiles files_;
    const TrackAudio *tracks_;  // the container's tracks, when their audio is taken
    std::optional<std::pair<uint64_t, SplitReason>> recording_start_;  // not yet marked
    size_t index_ = 0;  // of the segment begun last
    // A quick look's count of every position, once the board told it.
    const std::vector<uint16_t> *quick_ = nullptr;
};

std::string report_stem(const std::string &path, const OutputTarget &target) {
    if (!target.to_stdout && !target.stem.empty()) return target.stem;
    const std::string folder = folder_of(target.name_template);
    return folder.empty() || target.to_stdout ? input_stem(path) : join_path(folder, input_stem(path));
}

// One reading of the input that writes its outputs; with `quick`, counts
// from a quick look where they can be had (CountsDiffer where the frames
// say otherwise: nothing is kept).
InputResult extract_once(const std::string &path, const OutputTarget &target, const ExtractOptions &o, Pool &pool,
                         Console &console, bool quick) {
    InputResult result;
    OutputSet outputs(o.force);
    std::string report_note, framemd5_note;
    std::optional<std::pair<std::string, bool>> compared;  // the comparison's text, and whether they agree
    std::string fallback_note, past_end_note;
    std::unique_ptr<ExtractTimeline> timeline;
    std::unique_ptr<Segmenter> segmenter;
    // The segment writers go first: their resamplers' threads may still be
    // writing to the outputs.
    const auto discard = [&] {
        segmenter.reset();
        timeline.reset();
        outputs.discard();
    };
    auto fail = [&](int code, const std::string &message) {
        discard();
        result.exit = code;
        result.notes.clear();
        result.errors.push_back(message);
        return result;
    };
    try {
        FirstReading first = read_first(path, pool, o, quick);
        std::unique_ptr<ByteSource> bytes = open_input(path);
        // The frames' own audio, or the container's PCM tracks' in its place
        // (asked for, or where the frames carry none).
        InputAudio audio;
        if (o.frame_source) audio.source = o.frame_source(*bytes);
        else audio = open_input_audio(*bytes, pool, o.audio_from, o.report);
        fallback_note = audio.note();
        std::unique_ptr<Comparison> comparison;
        if (o.audio_from == AudioFrom::compare) comparison = std::make_unique<Comparison>(*bytes, audio.tracks);
        FrameSource *source = audio.source.get();
        std::unique_ptr<ReportWriter> report;
        if (o.report) {
            report = std::make_unique<ReportWriter>(path, report_stem(path, target), source->description(),
                                                    bytes->size(), outputs, o.inputs, o.report_xml);
            report->take_tracks(audio.track_audio.get());
            report->merged(o.merge_report);
            report->set_conceal_method(o.conceal);
        }
        timeline = std::make_unique<ExtractTimeline>(path, target, o, std::move(first.nonsilent), outputs,
                                                     audio.track_audio.get());
        timeline->board = first.board();
        timeline->comparison = comparison.get();
        std::unique_ptr<FileStream> md5_file;
        std::unique_ptr<FrameMd5Writer> framemd5;
        if (!o.framemd5.empty()) {
            md5_file = std::make_unique<FileStream>(outputs.open_text(o.framemd5, o.inputs), o.framemd5);
            framemd5 = std::make_unique<FrameMd5Writer>(md5_file->stream(), "dvaudio " DVAUDIO_VERSION,
                                                        audio.track_audio.get());
            timeline->framemd5 = framemd5.get();
        }
        std::vector<TimelineListener *> listeners{timeline.get()};
        if (report) listeners.push_back(report.get());
        segmenter = std::make_unique<Segmenter>(SegmenterOptions{o.split_recordings, o.split_gap, true}, listeners);
        const PipelineEvents events = audio.events(
            [&](const Frame &f, const DecodedFrame &d) { segmenter->frame(f, d); },
            [&](const Skipped &s) {
                if (o.strict)
                    throw StrictError(fmt::format("skipped {} bytes at offset {}: {}", s.bytes, s.offset, s.why));
                segmenter->skipped(s);
            });
        run_reading(console, *bytes, *source, pool, DecodeOptions{!o.raw, o.report, o.conform}, events);
        audio.finish();
        segmenter->finish();
        // The first reading's failure fails the run (a file that shrank).
        if (timeline->board) timeline->board->wait_end();
        if (framemd5) {
            framemd5->finish();
            md5_file->close();
            framemd5_note = "wrote " + o.framemd5;
        }
        const uint64_t frames = segmenter->positions();
        if (audio.track_audio && audio.track_audio->past_end())
            past_end_note = fmt::format("{} runs on {:.3f} s past the last frame; written after it",
                                        audio.track_audio->text(),
                                        double(audio.track_audio->past_end()) / audio.track_audio->mix().rate());
        if (timeline->written == 0)
            return fail(EXIT_INPUT, timeline->nothing_written(frames) +
                                        (comparison ? "; " + comparison->text() : std::string()));
        if (!o.conceal_map.empty()) {
            ConcealMapWriter map(outputs, o.conceal_map, o.inputs);
            for (const auto &s : timeline->segments) s->write_conceal_rows(map);
            map.finish();
        }
        if (report) report->finish();
        if (comparison) compared.emplace(comparison->text(), comparison->agree());
        outputs.commit();
        if (report)
            report_note = fmt::format("report: {}; {}", report->report().verdict, report->files_text());
    } catch (const CountsDiffer &) {
        discard();
        throw;
    } catch (const std::exception &e) {
        const int code = exit_code_of(e);
        if (dynamic_cast<const StreamEnded *>(&e)) return fail(code, e.what());
        return fail(code, e.what() + std::string(code == EXIT_STRICT ? " (--strict: no output written)"
                                                                     : "; no output written"));
    }

    if (!fallback_note.empty()) result.notes.push_back(fallback_note);
    if (!past_end_note.empty()) result.notes.push_back(past_end_note);
    bool damaged = timeline->notes(segmenter->spans(), result.notes);
    if (!report_note.empty()) result.notes.push_back(report_note);
    if (!framemd5_note.empty()) result.notes.push_back(framemd5_note);
    if (compared) {
        result.notes.push_back(compared->first);
        damaged |= !compared->second;
    }
    result.exit = damaged ? EXIT_CONCEALED : EXIT_OK;
    return result;
}

}  // namespace

InputResult run_extract(const std::string &path, const OutputTarget &target, const ExtractOptions &o, Pool &pool,
                        Console &console) {
    // Where the frames contradict a quick look's counts, the input is read
    // again with the counts of a reading that decodes. Not for standard
    // output (what went out stays out), nor for files named by a template
    // (the names are handed out once).
    if (target.to_stdout || !target.name_template.empty()) return extract_once(path, target, o, pool, console, false);
    try {
        return extract_once(path, target, o, pool, console, true);
    } catch (const CountsDiffer &) {
    }
    return extract_once(path, target, o, pool, console, false);
}

}  // namespace dvaudio
