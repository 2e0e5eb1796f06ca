#include "app/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/cpus.h"

namespace dvaudio {

namespace {

// Batches grow from kFirstBatchFrames to kBatchFrames: the first frames
// reach the sinks soon. Six batches in flight (being read, decoded, written)
// keep every stage busy; a batch of 64 frames of 525/60 is 7.7 MB.
constexpr size_t kFirstBatchFrames = 16;
constexpr size_t kBatchFrames = 64;
constexpr size_t kFramesPerTask = 4;
constexpr size_t kSlots = 6;

struct Slot {
    Batch batch;
    std::vector<DecodedFrame> decoded;
    std::shared_ptr<Pool::Group> work;
    uint64_t position = 0;  // the source's position after the batch, read on the reader thread
    bool last = false;      // the source ended (or failed) here; the batch is empty
};

// Hands on the frames and skips of a decoded batch in stream order.
void deliver(const Batch &b, const std::vector<DecodedFrame> &decoded, const PipelineEvents &events) {
    size_t k = 0;
    for (size_t i = 0; i < b.frames.size(); ++i) {
        const uint64_t index = b.first_index + i;
        for (; k < b.skipped.size() && b.skipped[k].before_frame <= index; ++k)
            if (events.skipped) events.skipped(b.skipped[k]);
        events.frame(index, b.frames[i], decoded[i]);
    }
    for (; k < b.skipped.size(); ++k)
        if (events.skipped) events.skipped(b.skipped[k]);
}

// With one CPU the stages take turns on the calling thread, a batch of
// kFirstBatchFrames at a time: threads would only add hand-offs, and the
// device's time for the output is not the CPU's (the sink writes on a
// thread of its own that mostly waits).
void run_inline(FrameSource &source, const DecodeOptions &options, const PipelineEvents &events,
                PipelineCounters *counters) {
    Batch batch;
    std::vector<DecodedFrame> decoded;
    source.lend_in_place();
    for (;;) {
        bool more = false;
        std::exception_ptr failure;
        try {
            more = source.next_batch(batch, kFirstBatchFrames);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!more) batch.frames.clear();
        if (decoded.size() < batch.frames.size()) decoded.resize(batch.frames.size());
        for (size_t i = 0; i < batch.frames.size(); ++i) decode_frame(batch.frames[i], options, decoded[i]);
        source.check_batch(batch);
        deliver(batch, decoded, events);
        if (counters) {
            counters->frames += batch.frames.size();
            counters->bytes = source.position();
        }
        if (failure) std::rethrow_exception(failure);
        if (!more) return;
    }
}

}  // namespace

void run_pipeline(FrameSource &source, Pool &pool, const DecodeOptions &options,
                  const PipelineEvents &events, PipelineCounters *counters) {
    if (pool.threads() == 1 && usable_cpus() == 1) return run_inline(source, options, events, counters);
    Slot slots[kSlots];
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Slot *> free_slots, ready;
    for (Slot &s : slots) free_slots.push_back(&s);
    bool stop = false;
    std::exception_ptr failure;
    // The frames' bytes are read in place where the source can: each batch
    // is checked after its decode, the last read of its bytes, before it is
    // handed on.
    source.lend_in_place();

    std::thread reader([&] {
        size_t batch_frames = kFirstBatchFrames;
        for (;;) {
            Slot *slot;
            {
                std::unique_lock l(lock);
                changed.wait(l, [&] { return stop || !free_slots.empty(); });
                if (stop) return;
                slot = free_slots.front();
                free_slots.pop_front();
            }
            bool more = false;
            try {
                more = source.next_batch(slot->batch, batch_frames);
                batch_frames = std::min(2 * batch_frames, kBatchFrames);
            } catch (...) {
                std::lock_guard l(lock);
                failure = std::current_exception();
            }
            slot->last = !more;
            slot->position = source.position();
            if (more) {
                Batch &b = slot->batch;
                if (slot->decoded.size() < b.frames.size()) slot->decoded.resize(b.frames.size());
                const size_t tasks = (b.frames.size() + kFramesPerTask - 1) / kFramesPerTask;
                slot->work = pool.submit(tasks, [slot, &options](size_t t) {
                    const size_t end = std::min(slot->batch.frames.size(), (t + 1) * kFramesPerTask);
                    for (size_t i = t * kFramesPerTask; i < end; ++i)
                        decode_frame(slot->batch.frames[i], options, slot->decoded[i]);
                });
            } else {
                slot->batch.frames.clear();
                slot->work.reset();
            }
            {
                std::lock_guard l(lock);
                ready.push_back(slot);
            }
            changed.notify_all();
            if (!more) return;
        }
    });

    auto finish = [&] {
        {
            std::lock_guard l(lock);
            stop = true;
        }
        changed.notify_all();
        reader.join();
    };
    try {
        for (;;) {
            Slot *slot;
            {
                std::unique_lock l(lock);
                changed.wait(l, [&] { return !ready.empty(); });
                slot = ready.front();
                ready.pop_front();
            }
            if (slot->work) slot->work->wait();
            source.check_batch(slot->batch);
            const Batch &b = slot->batch;
            deliver(b, slot->decoded, events);
            if (counters) {
                counters->frames += b.frames.size();
                counters->bytes = slot->position;
            }
            if (slot->last) break;
            {
                std::lock_guard l(lock);
                free_slots.push_back(slot);
            }
            changed.notify_all();
        }
    } catch (...) {
        // The reader stops first; then the decode work of the batches in
        // flight ends before the slots go.
        finish();
        for (Slot &s : slots)
            if (s.work) s.work->wait();
        throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace dvaudio
