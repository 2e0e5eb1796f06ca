/*
 * Turns the result of a report or info pass into a pass/fail verdict with a one-line note. Both
 * validators gather each defect as a phrase in a damage list, and the verdict is simply whether
 * that list stayed empty, so a new check only has to push a phrase. With no frames at all they
 * hand over to validate_failure instead.
 */
#include "app/validate.h"

#include <fmt/format.h>

#include "timeline/damage.h"

namespace dvaudio {

namespace {

constexpr size_t note_items = 5;  // damage items a note names before "and N more"

// "a; b; c; and 4 more".
std::string join(const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size() && i < note_items; ++i) s += (s.empty() ? "" : "; ") + items[i];
    // Seven items give the first five and then "; and 2 more"; exactly five give no tail.
    if (items.size() > note_items) s += fmt::format("; and {} more", items.size() - note_items);
    return s;
}

std::string frames_read(uint64_t frames) { return fmt::format("{} frame{} read", frames, frames == 1 ? "" : "s"); }

}  // namespace

nlohmann::ordered_json Validation::json() const {
    nlohmann::ordered_json j;
    j["eventOutcomeInformation"] = pass ? "pass" : "fail";
    j["eventOutcomeDetailNote"] = note;
    return j;
}

Validation validate_report(const Report &r, uint64_t skipped_bytes) {
    Validation v;
    if (r.totals.frames == 0) return validate_failure("no DV frames found");
    std::vector<std::string> damage, notes;
    // Findings not marked as damage go to the notes: they are appended to the text but leave the
    // verdict alone.
    for (const Finding &f : r.findings) (f.damage ? damage : notes).push_back(f.text);
    if (skipped_bytes) damage.push_back(fmt::format("{} bytes skipped between frames", skipped_bytes));
    v.pass = damage.empty();
    v.note = frames_read(r.totals.frames) + (v.pass ? ", audio sound" : "; damaged: " + join(damage));
    if (!notes.empty()) v.note += "; " + join(notes);
    return v;
}

Validation validate_info(const InfoReport &r) {
    if (r.frames == 0) return validate_failure(r.error.empty() ? "no DV frames found" : r.error);
    std::vector<std::string> damage;
    // An error after some frames were read counts as damage, not as an unread input, so the note
    // still gives the frame count.
    if (!r.error.empty()) damage.push_back(r.error);
    if (r.error_coded_samples) damage.push_back(fmt::format("{} error-coded samples", r.error_coded_samples));
    if (r.damaged_blocks)
        damage.push_back(fmt::format("{} audio blocks out of place or misnamed in {} frames", r.damaged_blocks,
                                     r.frames_with_damaged_blocks));
    for (const DamageRun &d : r.damaged) damage.push_back(damage_text(d));
    for (const Skipped &s : r.skipped) damage.push_back(fmt::format("{} bytes skipped at offset {}: {}", s.bytes, s.offset, s.why));
    Validation v;
    v.pass = damage.empty();
    v.note = frames_read(r.frames) + (v.pass ? ", audio sound" : "; damaged: " + join(damage));
    return v;
}

Validation validate_failure(const std::string &error) { return {false, "not read: " + error}; }

}  // namespace dvaudio
