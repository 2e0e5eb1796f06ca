// Frames that carry no usable audio, gathered into runs of consecutive
// frames so that a long damaged stretch reads as one line.
#ifndef DVAUDIO_TIMELINE_DAMAGE_H
#define DVAUDIO_TIMELINE_DAMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/frame_kind.h"
#include "core/text.h"

namespace dvaudio {

struct DamageReason {
    FrameKind kind = FrameKind::refused;  // refused or no_audio
    int32_t code = 0;  // the library's result code (refused frames)
    std::string text;
    uint64_t frames = 0;
};

struct DamageRun {
    uint64_t first = 0, last = 0;
    std::vector<DamageReason> reasons;  // the first few distinct reasons
    uint64_t other_frames = 0;          // frames whose reason is not among them
    uint64_t frames() const { return last - first + 1; }
};

class DamageLog {
public:
    // verbose: also keep every frame's own line.
    explicit DamageLog(bool verbose = false) : verbose_(verbose) {}
    void add(uint64_t frame, FrameKind kind, int32_t code, const std::string &reason);
    const std::vector<DamageRun> &runs() const { return runs_; }
    const std::vector<std::string> &frame_lines() const { return lines_; }
    uint64_t frames() const { return frames_; }

private:
    bool verbose_;
    std::vector<DamageRun> runs_;
    std::vector<std::string> lines_;
    uint64_t frames_ = 0;
};

// Runs of consecutive frames that share one note (the rules that frames
// read in spite of the format rules break), each kept once.
struct NoteRun {
    uint64_t first = 0, last = 0;
    std::string text, detail;
};
class NoteRuns {
public:
    void add(uint64_t frame, const std::string &text, const std::string &detail = "") {
        if (!runs_.empty() && runs_.back().last + 1 == frame && runs_.back().text == text) {
            runs_.back().last = frame;
            return;
        }
        runs_.push_back({frame, frame, text, detail});
    }
    const std::vector<NoteRun> &runs() const { return runs_; }

private:
    std::vector<NoteRun> runs_;
};

// One line for a run: "frames 6-8: refused: <reason>", or, for mixed
// reasons, "frames 100-180: 81 frames without usable audio: <reason> (60
// frames); ...".
std::string damage_text(const DamageRun &run);

}  // namespace dvaudio

#endif
