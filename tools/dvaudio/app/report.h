// `dvaudio report` and `extract --report`: the audio quality report of one
// input (JSON, a CSV row per frame, an HTML page), fed frame by frame from
// the same pass that writes the audio.
#ifndef DVAUDIO_APP_REPORT_H
#define DVAUDIO_APP_REPORT_H

#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/extract.h"
#include "decode/decode.h"
#include "report/report.h"
#include "sink/outputs.h"
#include "timeline/cadence.h"
#include "timeline/recordings.h"

namespace dvaudio {

class ReportWriter {
public:
    // stem: the report's files are STEM.report.json, .csv and .html,
    // created in `outputs` (so they appear only when the input succeeds).
    ReportWriter(const std::string &input, const std::string &stem, const InputDescription &description,
                 std::optional<uint64_t> size, std::optional<double> split_gap, OutputSet &outputs,
                 const std::vector<std::string> &inputs);
    ~ReportWriter();
    void frame(uint64_t index, const Frame &frame, const DecodedFrame &decoded);
    // Completes the report and writes the JSON and the page.
    void finish();
    const Report &report() const { return report_; }
    const std::vector<std::string> &files() const { return files_; }

private:
    void emit(uint32_t samples, bool silence);
    std::string input_;
    ReportInput meta_;
    std::vector<std::string> files_, temps_;
    std::ofstream csv_;
    std::unique_ptr<ReportBuilder> builder_;
    RecordingSplitter splitter_;
    std::unique_ptr<Cadence> cadence_;
    std::optional<Config> config_;
    int runs_ = 0;
    double pts_ = 0;
    std::deque<ReportFrame> waiting_;  // frames whose sample count the cadence still holds
    Report report_;
};

// The settings of `report` (its options on the command line).
struct ReportOptions {
    std::string dir;                  // -o: the reports' folder ("": beside each input)
    std::optional<double> split_gap;  // recording date/time jumps to mark
    bool force = false;               // overwrite existing reports
};

// The report of one input: TARGET.report.* (`inputs`: every input of the
// run, never written). report_batch (app/batch.h) runs it over the inputs.
InputResult run_report(const std::string &path, const OutputTarget &target, const ReportOptions &options,
                       const std::vector<std::string> &inputs, Pool &pool, Console &console);

}  // namespace dvaudio

#endif
