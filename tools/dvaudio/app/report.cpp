#include "app/report.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/console.h"
#include "app/pipeline.h"
#include "core/errors.h"
#include "core/files.h"
#include "sink/naming.h"
#include "source/open.h"

namespace dvaudio {

namespace {

ReportFrame::Kind report_kind(const Frame &f, const DecodedFrame &d) {
    if (f.kind == Frame::Kind::gap) return ReportFrame::Kind::gap;
    if (f.kind == Frame::Kind::damaged) return ReportFrame::Kind::damaged;
    switch (d.kind) {
    case FrameKind::audio: return ReportFrame::Kind::audio;
    case FrameKind::noaudio: return ReportFrame::Kind::no_audio;
    case FrameKind::refused: return ReportFrame::Kind::refused;
    }
    return ReportFrame::Kind::refused;
}

}  // namespace

ReportWriter::ReportWriter(const std::string &input, const std::string &stem, const InputDescription &description,
                           std::optional<uint64_t> size, std::optional<double> split_gap, OutputSet &outputs,
                           const std::vector<std::string> &inputs)
    : input_(input), splitter_(split_gap) {
    meta_.file = input;
    meta_.size = size.value_or(0);
    meta_.container = description.format;
    for (const char *ext : {".report.json", ".report.csv", ".report.html"}) {
        files_.push_back(stem + ext);
        temps_.push_back(outputs.open_text(files_.back(), inputs));
    }
    csv_.open(temps_[1], std::ios::binary | std::ios::trunc);
    if (!csv_) throw OutputError(files_[1] + ": cannot write");
}

ReportWriter::~ReportWriter() = default;

void ReportWriter::emit(uint32_t samples, bool silence) {
    ReportFrame f = std::move(waiting_.front());
    waiting_.pop_front();
    f.samples = samples;
    f.silence_filled = silence;
    builder_->add_frame(f);
}

void ReportWriter::frame(uint64_t index, const Frame &frame, const DecodedFrame &d) {
    if (!builder_) {
        meta_.system = d.dsf_known ? system_name(d.dsf) : "";
        meta_.layout = d.difchannels ? layout_name(d.difchannels) : "";
        builder_ = std::make_unique<ReportBuilder>(meta_, &csv_);
    }
    const bool audio = d.kind == FrameKind::audio;
    const bool changed = audio && (!config_ || !(*config_ == d.config));
    const Split split = splitter_.feed(index, d.meta, d.dsf, changed && config_.has_value());
    if (changed) {
        // A new configuration run: the frames the old cadence still holds
        // take their counts, then the new run begins.
        if (cadence_) cadence_->finish();
        ReportConfig c;
        c.dsf = d.config.dsf;
        c.rate = d.config.rate;
        c.bits = d.config.bits;
        c.channels = d.config.channels();
        for (unsigned k = 0; k < c.channels; ++k) c.channel_names.push_back(channel_name(d.config, k));
        c.layout = layout_name(d.difchannels);
        builder_->add_config(c);
        config_ = d.config;
        ++runs_;
        cadence_ = std::make_unique<Cadence>(d.config.dsf, d.config.rate, 0,
                                             [this](const int16_t *, uint32_t count, bool silence) {
                                                 emit(count, silence);
                                             });
    }
    ReportFrame f;
    f.frame = index;
    f.byte_position = frame.offset;
    f.pts = frame.time >= 0 ? frame.time : pts_;
    pts_ = f.pts + 1.0 / frame_rate(d.dsf_known ? d.dsf : 0);
    if (d.meta.timecode) f.timecode = format_timecode(*d.meta.timecode);
    if (d.meta.date) f.rec_date = format_date(*d.meta.date);
    if (d.meta.time) f.rec_time = format_time(*d.meta.time);
    f.rec_start = d.meta.rec_start;
    f.rec_end = d.meta.rec_end;
    f.timecode_jump = split.has(SplitReason::timecode_jump);
    f.date_jump = split.has(SplitReason::date_jump);
    f.kind = report_kind(frame, d);
    f.reason = d.reason;
    f.config = config_ ? runs_ - 1 : -1;
    f.locked = d.locked;
    if (audio) f.channels = d.measures;
    waiting_.push_back(std::move(f));
    if (!cadence_) {
        emit(0, false);  // before any audio: no count to give
    } else if (audio) {
        cadence_->audio(nullptr, d.count);
    } else {
        cadence_->missing();
    }
}

void ReportWriter::finish() {
    if (cadence_) cadence_->finish();
    while (!waiting_.empty()) emit(0, false);
    if (!builder_) builder_ = std::make_unique<ReportBuilder>(meta_, &csv_);
    report_ = builder_->finish();
    csv_.close();
    if (!csv_) throw OutputError(files_[1] + ": cannot write");
    std::ofstream json(temps_[0], std::ios::binary | std::ios::trunc), html(temps_[2], std::ios::binary | std::ios::trunc);
    write_json(report_, json);
    write_html(report_, html);
    json.close();
    html.close();
    if (!json || !html) throw OutputError(files_[0] + ": cannot write");
    for (size_t k = 0; k < temps_.size(); ++k) make_durable(temps_[k], files_[k]);
}

InputResult run_report(const std::string &path, const OutputTarget &target, const ReportOptions &o,
                       const std::vector<std::string> &inputs, Pool &pool, Console &console) {
    int code = EXIT_OK;
    std::string note;
    try {
        OutputSet outputs(o.force);
        std::unique_ptr<ByteSource> bytes = open_input(path);
        std::unique_ptr<FrameSource> source = open_frame_source(*bytes);
        ReportWriter writer(path, target.stem, source->description(), bytes->size(), o.split_gap, outputs,
                            inputs);
        PipelineEvents events;
        events.frame = [&](uint64_t index, const Frame &f, const DecodedFrame &d) { writer.frame(index, f, d); };
        DecodeOptions options;
        options.measure = true;
        run_reading(console, *bytes, *source, pool, options, events);
        writer.finish();
        if (writer.report().totals.frames == 0) throw InputError("no DV frames found");
        outputs.commit();
        code = writer.report().status == "clean" ? EXIT_OK : EXIT_CONCEALED;
        note = fmt::format("{}; wrote {}, {}, {}", writer.report().verdict, writer.files()[0],
                           writer.files()[1], writer.files()[2]);
    } catch (const std::exception &e) {
        code = exit_code_of(e);
        note = e.what();
    }
    if (code >= EXIT_INPUT) return InputResult{code, {}, {note}};
    return InputResult{code, {note}, {}};
}

}  // namespace dvaudio
