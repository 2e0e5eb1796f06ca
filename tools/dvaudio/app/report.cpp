/*
 * Follows an input's timeline and writes what it finds as JSON, CSV and HTML, with XML on request.
 * A frame arrives first and its row waits in a queue until its samples are known; then the row
 * goes to the builder, which is given the CSV stream, and the samples go to a concealer that finds
 * the concealed runs. When the timeline has ended, the finished report is written to the remaining
 * files. The run commits the files only after all are closed and at least one frame was found.
 * Planning beforehand refuses inputs whose reports would share a name.
 */
#include "app/report.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/console.h"
#include "app/pipeline.h"
#include "core/cpus.h"
#include "core/errors.h"
#include "core/files.h"
#include "decode/emphasis.h"
#include "sink/naming.h"
#include "source/open.h"

namespace dvaudio {

// `files_` and `temps_` run in step and are used by index later: 0 JSON, 1 CSV, 2 HTML, 3 XML. A
// change of the order here must be made there too.
ReportWriter::ReportWriter(const std::string &input, const std::string &stem, const InputDescription &description,
                           std::optional<uint64_t> size, OutputSet &outputs, const std::vector<std::string> &inputs,
                           bool xml)
    : input_(input) {
    meta_.file = input;
    // An unknown size is kept as 0.
    meta_.size = size.value_or(0);
    meta_.container = description.format;
    for (const char *ext : {".report.json", ".report.csv", ".report.html"}) {
        files_.push_back(stem + ext);
        temps_.push_back(outputs.open_text(files_.back(), inputs));
    }
    csv_ = std::make_unique<FileStream>(temps_[1], files_[1]);
    if (xml) {
        files_.push_back(stem + ".dvrescue.xml");
        temps_.push_back(outputs.open_text(files_.back(), inputs));
        xml_file_ = std::make_unique<FileStream>(temps_[3], files_[3]);
        xml_ = std::make_unique<DvrescueXml>(xml_file_->stream(), XmlMedia{input, description.format, meta_.size},
                                             DVAUDIO_VERSION);
    }
}

std::string ReportWriter::files_text() const {
    std::string out;
    for (const std::string &f : files_) out += (out.empty() ? "wrote " : ", ") + f;
    return out;
}

ReportWriter::~ReportWriter() = default;

// The first call makes the builder and settles the system and layout of the whole report; the
// arguments of later calls have no effect.
ReportBuilder &ReportWriter::builder(uint8_t dsf, bool dsf_known, uint32_t difchannels) {
    if (!builder_) {
        meta_.system = dsf_known ? system_name(dsf) : "";
        meta_.layout = difchannels ? layout_name(difchannels) : "";
        builder_ = std::make_unique<ReportBuilder>(meta_, &csv_->stream());
    }
    return *builder_;
}

// Spans are kept for the end of the report. One that stands for lost frames is also remembered, so
// that the lost frames that follow can be given a place inside it.
void ReportWriter::skipped(const SkippedSpan &s) {
    skipped_.push_back(s);
    if (s.frames_lost) {
        lost_span_ = s;
        lost_seen_ = 0;
    }
}

// Hands the runs that have ended to the builder under the current run's index. With `all`, runs
// still open are closed first and the concealer is dropped. Without a concealer, as for a
// container track, it does nothing.
void ReportWriter::take_concealed(bool all) {
    if (!concealer_) return;
    if (all) concealer_->finish();
    concealer_->take_closed_runs(ended_);
    for (const ConcealedRun &r : ended_) builder_->add_concealed(run_index_, r);
    ended_.clear();
    if (all) concealer_.reset();
}

// Only a new run of the audio configuration matters here; other segment starts change nothing.
void ReportWriter::segment_begins(const SegmentStart &s) {
    if (!s.new_run) return;
    ReportConfig c;
    c.dsf = s.config.dsf;
    c.rate = s.config.rate;
    c.bits = s.config.bits;
    c.channels = s.config.channels();
    for (unsigned k = 0; k < c.channels; ++k)
        c.channel_names.push_back(tracks_ && s.config.container ? tracks_->channel_name(k) : channel_name(s.config, k));
    c.layout = tracks_ && s.config.container ? tracks_->text() : layout_name(s.difchannels);
    builder(s.config.dsf, true, s.difchannels).add_config(c);
    if (xml_) xml_->add_config(c);
    // The old run is closed before its configuration and index are replaced: its runs are filed
    // under `run_index_`, and the locator reads `run_config_`.
    take_concealed(true);
    run_config_ = s.config;
    run_index_ = unsigned(s.run);
    // A container track's samples are all audio: none is an error code.
    if (s.config.container) return;
    // The concealed samples themselves are thrown away by the empty sink; only the list of runs is
    // wanted.
    concealer_ = std::make_unique<Concealer>(c.channels, error_code(s.config.bits), uint32_t(s.config.rate),
                                             conceal_method_, [](const int16_t *, size_t) {});
    concealer_->set_locator([this](unsigned k, uint64_t at) -> std::optional<uint32_t> {
        return dif_sequence_of(run_config_, k, uint32_t(at));
    });
}

// Fills in what is known when the frame is placed. The sample count, the silence and the run come
// with the call of samples() for the same frame, so the row waits in a queue until then.
void ReportWriter::frame(const Placed &p) {
    ReportFrame f;
    f.frame = p.position;
    f.kind = p.kind;
    f.timecode_jump = p.split.has(SplitReason::timecode_jump) || p.timecode_break;
    f.date_jump = p.split.has(SplitReason::date_jump);
    if (p.split.starts) f.recording = p.split.reason;
    if (p.decoded) {
        const DecodedFrame &d = *p.decoded;
        // Called for its effect alone: the builder has to exist even when no audio run ever
        // begins.
        builder(d.dsf, d.dsf_known, d.difchannels);
        // The last known system stays in force for lost frames and for frames that do not tell
        // theirs.
        if (d.dsf_known) dsf_ = d.dsf;
        f.byte_position = p.frame->offset;
        // A negative time means the source gives none; the time reckoned from the frame before is
        // used.
        f.pts = p.frame->time >= 0 ? p.frame->time : pts_;
        if (d.meta.timecode) f.timecode = format_timecode(*d.meta.timecode);
        if (d.meta.date) f.rec_date = format_date(*d.meta.date);
        if (d.meta.time) f.rec_time = format_time(*d.meta.time);
        f.rec_start = d.meta.rec_start;
        f.rec_end = d.meta.rec_end;
        f.reason = d.reason;
        f.locked = d.locked;
        f.emphasis = d.meta.emphasis;
        if (d.kind == FrameKind::audio) {
            f.channels = d.measures;
            f.damaged_blocks = d.damaged_blocks;
        }
    } else {
        // A lost frame: where its bytes would have been.
        f.pts = pts_;
        f.reason = "not in the input: bytes that are not DV stand in its place";
        if (lost_span_) {
            // Spreads the lost frames evenly over the span: 360000 bytes at offset 1000000 with 3
            // frames lost give 1000000, 1120000 and 1240000.
            f.byte_position = lost_span_->offset + lost_span_->bytes * lost_seen_ / lost_span_->frames_lost;
            f.reason = fmt::format("not in the input: {} bytes at offset {} that are not DV ({}) stand in its place",
                                   lost_span_->bytes, lost_span_->offset, lost_span_->why);
            ++lost_seen_;
        }
    }
    // The time expected of the next frame: at 25 frames a second, one at 2.00 s puts it at 2.04 s.
    pts_ = f.pts + 1.0 / frame_rate(dsf_);
    // Each call takes one entry from the merge's queue, so it is made only for a frame that was
    // read. A lost frame gets -1 for every pass; popping for it would shift the counts of all
    // later frames.
    if (merge_) f.pass_errors = p.frame ? merge_->next_frame() : std::vector<int64_t>(merge_->passes, -1);
    waiting_.push_back(std::move(f));
    // Lost frames add empty facts, which keeps this queue in step with `waiting_`.
    if (xml_) facts_.push_back(p.decoded ? xml_frame_facts(*p.frame, *p.decoded) : XmlFrameFacts{});
}

// Belongs to the oldest waiting frame, so the calls must come in the order of frame(), one for
// each.
void ReportWriter::samples(const Samples &s) {
    ReportFrame f = std::move(waiting_.front());
    waiting_.pop_front();
    f.samples = s.count;
    f.silence_filled = s.silence;
    f.config = s.run;
    builder_->add_frame(f);
    if (concealer_ && s.pcm) {
        concealer_->frame(s.position);
        concealer_->push(s.pcm, s.count);
        // A run that reaches the end of this frame may go on in the next; only closed ones are
        // taken.
        take_concealed(false);
    }
    if (xml_) {
        xml_->add_frame(f, facts_.front());
        facts_.pop_front();
    }
}

// Call it once, after the timeline's end. An input without frames still gets a builder here, with
// no system or layout.
void ReportWriter::finish() {
    if (!builder_) builder_ = std::make_unique<ReportBuilder>(meta_, &csv_->stream());
    // The last runs and the skipped spans must reach the builder before it finishes the report.
    take_concealed(true);
    for (const SkippedSpan &s : skipped_) builder_->add_skipped(s);
    report_ = builder_->finish();
    if (merge_) report_.merge = merge_->summary();
    // Each file made durable, or the system's words for why not; the page
    // written beside the others where a second CPU may run it (the first
    // failure told is theirs, as when the page came last).
    std::exception_ptr page_failed;
    // An exception that left a thread's function would end the process, so it is stored and thrown
    // again after the join.
    auto page = [&] {
        try {
            FileStream html(temps_[2], files_[2]);
            write_html(report_, html.stream());
            html.close();
        } catch (...) {
            page_failed = std::current_exception();
        }
    };
    std::thread beside;
    if (usable_cpus() > 1) beside = std::thread(page);
    try {
        csv_->close();
        if (xml_) {
            xml_->finish();
            xml_file_->close();
        }
        FileStream json(temps_[0], files_[0]);
        write_json(report_, json.stream());
        json.close();
    } catch (...) {
        // Destroying a thread that was not joined ends the process, and the page still uses
        // variables of this call.
        if (beside.joinable()) beside.join();
        throw;
    }
    if (beside.joinable()) beside.join();
    else page();
    if (page_failed) std::rethrow_exception(page_failed);
}

std::vector<OutputTarget> plan_reports(const std::vector<std::string> &inputs, const std::string &dir) {
    // "out" becomes "out/", while "out/" and an empty folder stay as they are.
    const std::string folder = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // Each input planned alone: the clash to name is of the reports, not
    // of the audio files the planner names.
    std::vector<OutputTarget> plan;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < inputs.size(); ++i) {
        plan.push_back(plan_outputs({inputs[i]}, folder, false).front());
        // The normalised stem is the key, so "out/a" and "out/./a" clash. On a clash `it` leads to
        // the earlier input, which the message names first.
        const auto [it, fresh] = seen.emplace(std::filesystem::path(plan[i].stem).lexically_normal().string(), i);
        if (!fresh)
            throw InputError(fmt::format("{} and {} would both write {}.report.json; nothing written (give them "
                                         "separate output folders)",
                                         inputs[it->second], inputs[i], plan[i].stem));
    }
    return plan;
}

