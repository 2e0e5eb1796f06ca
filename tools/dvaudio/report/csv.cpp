// The report's CSV: one row per frame, written as the frame arrives. Fields
// holding a comma, a quote or a line break are quoted, quotes doubled.
#include <iterator>

#include <fmt/compile.h>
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
    // A row a frame, made in a buffer on the stack by compiled formats
    // (flags as the characters 0 and 1).
    const auto flag = [](bool b) { return b ? '1' : '0'; };
    fmt::memory_buffer row;
    auto to = std::back_inserter(row);
    fmt::format_to(to, FMT_COMPILE("{},{},{:.6f},"), f.frame, f.byte_position, f.pts);
    fmt::format_to(to, FMT_COMPILE("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n"),
                   hms(f.pts, true), field(f.timecode), field(f.rec_date), field(f.rec_time), flag(f.rec_start),
                   flag(f.rec_end), flag(f.timecode_jump), flag(f.date_jump), frame_kind_name(f.kind),
                   f.config >= 0 ? std::to_string(f.config) : "", f.samples, flag(f.silence_filled), lock,
                   sum.error_samples(), sum.error_samples_even, sum.error_samples_odd, sum.concealed,
                   sum.damaged_blocks, sum.constant_blocks, sum.peak, field(emphasis), field(f.reason));
    out.write(row.data(), std::streamsize(row.size()));
}

}  // namespace dvaudio
