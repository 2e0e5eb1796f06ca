// The report as JSON: keys in a fixed order, times rounded to the
// microsecond, levels to 0.01 dB, bytes that are not UTF-8 (a file name
// from the file system) replaced; report.schema.json describes it.
#include "report.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/cpus.h"
#include "report/skipped_json.h"

namespace dvaudio {

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes null and its key stays, so a reader can tell "none" from 0 and finds the
// same keys in every report.
Json optional_number(const std::optional<uint64_t> &v) { return v ? Json(*v) : Json(nullptr); }
Json optional_number(const std::optional<double> &v, int decimals) {
    return v ? Json(rounded(*v, decimals)) : Json(nullptr);
}

// Text that is empty when unknown: null then.
Json optional_text(const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); }

// A fraction from 0 to 1 with four decimals: 1 even error of 3 gives 0.3333. Without errors there
// is nothing to share, and null also avoids dividing by zero.
Json even_share(uint64_t even, uint64_t odd) {
    return even + odd ? Json(rounded(double(even) / double(even + odd), 4)) : Json(nullptr);
}

// When no frame was counted, both ends are null and the count is 0.
Json span(const FrameSpan &s) {
    return Json{{"frames", s.frames}, {"first_frame", optional_number(s.first)}, {"last_frame", optional_number(s.last)}};
}

// Adds its four keys to an object the caller has begun. Keys keep the order in which they are
// added, so where this is called decides where they appear.
void errors(Json &j, uint64_t even, uint64_t odd) {
    j["audio_errors"] = even + odd;
    j["audio_errors_even"] = even;
    j["audio_errors_odd"] = odd;
    j["audio_errors_even_share"] = even_share(even, odd);
}

Json totals(const ReportTotals &t) {
    Json j{{"frames", t.frames},
           {"first_frame", optional_number(t.first_frame)},
           {"last_frame", optional_number(t.last_frame)},
           {"first_pts", rounded(t.first_pts, 6)},
           {"last_pts", rounded(t.last_pts, 6)},
           {"last_pts_hms", hms(t.last_pts, true)},
           {"duration_seconds", rounded(t.duration_seconds, 6)},
           {"duration_hms", hms(t.duration_seconds, true)},
           {"audio_frames", t.audio_frames},
           {"unlocked_frames", t.unlocked_frames},
           {"samples", t.samples},
           {"refused", span(t.refused)},
           {"damaged", span(t.damaged)},
           {"gap", span(t.gap)},
           {"lost", span(t.lost)},
           {"no_audio", span(t.no_audio)},
           {"silence_filled", span(t.silence_filled)},
           {"frames_with_audio_errors", span(t.with_errors)},
           {"frames_with_constant_blocks", span(t.with_constant_blocks)},
           {"frames_with_damaged_blocks", span(t.with_damaged_blocks)}};
    // Called between the list above and the keys below to keep the error counts in their place in
    // the fixed order.
    errors(j, t.error_samples_even, t.error_samples_odd);
    j["concealed"] = t.concealed;
    j["damaged_blocks"] = t.damaged_blocks;
    j["constant_blocks"] = t.constant_blocks;
    j["skipped_bytes"] = t.skipped_bytes;
    return j;
}

Json recording(const Recording &r) {
    Json j{{"first_frame", r.first_frame},
           {"last_frame", r.last_frame},
           {"frames", r.frames},
           {"start_pts", rounded(r.start_pts, 6)},
           {"end_pts", rounded(r.end_pts, 6)},
           {"began_with", r.began_with},
           {"start_date", optional_text(r.start_date)},
           {"start_time", optional_text(r.start_time)},
           {"end_date", optional_text(r.end_date)},
           {"end_time", optional_text(r.end_time)},
           {"first_timecode", optional_text(r.first_timecode)},
           {"last_timecode", optional_text(r.last_timecode)},
           {"recording_end_seen", r.recording_end_seen},
           {"config", r.config >= 0 ? Json(r.config) : Json(nullptr)}};
    errors(j, r.error_samples_even, r.error_samples_odd);
    j["frames_without_audio"] = r.frames_without_audio;
    j["silence_filled_frames"] = r.silence_filled_frames;
    return j;
}

// Peak and RMS in dB are null where the channel has no such level, while the plain peak is always
// a number. "silent" is the opposite of the nonzero flag.
Json channel(const ChannelTotals &c) {
    Json j{{"name", c.name}};
    errors(j, c.error_samples_even, c.error_samples_odd);
    j["concealed"] = c.concealed;
    j["damaged_blocks"] = c.damaged_blocks;
    j["constant_blocks"] = c.constant_blocks;
    j["silent"] = !c.nonzero;
    j["peak"] = c.peak;
    j["peak_dbfs"] = optional_number(c.peak_dbfs(), 2);
    j["rms_dbfs"] = optional_number(c.rms_dbfs(), 2);
    j["measured_samples"] = c.measured;
    return j;
}