// Failures of any step end up as an exit code and a message in the result; no exception derived
// from std::exception leaves.
InputResult run_report(const std::string &path, const OutputTarget &target, const ReportOptions &o,
                       const std::vector<std::string> &inputs, Pool &pool, Console &console,
                       nlohmann::ordered_json *json) {
    int code = EXIT_OK;
    std::string note;
    try {
        OutputSet outputs(o.force);
        std::unique_ptr<ByteSource> bytes = open_input(path);
        // The audio extract takes: the frames' own, or the container's
        // tracks where the frames carry none.
        InputAudio audio = open_input_audio(*bytes, pool, AudioFrom::dif, true);
        ReportWriter writer(path, target.stem, audio.source->description(), bytes->size(), outputs, inputs, o.xml);
        // Set before any frame is read, since the start of a run asks the tracks for names; null
        // when the frames' own audio is used.
        writer.take_tracks(audio.track_audio.get());
        SegmenterOptions timeline;
        timeline.split_gap = o.split_gap;
        timeline.keep_samples = true;  // the concealed runs are found in them
        Segmenter segmenter(timeline, {&writer});
        const PipelineEvents events =
            audio.events([&](const Frame &f, const DecodedFrame &d) { segmenter.frame(f, d); },
                         [&](const Skipped &s) { segmenter.skipped(s); });
        DecodeOptions options;
        // The report's rows show the channel measures of each audio frame.
        options.measure = true;
        run_reading(console, *bytes, *audio.source, pool, options, events);
        // The order matters: the audio hands its last frame to the segmenter, the segmenter ends
        // the timeline in the writer, and the writer can then complete the files.
        audio.finish();
        segmenter.finish();
        writer.finish();
        // Thrown before the commit, so an input without frames does not get its reports committed.
        if (writer.report().totals.frames == 0) throw InputError("no DV frames found");
        outputs.commit();
        if (json) *json = report_json(writer.report());
        code = writer.report().status == "clean" ? EXIT_OK : EXIT_CONCEALED;
        note = fmt::format("{}{}; {}", audio.fallback ? audio.note() + "; " : "", writer.report().verdict,
                           writer.files_text());
    } catch (const std::exception &e) {
        code = exit_code_of(e);
        note = e.what();
    }
    if (code >= EXIT_INPUT) return InputResult{code, {}, {note}};
    return InputResult{code, {note}, {}};
}

}  // namespace dvaudio
