/*
 * Gathers frames without usable audio into runs and words each run for a report. add() looks only
 * at the last run, so frames have to come in ascending order: one that follows directly extends
 * the run, any other begins a new one. Within a run, frames are tallied by kind and reason.
 */
#include "timeline/damage.h"

#include <fmt/format.h>

namespace dvaudio {

namespace {
constexpr size_t kReasonsKept = 3;
}

void DamageLog::add(uint64_t frame, FrameKind kind, int32_t code, const std::string &reason) {
    ++frames_;
    if (verbose_) lines_.push_back(fmt::format("frame {}: {}: {}", frame, frame_kind_words(kind), reason));
    if (runs_.empty() || runs_.back().last + 1 != frame) runs_.push_back({frame, frame, {}, 0});
    DamageRun &run = runs_.back();
    run.last = frame;
    for (DamageReason &r : run.reasons)
        if (r.kind == kind && r.text == reason) {
            ++r.frames;
            return;
        }
    // Once the list is full, a new reason only raises other_frames, while frames with a reason
    // already listed still count under it.
    if (run.reasons.size() < kReasonsKept) run.reasons.push_back({kind, code, reason, 1});
    else ++run.other_frames;
}

std::string damage_text(const DamageRun &run) {
    const std::string where = frames_text(run.first, run.last);
    if (run.reasons.size() == 1 && run.other_frames == 0)
        return fmt::format("{}: {}: {}", where, frame_kind_words(run.reasons[0].kind), run.reasons[0].text);
    std::string s = fmt::format("{}: {} frames without usable audio: ", where, run.frames());
    for (size_t i = 0; i < run.reasons.size(); ++i)
        s += fmt::format("{}{} ({}: {} frame{})", i ? "; " : "", run.reasons[i].text, frame_kind_words(run.reasons[i].kind),
                         run.reasons[i].frames, run.reasons[i].frames == 1 ? "" : "s");
    if (run.other_frames) s += fmt::format("; {} frames for other reasons", run.other_frames);
    return s;
}

}  // namespace dvaudio
