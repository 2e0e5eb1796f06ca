// The report of a merged result (dvaudio merge): its "merge" object, and
// each pass's errors beside the merged ones in the timeline's bins.
#include "report.h"

namespace dvaudio {

using Json = nlohmann::ordered_json;

Json merge_json(const MergeSummary &m) {
    Json passes = Json::array();
    for (const MergePass &p : m.passes)
        passes.push_back({{"file", p.file}, {"frames", p.frames}, {"matched_frames", p.matched}, {"blocks_taken", p.blocks}});
    return Json{{"passes", passes},
                {"merged_frames", m.merged},
                {"repaired_frames", m.repaired},
                {"inserted_frames", m.inserted},
                {"lost_frames_filled", m.lost_filled},
                {"repeated_frames", m.repeats},
                {"missing_frames", m.missing},
                {"disagreement_frames", m.disagreements},
                {"audio_errors_before", m.errors_before},
                {"audio_errors_after", m.errors_after},
                {"notes", m.notes}};
}

Json pass_bins_json(const TimelineBin &b) {
    Json passes = Json::array();
    for (size_t q = 0; q < b.pass_errors.size(); ++q)
        passes.push_back({{"audio_errors", b.pass_errors[q]}, {"missing_frames", b.pass_missing[q]}});
    return passes;
}

}  // namespace dvaudio
