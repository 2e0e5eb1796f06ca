// The counts of every segment of the timeline as extract's segment writers
// see them, from a first reading of the input: how many positions it
// places, the sample frames they deliver, and whether a frame of it is
// unlocked. With them a run's resampling ratio is known before its first
// sample is written. Or the counts of a quick look at the frames' source
// packs (decode/quick_count.h), which the reading that writes checks.
#ifndef DVAUDIO_TIMELINE_RUN_COUNTS_H
#define DVAUDIO_TIMELINE_RUN_COUNTS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "timeline/segmenter.h"

namespace dvaudio {

struct RunCount {
    uint64_t positions = 0;  // lost frames included
    uint64_t delivered = 0;  // sample frames, silence of lost frames included
    bool unlocked = false;   // a frame with audio of the segment is unlocked
};

// Thrown by the reading that writes when its frames deliver other counts
// than a quick look said: the input is then read again, with the counts of
// a first reading that decodes.
struct CountsDiffer : std::runtime_error {
    CountsDiffer() : std::runtime_error("the frames deliver other sample counts than their source packs say") {}
};

// The counts of a first reading that runs beside the reading that writes:
// each segment's given as soon as the first has passed its end.
class RunCountBoard {
public:
    // Thrown into the first reading once it is no longer wanted.
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("the first reading was cancelled") {}
    };
    // Segment i's counts; with `wait`, once the first reading has passed
    // it. Nullopt when not yet known (without `wait`), or when the first
    // reading ended before it; the first reading's failure is thrown.
    std::optional<RunCount> get(size_t i, bool wait) {
        std::unique_lock<std::mutex> l(lock_);
        if (wait) changed_.wait(l, [&] { return i < counts_.size() || ended_; });
        if (i < counts_.size()) return counts_[i];
        if (failure_) std::rethrow_exception(failure_);
        return std::nullopt;
    }
    // Waits for the first reading's end; throws its failure.
    void wait_end() {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait(l, [&] { return ended_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    // The sample count of every position, when the counts are a quick
    // look's (to be checked against the frames), else null. Set before the
    // counts it comes with.
    const std::vector<uint16_t> *quick() {
        const std::lock_guard<std::mutex> l(lock_);
        return quick_ ? &per_position_ : nullptr;
    }
    // The first reading's side. publish_quick: the one segment a quick look
    // found, with each position's count.
    void publish_quick(const RunCount &c, std::vector<uint16_t> per_position) {
        {
            const std::lock_guard<std::mutex> l(lock_);
            per_position_ = std::move(per_position);
            quick_ = true;
        }
        publish(c);
    }
    void publish(const RunCount &c) {
        {
            const std::lock_guard<std::mutex> l(lock_);
            counts_.push_back(c);
        }
        changed_.notify_all();
    }
    void end(std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> l(lock_);
            ended_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RunCount> counts_;
    bool quick_ = false;
    std::vector<uint16_t> per_position_;
    bool ended_ = false;
    std::exception_ptr failure_;
    std::atomic<bool> cancelled_{false};
};

// Counts each segment as it passes, in the order the segmenter begins them
// (a frame belongs to the segment begun last when it arrives, as its
// samples do when they are handed on); with a board, each segment's counts
// go there as it ends, and a cancelled board ends the reading.
class RunCounter : public TimelineListener {
public:
    explicit RunCounter(RunCountBoard *board = nullptr) : board_(board) {}
    std::vector<RunCount> segments;
    void segment_begins(const SegmentStart &) override { segments.emplace_back(); }
    void frame(const Placed &p) override {
        if (!segments.empty() && p.decoded && p.decoded->kind == FrameKind::audio)
            segments.back().unlocked |= !p.decoded->locked;
    }
    void samples(const Samples &s) override {
        if (board_ && board_->cancelled()) throw RunCountBoard::Cancelled();
        if (segments.empty()) return;
        ++segments.back().positions;
        segments.back().delivered += s.count;
    }
    void segment_ends() override {
        if (board_ && !segments.empty()) board_->publish(segments.back());
    }

private:
    RunCountBoard *board_;
};

}  // namespace dvaudio

#endif
