// The report's CSV: one row per frame, written as the frame arrives. Fields
// holding a comma, a quote or a line break are quoted, quotes doubled.
#include <fmt/format.h>

#include "core/text.h"
#include "decode/emphasis.h"
#include "report.h"

namespace dvaudio {

namespace {

std::string field(const std::string &s) { return csv_field(s); }

}  // namespace

void write_csv_header(std::ostream &out) {
    out << "frame,byte_position,pts,pts_hms,timecode,rec_date,rec_time,rec_start,rec_end,"
           "timecode_jump,date_jump,kind,config,samples,silence_filled,locked,audio_errors,"
           "audio_errors_even,audio_errors_odd,concealed,damaged_blocks,constant_blocks,peak,emphasis,reason\n";
}

void write_csv_row(std::ostream &out, const ReportFrame &f) {
    const ChannelTotals sum = frame_sum(f.channels);
    // Only audio tells whether it is locked: empty on frames without it.
    const char *lock = f.kind != ReportFrame::Kind::audio ? "" : f.locked ? "1" : "0";
    // The AAUX source pack's emphasis: empty where none was read.
    const std::string emphasis = f.emphasis ? emphasis_text(*f.emphasis) : "";
    out << fmt::format("{},{},{:.6f},{},{},{},{},{:d},{:d},{:d},{:d},{},{},{},{:d},{},{},{},{},{},{},{},{},{},{}\n",
                       f.frame, f.byte_position, f.pts, hms(f.pts, true), field(f.timecode),
                       field(f.rec_date), field(f.rec_time), f.rec_start, f.rec_end, f.timecode_jump,
                       f.date_jump, frame_kind_name(f.kind), f.config >= 0 ? std::to_string(f.config) : "",
                       f.samples, f.silence_filled, lock, sum.error_samples(), sum.error_samples_even,
                       sum.error_samples_odd, sum.concealed, sum.damaged_blocks, sum.constant_blocks, sum.peak,
                       field(emphasis), field(f.reason));
}

}  // namespace dvaudio
