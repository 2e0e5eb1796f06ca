// Merging captures: several passes of the same tape read as one frame
// source. Each pass is aligned to the first (the primary) in one forward
// walk with a bounded look-ahead; the primary's frames are handed on with
// every audio block that is unsound in it replaced by the first sound copy
// another pass holds at the same tape frame. Frames the primary lacks but
// another pass holds are inserted whole, in tape order; a frame a deck
// repeated is used once.
#ifndef DVAUDIO_MERGE_MERGE_H
#define DVAUDIO_MERGE_MERGE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "source/frame_source.h"

namespace dvaudio {

// Each pass's error-coded samples of every frame the merged source hands
// on, in its order (-1: the pass lacks the frame), for the report of the
// merged result, which takes them as the frames reach it: it holds only
// the frames on their way.
class PassErrors {
public:
    void push(std::vector<int64_t> errors) {
        std::lock_guard l(lock_);
        frames_.push_back(std::move(errors));
    }
    // Of the next frame; empty when none is waiting.
    std::vector<int64_t> pop() {
        std::lock_guard l(lock_);
        if (frames_.empty()) return {};
        std::vector<int64_t> e = std::move(frames_.front());
        frames_.pop_front();
        return e;
    }

private:
    std::mutex lock_;
    std::deque<std::vector<int64_t>> frames_;
};

// Starts task(0) .. task(n - 1), to run in any order and on any threads;
// the function it returns waits until all have run.
using Parallel = std::function<std::function<void()>(size_t n, std::function<void(size_t)> task)>;

struct MergeSettings {
    std::vector<std::string> passes;  // the primary first
    size_t window = 250;              // frames of each pass searched ahead
    std::ostream *log = nullptr;      // where the merge log (CSV) goes; null: none
    std::ostream *dv_out = nullptr;   // where the merged DV stream goes; null: none
    // Called once the walk has written all of both: closes them, and throws
    // OutputError naming one that could not be written.
    std::function<void()> outputs_written;
    std::shared_ptr<PassErrors> pass_errors;  // filled as the frames are handed on; null: none
    Parallel parallel;  // where the frames of a pass are looked at; empty: on its reading thread, in turn
};

// What the walk found, filled in as the frames are handed on.
struct MergeStats {
    std::vector<uint64_t> frames;      // per pass: frames read
    std::vector<uint64_t> matched;     // per pass: frames aligned with a merged frame
    std::vector<uint64_t> blocks;      // per pass: audio blocks of the merged frames taken from it
    std::vector<std::string> notes;    // per pass problems (a pass that stopped early)
    uint64_t merged = 0;               // frames handed on
    uint64_t repaired = 0;             // primary frames with fewer error-coded samples after
    uint64_t inserted = 0;             // frames the primary lacks, from another pass
    uint64_t lost_filled = 0;          // of them: frames the primary lost (bytes that are not DV, a frame its container dropped)
    uint64_t repeats = 0;              // repeated frames left out
    uint64_t missing = 0;              // frames no pass has whole (and lost frames of the primary no pass holds)
    uint64_t disagreements = 0;        // frames whose sound copies differ between passes
    uint64_t errors_before = 0;        // error-coded samples of the primary's frames
    uint64_t errors_after = 0;         // error-coded samples of the merged frames
};

// Opens every pass (raw DV or a container). Throws InputError naming a
// pass that cannot be opened; next_batch throws InputError at the end when
// a pass shares no frame with the primary, and what outputs_written throws.
std::unique_ptr<FrameSource> open_merged_source(const MergeSettings &settings, std::shared_ptr<MergeStats> stats);

}  // namespace dvaudio

#endif