Json configuration(const ConfigRun &c) {
    // Begun as an array because a default Json is null: a run without entries then gives [] and
    // not null.
    Json cadence = Json::array();
    for (const auto &[samples, frames] : c.cadence) cadence.push_back({{"samples", samples}, {"frames", frames}});
    Json channels = Json::array();
    for (const ChannelTotals &t : c.channels) channels.push_back(channel(t));
    return Json{{"index", c.index},
                {"system", system_name(c.config.dsf)},
                {"rate", c.config.rate},
                {"bits", c.config.bits},
                {"channels", c.config.channels},
                {"channel_names", c.config.channel_names},
                {"layout", c.config.layout},
                {"first_frame", optional_number(c.first_frame)},
                {"last_frame", optional_number(c.last_frame)},
                {"frames", c.frames},
                {"lock", c.lock()},
                {"locked_frames", c.locked_frames},
                {"unlocked_frames", c.unlocked_frames},
                {"cadence", cadence},
                {"cadence_other_frames", c.cadence_other_frames},
                {"samples_delivered", c.samples_delivered},
                {"samples_nominal", rounded(c.samples_nominal(), 6)},
                {"drift_samples", rounded(c.drift_samples(), 6)},
                {"drift_ms", rounded(c.drift_ms(), 3)},
                {"drift_max_samples", rounded(c.drift_max_samples(), 6)},
                {"drift_max_ms", rounded(c.drift_max_ms(), 3)},
                {"drift_max_frame", c.first_frame ? Json(c.drift_max_frame) : Json(nullptr)},
                {"measured_rate", rounded(c.measured_rate(), 2)},
                {"emphasis", {{"on", c.emphasis_frames > 0},
                              {"frames_with_emphasis", c.emphasis_frames},
                              {"time_constant", c.emphasis_frames == 0  ? Json(nullptr)
                                                : c.emphasis_fifty_fifteen ? Json("50/15 us")
                                                                           : Json("TC=0")}}},
                {"channel_totals", channels}};
}

// As info's drift of a run.
Json drift(const Drift &d) {
    // These values are written without the rounding that a configuration's drift gets, so the two
    // can differ in their last digits for the same frames.
    return Json{{"first_frame", d.first_frame},
                {"last_frame", d.last_frame},
                {"samples_delivered", d.delivered},
                {"nominal_samples", d.nominal()},
                {"measured_rate", d.measured_rate()},
                {"drift_samples", d.drift_samples()},
                {"drift_ms", d.drift_ms()}};
}

// As a row of extract's concealment map, in the configuration run's channel
// and samples.
Json concealed(const Report &r, const ReportConcealedRun &c) {
    // The channel number counts from 1, while the names are looked up by the index from 0. If the
    // configuration isn't among those listed, or has no such channel, the name is null; the HTML
    // page writes a numbered name there instead.
    const ConcealedRun &x = c.run;
    const std::vector<std::string> *names =
        c.config < r.configurations.size() ? &r.configurations[c.config].config.channel_names : nullptr;
    return Json{{"config", c.config},
                {"channel", x.channel + 1},
                {"channel_name", names && x.channel < names->size() ? Json((*names)[x.channel]) : Json(nullptr)},
                {"first_sample", x.first_sample},
                {"samples", x.samples},
                {"frame", x.frame},
                {"dif_sequence", x.dif_sequence ? Json(*x.dif_sequence) : Json(nullptr)},
                {"method", conceal_method_name(x.method)}};
}

// A timeline bin: there are up to ReportLimits::bins of them, so its keys
// are appended in order (they are distinct), without the look-up of each
// key and the pairs an initializer list makes.
Json bin(const TimelineBin &b) {
    // Must be made as an object from the start: get_ref() throws if the value has another type,
    // and a default Json is null.
    Json j(Json::value_t::object);
    auto &o = j.get_ref<Json::object_t &>();
    // One place for each of the 15 keys below; a key added there should be counted here, to keep
    // the storage from growing midway.
    o.reserve(15);
    o.emplace_back("first_frame", b.first_frame);
    o.emplace_back("frames", b.frames);
    o.emplace_back("pts", rounded(b.pts, 6));
    o.emplace_back("timecode", optional_text(b.timecode));
    o.emplace_back("audio_errors_even", b.error_samples_even);
    o.emplace_back("audio_errors_odd", b.error_samples_odd);
    o.emplace_back("constant_blocks", b.constant_blocks);
    o.emplace_back("damaged_blocks", b.damaged_blocks);
    o.emplace_back("silence_filled_frames", b.silence_filled);
    o.emplace_back("refused_frames", b.refused);
    o.emplace_back("damaged_frames", b.damaged);
    o.emplace_back("no_audio_frames", b.no_audio);
    o.emplace_back("gap_frames", b.gap);
    o.emplace_back("lost_frames", b.lost);
    // A reference into the object's own storage, filled in by the loop below. It is the last key
    // for that reason: appending another could move the storage and leave the reference dangling.
    Json &marks = o.emplace_back("markers", Json::array()).second;
    // Bit k stands for marker kind k, so a mask of 5 lists kinds 0 and 2, in the order of their
    // numbers.
    for (unsigned k = 0; k < marker_kinds; ++k)
        if (b.markers >> k & 1) marks.push_back(marker_name(MarkerKind(k)));
    return j;
}

