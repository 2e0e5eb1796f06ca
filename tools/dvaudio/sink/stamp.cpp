#include "sink/stamp.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "sink/names.h"
#include "timeline/recordings.h"

namespace dvaudio {

void stamp_now(Stamp &s) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    s.now_date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    s.now_time = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

BextFields bext_fields(const Stamp &s, const Config &c, unsigned channels) {
    BextFields f;
    std::string when;
    if (s.first.date) when += fmt::format(" {}", format_date(*s.first.date));
    if (s.first.time) when += fmt::format(" {}", format_time(*s.first.time));
    f.description = fmt::format("Audio of {}, DV frames {}-{}{}{}{}", s.input, s.first_frame, s.last_frame,
                                s.part ? fmt::format(", recording {}", s.part) : "",
                                when.empty() ? "" : ", recorded" + when,
                                s.timecode ? ", timecode " + format_timecode(s.timecode->second) : "");
    f.originator_reference = fmt::format("{}#{}", input_stem(s.input).substr(0, 20), s.first_frame);
    f.origination_date = s.first.date ? format_date(*s.first.date) : s.now_date;
    f.origination_time = s.first.time ? format_time(*s.first.time) : s.now_time;
    if (s.timecode) {
        // The first sample's place since midnight: the timecode's, less the
        // frames before the first that carries one.
        const uint64_t at = time_reference_samples(s.timecode->second, c.dsf, uint32_t(c.rate));
        const uint64_t before = uint64_t(std::llround(double(s.timecode->first - s.first_frame) * c.rate /
                                                      frame_rate(c.dsf)));
        f.time_reference = at >= before ? at - before : at;
    }
    f.coding_history = coding_history_line(uint32_t(c.rate), uint32_t(c.bits), channels,
                                           fmt::format("DV {}", system_name(c.dsf))) +
                       "\n" +
                       coding_history_line(uint32_t(c.rate), 16, channels, "dvaudio " DVAUDIO_VERSION);
    return f;
}

}  // namespace dvaudio
