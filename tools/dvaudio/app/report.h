// `dvaudio report` and `extract --report`: the audio quality report of one
// input (JSON, a CSV row per frame, an HTML page), fed frame by frame from
// the same pass that writes the audio.
#ifndef DVAUDIO_APP_REPORT_H
#define DVAUDIO_APP_REPORT_H

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/extract.h"
#include "decode/decode.h"
#include "decode/track_audio.h"
#include "report/report.h"
#include "report/xml.h"
#include "sink/durable.h"
#include "sink/outputs.h"
#include "timeline/segmenter.h"

namespace dvaudio {

// The report of a merged result (dvaudio merge): each pass's error-coded
// samples of each frame the merged source hands on, in its order, and what
// the merge did, asked for once every frame is read.
struct MergeReport {
    size_t passes = 0;
    std::function<std::vector<int64_t>()> next_frame;  // -1: the pass lacks the frame
    std::function<MergeSummary()> summary;
};

// Fed by the input's timeline (one segmenter for the audio and the report):
// a CSV row per position as its sample count is known.
class ReportWriter : public TimelineListener {
public:
    // stem: the report's files are STEM.report.json, .csv and .html (and
    // with `xml` the dvrescue XML, STEM.dvrescue.xml), created in `outputs`
    // (so they appear only when the input succeeds).
    ReportWriter(const std::string &input, const std::string &stem, const InputDescription &description,
                 std::optional<uint64_t> size, OutputSet &outputs, const std::vector<std::string> &inputs,
                 bool xml = false);
    ~ReportWriter() override;
    void skipped(const SkippedSpan &span) override;
    void frame(const Placed &placed) override;
    void segment_begins(const SegmentStart &segment) override;
    void samples(const Samples &samples) override;
    // The container's tracks whose audio the frames carry (null: their own):
    // they name the configuration's layout and channels.
    void take_tracks(const TrackAudio *tracks) { tracks_ = tracks; }
    // After the timeline's end: completes the report and writes the JSON
    // and the page.
    void finish();
    // The input is a merged result: its frames come with each pass's errors.
    void merged(const MergeReport *merge) { merge_ = merge; }
    // How the concealed runs the report lists are filled (extract's
    // --conceal; interpolation unless set). The runs are found in the
    // timeline's samples (SegmenterOptions::keep_samples).
    void set_conceal_method(ConcealMethod method) { conceal_method_ = method; }
    const Report &report() const { return report_; }
    const std::vector<std::string> &files() const { return files_; }
    // "wrote X.report.json, X.report.csv, ...".
    std::string files_text() const;

private:
    ReportBuilder &builder(uint8_t dsf, bool dsf_known, uint32_t difchannels);
    std::string input_;
    ReportInput meta_;
    std::vector<std::string> files_, temps_;
    std::unique_ptr<FileStream> csv_;
    std::unique_ptr<FileStream> xml_file_;
    std::unique_ptr<DvrescueXml> xml_;
    std::deque<XmlFrameFacts> facts_;  // of the frames waiting, with --xml
    std::unique_ptr<ReportBuilder> builder_;
    std::vector<SkippedSpan> skipped_;
    std::optional<SkippedSpan> lost_span_;  // the span the next lost frames stood for
    uint64_t lost_seen_ = 0;
    double pts_ = 0;
    uint8_t dsf_ = 0;
    std::deque<ReportFrame> waiting_;  // frames whose sample count the cadence still holds
    const MergeReport *merge_ = nullptr;
    Report report_;
    const TrackAudio *tracks_ = nullptr;
    // The configuration run's runs of error-coded samples, found as extract
    // conceals them and taken as they end (so that memory stays flat
    // however damaged the file).
    void take_concealed(bool all);
    ConcealMethod conceal_method_ = ConcealMethod::interpolate;
    std::unique_ptr<Concealer> concealer_;
    std::vector<ConcealedRun> ended_;
    Config run_config_;
    unsigned run_index_ = 0;
};

// The settings of `report` (its options on the command line).
struct ReportOptions {
    std::string dir;                  // -o: the reports' folder ("": beside each input)
    std::optional<double> split_gap;  // recording date/time jumps to mark
    bool force = false;               // overwrite existing reports
    bool xml = false;                 // --xml: also the dvrescue XML
    bool json_lines = false;          // --json-lines: each report's JSON on standard output too
};

// Where the reports of the inputs go: STEM.report.* beside each input, or
// in the folder `dir` ("" for none). Throws InputError when two inputs
// would write the same report files, naming the report file.
std::vector<OutputTarget> plan_reports(const std::vector<std::string> &inputs, const std::string &dir);

// The report of one input: TARGET.report.* (`inputs`: every input of the
// run, never written). report_batch (app/batch.h) runs it over the inputs.
// `json`, when given, receives the report's JSON (as in STEM.report.json).
InputResult run_report(const std::string &path, const OutputTarget &target, const ReportOptions &options,
                       const std::vector<std::string> &inputs, Pool &pool, Console &console,
                       nlohmann::ordered_json *json = nullptr);

}  // namespace dvaudio

#endif