// A bin as the report holds it: with each pass's counts in a merged result.
Json timeline_bin(const TimelineBin &b) {
    Json j = bin(b);
    // The key is left out, not null, when the bin has no passes. Adding it after bin() has
    // returned is fine because no reference into the object is held by then.
    if (!b.pass_errors.empty()) j["passes"] = pass_bins_json(b);
    return j;
}

// The bins' array as write_json puts it in place (its elements 6 spaces in,
// as the rest of the report is indented): the bins built and dumped in up to
// 4 parts side by side, each part's text written in order.
void write_bins(const std::vector<TimelineBin> &bins, std::ostream &stream) {
    // The same text that a dump gives for an empty array, which also keeps the divisions below
    // away from zero bins.
    if (bins.empty()) {
        stream << "[]";
        return;
    }
    constexpr size_t kLeastPart = 256;  // bins
    // Rounded up to one part for each 256 bins and then limited: 256 bins make one part, 257 make
    // two, and 2000 would make eight but get four at most. The limits are valid only if
    // usable_cpus() gives at least 1.
    const size_t parts = std::clamp<size_t>((bins.size() + kLeastPart - 1) / kLeastPart, 1, std::min(4u, usable_cpus()));
    // One text and one exception slot for each part. Every thread writes only to its own and reads
    // the bins, so no lock is needed. Neither vector may be resized while threads run.
    std::vector<std::string> text(parts);
    std::vector<std::exception_ptr> failed(parts);
    auto part = [&](size_t p) {
        try {
            // The parts join without gap or overlap, since each ends where the next begins: 257
            // bins in two parts are 0 to 127 and 128 to 256.
            const size_t from = bins.size() * p / parts, to = bins.size() * (p + 1) / parts;
            std::string &out = text[p];
            out.reserve((to - from) * 512);  // a bin's text is about 450 bytes
            for (size_t i = from; i < to; ++i) {
                // The same settings as the dump of the rest of the report. Invalid UTF-8 is
                // replaced; with the default handler it would throw.
                const std::string one = timeline_bin(bins[i]).dump(2, ' ', false, Json::error_handler_t::replace);
                out += "      ";
                // No text of a JSON value holds a raw line break: each is
                // one the dump made, and the next line is indented further.
                for (size_t at = 0; at < one.size();) {
                    // The last line has no line break, and the minimum turns "not found" into the
                    // end of the text. The position then moves past the end, which stops the loop.
                    const size_t line = std::min(one.find('\n', at), one.size());
                    out.append(one, at, line - at);
                    if (line < one.size()) out += "\n      ";
                    at = line + 1;
                }
                // Decided by the index over all bins, not within the part, so the last bin of a
                // part still gets its comma when another part follows.
                out += i + 1 < bins.size() ? ",\n" : "\n";
            }
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is kept here
            // and thrown again in the calling thread.
            failed[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (size_t p = 1; p < parts; ++p) threads.emplace_back(part, p);
    // The calling thread does the first part itself, so a single part starts no thread.
    part(0);
    // Must come before the results are read, and before this function returns, since the threads
    // use its local variables by reference.
    for (std::thread &t : threads) t.join();
    // Checked before the opening bracket is written, so a failed part leaves no half-written
    // array. If several failed, the one with the lowest number is thrown.
    for (const std::exception_ptr &e : failed)
        if (e) std::rethrow_exception(e);
    stream << "[\n";
    for (const std::string &t : text) stream << t;
    // Indented by four spaces, the depth of the "bins" key inside "timeline".
    stream << "    ]";
}

// The report; the timeline's bins left empty unless `bins`.
Json report_json(const Report &r, bool bins);

}  // namespace

// The complete value with its bins, for callers that want the object; write_json() asks for it
// without them.
nlohmann::ordered_json report_json(const Report &r) { return report_json(r, true); }

namespace {

Json report_json(const Report &r, bool with_bins) {
    Json j;
    j["format"] = "dvaudio-report";
    j["version"] = 2;
    j["input"] = {{"file", r.input.file},
                  {"size", r.input.size},
                  {"system", optional_text(r.input.system)},
                  {"layout", optional_text(r.input.layout)},
                  {"container", r.input.container}};
    j["status"] = r.status;
    j["verdict"] = r.verdict;
    // Set to an array before the loop, as with the other lists below, so an empty list is written
    // as [] and not left out.
    j["findings"] = Json::array();
    for (const Finding &f : r.findings) j["findings"].push_back({{"what", f.what}, {"damage", f.damage}, {"text", f.text}});
    j["totals"] = totals(r.totals);
    j["recordings"] = Json::array();
    for (const Recording &x : r.recordings) j["recordings"].push_back(recording(x));
    j["recordings_omitted"] = r.recordings_omitted;
    j["configurations"] = Json::array();
    for (const ConfigRun &x : r.configurations) j["configurations"].push_back(configuration(x));
    j["configurations_omitted"] = r.configurations_omitted;
    j["damaged_audio_runs"] = Json::array();
    for (const ErrorRun &x : r.error_runs) {
        // Built apart so that the error counts land between the frames and the block counts.
        Json run{{"first_frame", x.first}, {"last_frame", x.last}, {"frames", x.frames}};
        errors(run, x.error_samples_even, x.error_samples_odd);
        run["damaged_blocks"] = x.damaged_blocks;
        run["constant_blocks"] = x.constant_blocks;
        j["damaged_audio_runs"].push_back(run);
    }
    j["damaged_audio_runs_omitted"] = r.error_runs_omitted;
    j["runs_without_audio"] = Json::array();
    for (const FrameRun &x : r.frame_runs)
        j["runs_without_audio"].push_back({{"kind", frame_kind_name(x.kind)},
                                           {"first_frame", x.first},
                                           {"last_frame", x.last},
                                           {"frames", x.frames},
                                           {"silence_filled_frames", x.silence_filled},
                                           {"reason", x.reason}});
    j["runs_without_audio_omitted"] = r.frame_runs_omitted;
    j["markers"] = Json::array();
    for (const Marker &m : r.markers)
        j["markers"].push_back({{"kind", marker_name(m.kind)},
                                {"frame", m.frame},
                                {"pts", rounded(m.pts, 6)},
                                {"pts_hms", hms(m.pts, true)},
                                {"timecode", optional_text(m.timecode)},
                                {"detail", m.detail}});
    j["markers_omitted"] = r.markers_omitted;
    j["skipped"] = Json::array();
    for (const SkippedSpan &x : r.skipped) j["skipped"].push_back(skipped_json<Json>(x));
    j["skipped_omitted"] = r.skipped_omitted;
    j["drift"] = Json::array();
    for (const Drift &d : r.drift) j["drift"].push_back(drift(d));
    j["drift_omitted"] = r.drift_omitted;
    j["concealed_runs"] = Json::array();
    for (const ReportConcealedRun &c : r.concealed_runs) j["concealed_runs"].push_back(concealed(r, c));
    j["concealed_runs_omitted"] = r.concealed_runs_omitted;
    // Without bins this stays an empty array, and that is the text write_json() looks for and
    // replaces.
    Json bins = Json::array();
    if (with_bins) {
        bins.get_ref<Json::array_t &>().reserve(r.timeline.bins.size());
        for (const TimelineBin &b : r.timeline.bins) bins.push_back(timeline_bin(b));
    }
    j["timeline"] = {{"frames_per_bin", r.timeline.frames_per_bin},
                     {"bin_limit", r.timeline.bin_limit},
                     {"bins", bins}};
    // The key exists only in a merged result, so readers have to test for it.
    if (r.merge) j["merge"] = merge_json(*r.merge);
    return j;
}

}  // namespace

// As report_json(r).dump(2), the bins (most of it) dumped apart and put in
// the place of the empty array of the timeline's "bins".
void write_json(const Report &r, std::ostream &out) {
    // The indent of 2 matters beyond looks: the search below and the fixed indents in write_bins()
    // rely on it.
    std::string text = report_json(r, false).dump(2, ' ', false, Json::error_handler_t::replace);
    const std::string key = "\"bins\": []";
    // The search starts at the top-level "timeline" line. A line break followed by exactly two
    // spaces and that key can't come from a string, where breaks are escaped, nor from a nested
    // key, which is indented further. If that line isn't found, the second search fails too and
    // the error is thrown.
    const size_t at = text.find(key, text.find("\n  \"timeline\": {"));
    if (at == std::string::npos) throw std::logic_error("report JSON: no timeline bins");
    // The position of the opening bracket, as the key text ends in the two characters "[]".
    const size_t array = at + key.size() - 2;
    out.write(text.data(), std::streamsize(array));
    write_bins(r.timeline.bins, out);
    // Goes on after the two brackets, which write_bins() has replaced with its own.
    out.write(text.data() + array + 2, std::streamsize(text.size() - array - 2));
    out << '\n';
}

}  // namespace dvaudio
