#include "timeline/resample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <soxr.h>

#include "core/cpus.h"
#include "timeline/pcm16.h"

namespace dvaudio {

namespace {

constexpr size_t kBlock = size_t(1) << 16;  // sample frames of a held block
constexpr size_t kPiece = 16384;            // sample frames of a piece handed on
constexpr uint64_t kPart = 262144;          // input sample frames of a part of a run, at least
constexpr uint64_t kPreRoll = 16384;        // input sample frames fed before and after a part's output
constexpr uint64_t kFeedStep = 65536;       // input sample frames a part's thread waits for at a time
// A run is cut where an input sample frame falls on an output one when
// such places come at least every kNearFactor parts' worth; else near such
// places, every kNearFactor / 4 parts' worth.
constexpr uint64_t kNearFactor = 32;

// Samples whose room is not cleared when it is made (every sample is
// written before it is read): the pages are first touched by the thread
// that fills them, not all by the one that makes the room.
template <class T>
struct Uncleared : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <class U>
    Uncleared(const Uncleared<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};
using Pcm = std::vector<int16_t, Uncleared<int16_t>>;

// A new resampler of `channels` from `delivered` sample frames to `target`
// spanning the same time, 16-bit in, full scale 1 out.
std::unique_ptr<soxr, void (*)(soxr_t)> new_resampler(uint64_t delivered, uint64_t target, unsigned channels) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_S, SOXR_FLOAT64_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_HI_PREC_CLOCK);
    soxr_error_t e = nullptr;
    // The run's own count against the count wanted: the ratio of the two
    // rates, whatever they are.
    std::unique_ptr<soxr, void (*)(soxr_t)> r(
        soxr_create(double(delivered), double(target), channels, &e, &io, &quality, nullptr), soxr_delete);
    if (e || !r) throw std::runtime_error(std::string("resampling failed: ") + (e ? e : "no resampler"));
    return r;
}

// The resampler's output of 16-bit input, full scale 1, back to 16 bits
// (an exact scaling: the same as resampling the samples as they are), n
// of them.
void to16(const double *in, size_t n, int16_t *out) {
    for (size_t i = 0; i < n; ++i) out[i] = round_to_16(in[i] * 32768);
}

// n sample frames of `channels` channels, channel c's at planes[c],
// interleaved at out.
void interleave(const int16_t *const *planes, unsigned channels, size_t n, int16_t *out) {
    for (unsigned c = 0; c < channels; ++c)
        for (size_t i = 0; i < n; ++i) out[i * channels + c] = planes[c][i];
}

// One group of adjacent channels of a streamed run through its resampler:
// each piece of input taken whole, its output kept (full scale 1) until
// handed on.
class StreamGroup {
public:
    StreamGroup(unsigned first, unsigned count, uint64_t delivered, uint64_t target)
        : first_(first), count_(count), r_(new_resampler(delivered, target, count)), in_(count), out_(count),
          made_(count) {}
    // n sample frames of the piece (planar, kPiece a channel) in; with
    // `end`, the resampler's tail after them.
    void process(const int16_t *piece, size_t n, bool end) {
        size_t done = 0;
        for (;;) {
            const bool tail = done == n;
            if (tail && !end) return;
            const size_t have = made_[0].size();
            for (unsigned c = 0; c < count_; ++c) {
                in_[c] = piece + size_t(first_ + c) * kPiece + done;
                made_[c].resize(have + kPiece);
                out_[c] = made_[c].data() + have;
            }
            size_t used = 0, got = 0;
            if (const soxr_error_t e =
                    soxr_process(r_.get(), tail ? nullptr : in_.data(), n - done, &used, out_.data(), kPiece, &got))
                throw std::runtime_error(std::string("resampling failed: ") + e);
            for (auto &m : made_) m.resize(have + got);
            done += used;
            if (tail ? got == 0 : used == 0 && got == 0) return;
        }
    }
    unsigned first() const { return first_; }
    std::vector<std::vector<double>> &made() { return made_; }

private:
    unsigned first_, count_;
    std::unique_ptr<soxr, void (*)(soxr_t)> r_;
    std::vector<const void *> in_;
    std::vector<void *> out_;
    std::vector<std::vector<double>> made_;  // per channel, not yet taken
};

// Where a run may be cut: every `period` input sample frames the input's
// sample frame falls on an output sample frame (input x target / delivered
// is whole). 0 for a run of nothing.
uint64_t part_period(uint64_t delivered, uint64_t target) {
    if (delivered == 0 || target == 0) return 0;
    uint64_t a = delivered, b = target;
    while (b) a %= b, std::swap(a, b);
    return delivered / a;
}

__extension__ using Wide = unsigned __int128;

// The input sample frame in [lo, hi] whose place on the output's time line
// (x x target / delivered output sample frames) lies nearest a whole
// output sample frame; the first of equals, among those at most
// kNearSteps wraps of x x target mod delivered apart from lo. target mod
// delivered is not 0 (else every input sample frame would do).
constexpr unsigned kNearSteps = 1u << 16;
uint64_t nearest_whole(uint64_t lo, uint64_t hi, uint64_t delivered, uint64_t target) {
    uint64_t step = target % delivered;  // the residue's step from one x to the next
    uint64_t r = uint64_t(Wide(lo) * target % delivered), x = lo;
    // A step of more than half: its negative, on the negated residue (the
    // same distances), so that the wraps come seldom.
    if (step > delivered / 2) step = delivered - step, r = (delivered - r) % delivered;
    uint64_t best = lo, distance = std::min(r, delivered - r);
    for (unsigned n = 0; n < kNearSteps && x < hi; ++n) {
        // The last x before the residue wraps past delivered, and the first after.
        const uint64_t k = (delivered - 1 - r) / step;
        if (x + k > hi) break;
        r += k * step;
        if (delivered - r < distance) distance = delivered - r, best = x + k;
        x += k + 1, r = r + step - delivered;
        if (x > hi) break;
        if (r < distance) distance = r, best = x;
    }
    return best;
}

// The output sample frame nearest input sample frame x's place.
uint64_t nearest_output(uint64_t x, uint64_t delivered, uint64_t target) {
    return uint64_t((Wide(x) * target + delivered / 2) / delivered);
}

}  // namespace

// A run cut into parts, each begun where an input sample frame falls on an
// output one (or within about a millionth of a sample of one, where such
// places are too far apart: see make): each channel of a part resampled
// on its own, by a fresh
// resampler (each thread's, cleared) fed from the part's first input
// sample frame to kPreRoll past the input of its last output (or the run's
// end). Its output is kept from kPreRoll past its first input (the run's
// first sample for the first part) up to where the next part's is kept. The
// resampler's filter reaches far less than the pre-roll, so the parts
// together give the samples of one resampler over the whole run (to the
// floating-point noise of its arithmetic, far below the 16-bit step), and
// no input is resampled twice but the pre-roll; the parts go to threads
// of their own as soon as their input is in, a few at a time (two threads
// at least: on one, a single resampler per channel does less), and on to
// `take` in order on a thread of their own, so that the caller's input
// never waits for the output of a part before it.
class StreamedRun::Parts {
public:
    using Take = std::function<void(const int16_t *pcm, size_t frames)>;  // interleaved
    // None where the run is too short for two parts.
    static std::unique_ptr<Parts> make(unsigned channels, uint64_t delivered, uint64_t target, unsigned threads,
                                       uint64_t part, Take take) {
        const uint64_t period = part_period(delivered, target);
        if (period == 0) return nullptr;
        const uint64_t least = std::max(part, 2 * kPreRoll);
        std::vector<uint64_t> starts, outputs;  // each part's first input sample frame, and its output's
        uint64_t size = 0;
        if (period <= kNearFactor * least) {
            // Parts begin every `size` input sample frames: a whole number
            // of periods, and more than the pre-roll on either side. They
            // give the samples of one resampler over the run, which does
            // less on one thread.
            if (threads < 2) return nullptr;
            size = (least + period - 1) / period * period;
            for (uint64_t x = 0; x + size <= delivered; x += size) {
                starts.push_back(x);
                outputs.push_back(x / period * (target / (delivered / period)));
            }
        } else {
            // Too few such places (a long run whose counts share no large
            // factor): parts begin near every `size`, where an input
            // sample frame falls within about a millionth of a sample of
            // an output one. The parts' places depend on the counts alone,
            // so on any number of threads (one included) the samples are
            // the same; they differ from one resampler's over the run by
            // that shift of time at most (a step of 1 now and then).
            size = kNearFactor / 4 * least;
            for (uint64_t x = 0; x + size <= delivered; x += size) {
                const uint64_t at = x ? nearest_whole(x - 2 * least, x + 2 * least, delivered, target) : 0;
                starts.push_back(at);
                outputs.push_back(nearest_output(at, delivered, target));
            }
        }
        if (starts.size() < 2) return nullptr;
        return std::unique_ptr<Parts>(new Parts(channels, delivered, target, std::max(threads, 1u), size,
                                                std::move(starts), std::move(outputs), std::move(take)));
    }
    ~Parts() { stop(); }
    // n sample frames of each channel, channel c's at planes[c], or
    // interleaved at pcm.
    void push(const int16_t *const *planes, const int16_t *pcm, size_t n) {
        for (size_t i = 0; i < n;) {
            const uint64_t b = received_ / size_;
            const size_t at = size_t(received_ % size_);
            while (first_block_ + blocks_.size() <= b) blocks_.push_back(new_block());
            const size_t k = size_t(std::min<uint64_t>(n - i, size_ - at));
            int16_t *block = blocks_[size_t(b - first_block_)]->data() + at;
            for (unsigned c = 0; c < channels_; ++c, block += size_) {
                if (planes) std::copy_n(planes[c] + i, k, block);
                else
                    for (size_t m = 0; m < k; ++m) block[m] = pcm[(i + m) * channels_ + c];
            }
            i += k;
            arrive(k);
            dispatch();
        }
    }
    // Every part's output handed on.
    void finish() {
        dispatch();
        std::unique_lock<std::mutex> lock(m_);
        space_cv_.wait(lock, [&] { return failure_ || (parts_.empty() && !handing_); });
        if (failure_) std::rethrow_exception(failure_);
    }
    // After finish: a thread of the run's own gives the buffers back while
    // the caller goes on (hundreds of megabytes take the kernel tens of
    // milliseconds).
    void let_go_later() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            letting_go_ = true;
        }
        work_cv_.notify_one();
    }

private:
    using Block = Pcm;  // size_ sample frames of each channel in turn
    struct Part {
        uint64_t index;
        std::vector<Pcm> made;                   // per channel, room for the part's output
        std::vector<size_t> count;               // per channel, sample frames made
        unsigned remaining = 0;                  // channels not yet resampled
    };
    struct Job {
        Part *part;
        unsigned channel;
        uint64_t first_block;
        std::vector<std::shared_ptr<const Block>> blocks;
    };
    Parts(unsigned channels, uint64_t delivered, uint64_t target, unsigned threads, uint64_t size,
          std::vector<uint64_t> starts, std::vector<uint64_t> outputs, Take take)
        : channels_(channels), delivered_(delivered), target_(target), size_(size),
          pre_out_((kPreRoll * target + delivered - 1) / delivered), count_(starts.size()), starts_(std::move(starts)),
          outputs_(std::move(outputs)), take_(std::move(take)),
          in_flight_((threads + channels - 1) / channels + 2) {
        try {
            for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
            threads_.emplace_back([this] { hand_on(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    // The input fed for part i: [feed_first, feed_end), up to kPreRoll
    // past the input of the output kept.
    uint64_t feed_first(uint64_t i) const { return starts_[i]; }
    uint64_t feed_end(uint64_t i) const {
        return i + 1 == count_ ? delivered_ : std::min(delivered_, starts_[i + 1] + 2 * kPreRoll);
    }
    // The output kept of part i: [out_first, out_end). The resampler fed
    // from starts_[i] gives output sample frame outputs_[i] first.
    uint64_t out_first(uint64_t i) const { return i ? outputs_[i] + pre_out_ : 0; }
    uint64_t out_end(uint64_t i) const { return i + 1 == count_ ? target_ : out_first(i + 1); }

    // k more input sample frames in: the threads waiting for them woken
    // every kFeedStep (and at the run's end).
    void arrive(size_t k) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            received_ += k;
            if (received_ < notify_at_ && received_ != delivered_) return;
            notify_at_ = received_ + kFeedStep;
        }
        input_cv_.notify_all();
    }
    // The input sample frames in, once x + kFeedStep are (or `to`).
    uint64_t arrived(uint64_t x, uint64_t to) {
        std::unique_lock<std::mutex> lock(m_);
        const uint64_t wanted = std::min(to, x + kFeedStep);
        input_cv_.wait(lock, [&] { return stop_ || received_ >= wanted; });
        if (stop_) throw std::runtime_error("resampling stopped");
        return received_;
    }
    // A block for the input to come: one no job holds any longer, or a new
    // one (the blocks and the parts' buffers are used again, not given
    // back and faulted in anew for every part).
    std::shared_ptr<Block> new_block() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            for (std::shared_ptr<Block> &b : spare_blocks_)
                if (b.use_count() == 1) {
                    std::shared_ptr<Block> r = std::move(b);
                    b = std::move(spare_blocks_.back());
                    spare_blocks_.pop_back();
                    return r;
                }
        }
        return std::make_shared<Block>(size_t(size_) * channels_);
    }
    // A buffer from `spare` (the lock held), its contents whatever they
    // were, or a new one.
    static Pcm reuse(std::vector<Pcm> &spare) {
        Pcm v;
        if (!spare.empty()) v = std::move(spare.back()), spare.pop_back();
        return v;
    }
    // Kept for use again (the lock held), a few at most.
    void keep(std::vector<Pcm> &spare, Pcm &&v) const {
        if (spare.size() < in_flight_ * channels_) spare.push_back(std::move(v));
    }

    // The parts whose input has begun go to the threads, which resample it
    // as it comes; the blocks no later part needs are let go.
    void dispatch() {
        while (next_ < count_ && feed_first(next_) < received_) {
            // Blocks for all of the part's input, filled as it comes.
            const uint64_t first = feed_first(next_) / size_, last = (feed_end(next_) - 1) / size_;
            while (first_block_ + blocks_.size() <= last) blocks_.push_back(new_block());
            std::unique_lock<std::mutex> lock(m_);
            if (parts_.size() >= in_flight_) {
                // Room comes once the first part is handed on: waited for
                // only when every part on its way has all its input (else
                // they wait for the input first).
                if (received_ < feed_end(next_ - 1)) return;
                space_cv_.wait(lock, [&] { return failure_ || parts_.size() < in_flight_; });
            }
            if (failure_) std::rethrow_exception(failure_);
            const uint64_t room = out_end(next_) - out_first(next_);
            std::vector<Pcm> made(channels_);
            for (auto &m : made) m = reuse(spare_made_);
            lock.unlock();  // room made without it
            for (auto &m : made) m.resize(size_t(room));
            lock.lock();
            parts_.push_back(Part{next_, std::move(made), std::vector<size_t>(channels_, 0), channels_});
            Part &part = parts_.back();
            for (unsigned c = 0; c < channels_; ++c) {
                Job job{&part, c, first, {}};
                for (uint64_t b = first; b <= last; ++b) job.blocks.push_back(blocks_[size_t(b - first_block_)]);
                jobs_.push_back(std::move(job));
            }
            ++next_;
            // Parts from next_ on begin in block feed_first(next_) / size_ or
            // later; the input goes on into the block of received_.
            const uint64_t kept = std::min(next_ < count_ ? feed_first(next_) / size_ : last + 1, received_ / size_);
            while (first_block_ < kept && !blocks_.empty()) {
                if (spare_blocks_.size() < in_flight_ + 4) spare_blocks_.push_back(std::move(blocks_.front()));
                blocks_.pop_front(), ++first_block_;
            }
            lock.unlock();
            // One thread woken for each channel's job, not all for each.
            for (unsigned c = 0; c < channels_; ++c) work_cv_.notify_one();
        }
    }
    // The parts' output to take_ in order, as each is made (a thread of
    // its own); the lock is let go meanwhile. What take_ throws goes to the
    // caller.
    void hand_on() {
        Pcm piece;
        std::vector<const int16_t *> planes(channels_);
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            done_cv_.wait(lock, [&] { return stop_ || failure_ || (!parts_.empty() && parts_.front().remaining == 0); });
            if (stop_ || failure_) return;
            Part part = std::move(parts_.front());
            parts_.pop_front();
            handing_ = true;
            lock.unlock();
            try {
                // Interleaved a piece at a time (no room for the whole part).
                const size_t n = *std::min_element(part.count.begin(), part.count.end());
                piece.resize(kPiece * channels_);
                for (size_t at = 0; at < n; at += kPiece) {
                    const size_t k = std::min(kPiece, n - at);
                    for (unsigned c = 0; c < channels_; ++c) planes[c] = part.made[c].data() + at;
                    interleave(planes.data(), channels_, k, piece.data());
                    take_(piece.data(), k);
                }
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                lock.unlock();
                space_cv_.notify_all();
                work_cv_.notify_all();
                return;
            }
            lock.lock();
            handing_ = false;
            for (auto &m : part.made) keep(spare_made_, std::move(m));
            lock.unlock();
            space_cv_.notify_all();
            lock.lock();
        }
    }
    // Channel j.channel of part *j.part through resampler r, fresh (made or
    // cleared for it: the same state).
    using Resampler = std::unique_ptr<soxr, void (*)(soxr_t)>;
    void run(const Job &j, Resampler &r, std::vector<double> &buffer) {
        if (!r) r = new_resampler(delivered_, target_, 1);
        else if (const soxr_error_t e = soxr_clear(r.get()))
            throw std::runtime_error(std::string("resampling failed: ") + e);
        Part &p = *j.part;
        const uint64_t from = feed_first(p.index), to = feed_end(p.index);
        const bool last = p.index + 1 == count_;
        uint64_t skip = out_first(p.index) - outputs_[p.index];
        // The part's output (the last's up to the run's target: the rest
        // would not be written).
        const size_t want = p.made[j.channel].size();
        size_t &made = p.count[j.channel];
        int16_t *out = p.made[j.channel].data();
        buffer.resize(kPiece);
        // Input from `in` (null: the run's end), n sample frames; all of it
        // taken unless the part's output is whole first.
        const auto feed = [&](const int16_t *in, size_t n) {
            for (size_t done = 0;;) {
                size_t used = 0, got = 0;
                const void *ip = in ? in + done : nullptr;
                void *op = buffer.data();
                if (const soxr_error_t e = soxr_process(r.get(), in ? &ip : nullptr, n - done, &used, &op, kPiece, &got))
                    throw std::runtime_error(std::string("resampling failed: ") + e);
                done += used;
                const size_t dropped = size_t(std::min<uint64_t>(skip, got));
                skip -= dropped;
                const size_t kept = std::min(got - dropped, want - made);
                to16(buffer.data() + dropped, kept, out + made);
                made += kept;
                if (made >= want || (done == n && got == 0)) return;
                if (in && used == 0 && got == 0) throw std::runtime_error("resampling failed: no input taken");
            }
        };
        for (uint64_t x = from; x < to && made < want;) {
            const uint64_t in = arrived(x, to);
            const uint64_t b = x / size_, at = x % size_;
            const size_t n = size_t(std::min({size_ - at, to - x, in - x}));
            feed(j.blocks[size_t(b - j.first_block)]->data() + j.channel * size_ + at, n);
            x += n;
        }
        if (last) {
            if (made < want) feed(nullptr, 0);
        } else if (made < want) {
            const int16_t none = 0;
            feed(&none, 0);  // what the input fed still gives
            if (made < want) throw std::runtime_error("resampling failed: a part of the run came out short");
        }
    }
    void work() {
        try {
            Resampler r(nullptr, soxr_delete);
            std::vector<double> buffer;
            for (;;) {
                Job j;
                {
                    std::unique_lock<std::mutex> lock(m_);
                    work_cv_.wait(lock, [&] { return stop_ || letting_go_ || !jobs_.empty(); });
                    if (stop_) return;
                    if (jobs_.empty()) {
                        letting_go_ = false;
                        let_go(lock);
                        continue;
                    }
                    j = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                run(j, r, buffer);
                std::unique_lock<std::mutex> lock(m_);
                j.blocks.clear();  // under the lock: new_block sees them free
                if (--j.part->remaining) continue;  // the part's other channels are still on their way
                lock.unlock();
                done_cv_.notify_one();  // only the thread that hands on waits for parts
            }
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(m_);
                if (!failure_) failure_ = std::current_exception();
            }
            done_cv_.notify_all();
            space_cv_.notify_all();
        }
    }
    // The buffers kept for use again and the input's blocks given back,
    // one at a time, the lock let go meanwhile.
    void let_go(std::unique_lock<std::mutex> &lock) {
        for (;;) {
            Pcm pcm;
            std::shared_ptr<Block> block;
            if (!spare_made_.empty()) {
                pcm = std::move(spare_made_.back()), spare_made_.pop_back();
            } else if (!spare_blocks_.empty()) {
                block = std::move(spare_blocks_.back()), spare_blocks_.pop_back();
            } else if (!blocks_.empty()) {
                block = std::move(blocks_.back()), blocks_.pop_back();
            } else {
                return;
            }
            lock.unlock();
            pcm = Pcm();
            block.reset();
            lock.lock();
        }
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        done_cv_.notify_all();
        input_cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    unsigned channels_;
    uint64_t delivered_, target_;
    uint64_t size_;     // input sample frames of a block
    uint64_t pre_out_;  // output sample frames of kPreRoll input ones, at least
    uint64_t count_;    // parts
    std::vector<uint64_t> starts_, outputs_;
    Take take_;
    size_t in_flight_;  // parts at most between their input and the sink
    uint64_t received_ = 0, next_ = 0;  // input sample frames in (set under the lock), the next part to go
    uint64_t notify_at_ = 0;            // input waited for is told of once received_ reaches it
    std::deque<std::shared_ptr<Block>> blocks_;  // from block first_block_ on
    uint64_t first_block_ = 0;
    std::deque<Part> parts_;  // gone to the threads, in order
    std::deque<Job> jobs_;
    // Let go, for use again: blocks (free once no job holds them), the
    // parts' buffers.
    std::vector<std::shared_ptr<Block>> spare_blocks_;
    std::vector<Pcm> spare_made_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    // The resampling threads wait on the first, the one that hands on on
    // the second, the caller on the third (room for a part, or all done).
    std::condition_variable work_cv_, done_cv_, space_cv_;
    std::condition_variable input_cv_;  // the resampling threads wait on it for input
    bool stop_ = false;
    bool letting_go_ = false;     // the buffers are to be given back
    bool handing_ = false;        // a part's output is with take_
    std::exception_ptr failure_;  // of a thread
};

// The groups of a streamed run, each on a thread of its own (or on the
// caller's with one): piece p is resampled while the caller fills piece
// p + 1 and hands on what p - 1 made.
class StreamedRun::Crew {
public:
    Crew(unsigned channels, uint64_t delivered, uint64_t target, unsigned threads) : ready_(channels) {
        const unsigned k = std::max(1u, std::min(threads, channels));
        for (unsigned g = 0, first = 0; g < k; ++g) {
            const unsigned count = channels / k + (g < channels % k);
            groups_.push_back(std::make_unique<StreamGroup>(first, count, delivered, target));
            first += count;
        }
        for (Input &i : inputs_) i.pcm.assign(size_t(kPiece) * channels, 0);
        done_.assign(k, 0);
        try {
            for (unsigned g = 0; threads > 1 && g < k; ++g) threads_.emplace_back([this, g] { work(g); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Crew() { stop(); }
    // The piece to fill: kPiece sample frames of each channel in turn.
    int16_t *input() { return inputs_[jobs_ % 2].pcm.data(); }
    // The piece filled with n sample frames (end: the run's last) goes to
    // the groups; what they made before is handed to `take` (channel c's
    // samples at ready()[c], `made` of them; afterwards drop(made)).
    template <class Take>
    void submit(size_t n, bool end, const Take &take) {
        Input &in = inputs_[jobs_ % 2];
        in.n = n, in.end = end;
        if (threads_.empty()) {
            for (auto &g : groups_) g->process(in.pcm.data(), n, end);
            ++jobs_;
            gather();
        } else {
            std::unique_lock<std::mutex> lock(m_);
            wait(lock);
            gather();
            ++jobs_;
            lock.unlock();
            cv_.notify_all();
        }
        hand_on(take);
    }
    // After the last piece: the rest of the output to `take`.
    template <class Take>
    void drain(const Take &take) {
        if (!threads_.empty()) {
            std::unique_lock<std::mutex> lock(m_);
            wait(lock);
            gather();
        }
        hand_on(take);
    }

private:
    struct Input {
        std::vector<int16_t> pcm;
        size_t n = 0;
        bool end = false;
    };
    // Every group done with every piece handed to it (the lock held).
    void wait(std::unique_lock<std::mutex> &lock) {
        cv_.wait(lock, [&] {
            return !error_.empty() ||
                   std::all_of(done_.begin(), done_.end(), [&](uint64_t d) { return d == jobs_; });
        });
        if (!error_.empty()) throw std::runtime_error(error_);
    }
    // The groups' output moved to ready_ (they are idle).
    void gather() {
        for (auto &g : groups_)
            for (size_t c = 0; c < g->made().size(); ++c) {
                std::vector<double> &m = g->made()[c], &r = ready_[g->first() + c];
                r.insert(r.end(), m.begin(), m.end());
                m.clear();
            }
    }
    // What every channel has ready, to `take`; the rest kept.
    template <class Take>
    void hand_on(const Take &take) {
        size_t n = ready_[0].size();
        for (const auto &r : ready_) n = std::min(n, r.size());
        if (n) take(ready_, n);
        for (auto &r : ready_) r.erase(r.begin(), r.begin() + std::ptrdiff_t(n));
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    void work(unsigned g) {
        try {
            for (;;) {
                const Input *in = nullptr;
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait(lock, [&] { return stop_ || done_[g] < jobs_; });
                    if (stop_) return;
                    in = &inputs_[done_[g] % 2];
                }
                groups_[g]->process(in->pcm.data(), in->n, in->end);
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    ++done_[g];
                }
                cv_.notify_all();
            }
        } catch (const std::exception &e) {
            {
                const std::lock_guard<std::mutex> lock(m_);
                error_ = e.what();
            }
            cv_.notify_all();
        }
    }
    std::vector<std::unique_ptr<StreamGroup>> groups_;
    Input inputs_[2];
    std::vector<std::vector<double>> ready_;  // per channel, made and not yet handed on
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t jobs_ = 0;           // pieces handed to the groups
    std::vector<uint64_t> done_;  // per group, pieces done
    bool stop_ = false;
    std::string error_;
};

StreamedRun::StreamedRun(unsigned channels, uint64_t delivered, uint64_t target, unsigned threads, PcmSink sink,
                         uint64_t part)
    : channels_(channels), target_(target), sink_(std::move(sink)), last_(channels, 0) {
    out_.resize(size_t(kPiece) * channels);
    if (delivered == 0 || target == 0) return;
    parts_ = Parts::make(channels, delivered, target, threads, part ? part : kPart,
                         [this](const int16_t *pcm, size_t n) { hand_on(pcm, n); });
    if (!parts_) crew_ = std::make_unique<Crew>(channels, delivered, target, threads);
}

StreamedRun::~StreamedRun() = default;

void StreamedRun::push(const int16_t *pcm, size_t frames) {
    pushed_ += frames;
    if (parts_) {
        parts_->push(nullptr, pcm, frames);
        return;
    }
    if (!crew_) return;
    const auto take = [this](const std::vector<std::vector<double>> &ready, size_t n) { hand_on(ready, n); };
    for (size_t i = 0; i < frames;) {
        const size_t n = std::min(frames - i, kPiece - fill_);
        int16_t *in = crew_->input();
        for (unsigned c = 0; c < channels_; ++c)
            for (size_t k = 0; k < n; ++k) in[c * kPiece + fill_ + k] = pcm[(i + k) * channels_ + c];
        i += n, fill_ += n;
        if (fill_ == kPiece) crew_->submit(fill_, false, take), fill_ = 0;
    }
}

void StreamedRun::push(const int16_t *const *planes, size_t frames) {
    if (parts_) {
        pushed_ += frames;
        parts_->push(planes, nullptr, frames);
        return;
    }
    pushed_ += frames;
    if (!crew_) return;
    // Straight into the crew's piece, channel by channel.
    const auto take = [this](const std::vector<std::vector<double>> &ready, size_t n) { hand_on(ready, n); };
    for (size_t i = 0; i < frames;) {
        const size_t n = std::min(frames - i, kPiece - fill_);
        int16_t *in = crew_->input();
        for (unsigned c = 0; c < channels_; ++c) std::copy_n(planes[c] + i, n, in + c * kPiece + fill_);
        i += n, fill_ += n;
        if (fill_ == kPiece) crew_->submit(fill_, false, take), fill_ = 0;
    }
}

void StreamedRun::finish() {
    if (parts_) {
        parts_->finish();
        parts_->let_go_later();  // the threads end with the run
    }
    if (crew_) {
        const auto take = [this](const std::vector<std::vector<double>> &ready, size_t n) { hand_on(ready, n); };
        crew_->submit(fill_, true, take);
        crew_->drain(take);
        crew_.reset();
    }
    // Should the resampler give a sample frame less, the last is repeated
    // (silence when there is none).
    for (uint64_t at = made_; at < target_;) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, target_ - at));
        for (size_t i = 0; i < n; ++i)
            std::copy_n(last_.begin(), channels_, out_.begin() + std::ptrdiff_t(i * channels_));
        sink_(out_.data(), n);
        at += n;
    }
    made_ = target_;
}

void StreamedRun::hand_on(const int16_t *pcm, size_t n) {
    const size_t k = size_t(std::min<uint64_t>(n, target_ - made_));
    if (k == 0) return;
    sink_(pcm, k);
    std::copy_n(pcm + (k - 1) * channels_, channels_, last_.begin());
    made_ += k;
}

void StreamedRun::hand_on(const std::vector<std::vector<double>> &ready, size_t n) {
    for (size_t at = 0; at < n && made_ < target_;) {
        const size_t k = size_t(std::min<uint64_t>({n - at, kPiece, target_ - made_}));
        if (channels_ == 1) {
            to16(ready[0].data() + at, k, out_.data());
        } else {
            // Each channel made whole first, then interleaved.
            converted_.resize(k);
            for (unsigned c = 0; c < channels_; ++c) {
                to16(ready[c].data() + at, k, converted_.data());
                for (size_t i = 0; i < k; ++i) out_[i * channels_ + c] = converted_[i];
            }
        }
        sink_(out_.data(), k);
        std::copy_n(out_.begin() + std::ptrdiff_t((k - 1) * channels_), channels_, last_.begin());
        made_ += k, at += k;
    }
}

void HeldSamples::push(const int16_t *pcm, size_t frames) {
    for (size_t i = 0; i < frames;) {
        const size_t at = size_t(frames_ % kBlock);
        if (at == 0) blocks_.emplace_back(kBlock * channels_);
        const size_t n = std::min(frames - i, kBlock - at);
        std::vector<int16_t> &b = blocks_.back();
        for (unsigned c = 0; c < channels_; ++c)
            for (size_t k = 0; k < n; ++k) b[c * kBlock + at + k] = pcm[(i + k) * channels_ + c];
        i += n, frames_ += n;
    }
}

const int16_t *HeldSamples::at(unsigned c, uint64_t at, size_t &count) const {
    count = at < frames_ ? size_t(std::min<uint64_t>(kBlock - at % kBlock, frames_ - at)) : 0;
    return count ? blocks_[size_t(at / kBlock)].data() + c * kBlock + at % kBlock : nullptr;
}

void HeldSamples::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    frames_ = 0;
}

namespace {

// The held samples to `sink` as they are, interleaved again.
void pass_held(const HeldSamples &held, const PcmSink &sink) {
    const unsigned channels = held.channels();
    std::vector<int16_t> piece(kPiece * channels);
    std::vector<const int16_t *> planes(channels);
    for (uint64_t at = 0; at < held.frames();) {
        size_t n = 0;
        for (unsigned c = 0; c < channels; ++c) planes[c] = held.at(c, at, n);
        n = std::min(n, kPiece);
        interleave(planes.data(), channels, n, piece.data());
        sink(piece.data(), n);
        at += n;
    }
}

// The held samples pushed into `run`, in order.
void push_held(const HeldSamples &held, StreamedRun &run) {
    std::vector<const int16_t *> planes(held.channels());
    for (uint64_t at = 0; at < held.frames();) {
        size_t n = 0;
        for (unsigned c = 0; c < held.channels(); ++c) planes[c] = held.at(c, at, n);
        run.push(planes.data(), n);
        at += n;
    }
}

}  // namespace

void resample(const HeldSamples &held, uint64_t target, unsigned threads, const PcmSink &sink) {
    if (held.frames() == target) {  // as they are
        pass_held(held, sink);
        return;
    }
    // The held run streamed: the same samples as when its count is known
    // before it arrives.
    StreamedRun run(held.channels(), held.frames(), target, threads, sink);
    push_held(held, run);
    run.finish();
}

std::vector<int16_t> resample_to(const int16_t *pcm, size_t frames, unsigned channels, uint64_t target,
                                 unsigned threads) {
    HeldSamples held(channels);
    held.push(pcm, frames);
    std::vector<int16_t> out;
    out.reserve(size_t(target) * channels);
    resample(held, target, threads ? threads : usable_cpus(),
             [&](const int16_t *p, size_t n) { out.insert(out.end(), p, p + n * channels); });
    return out;
}

RunResampler::RunResampler(unsigned channels, bool active, Sink sink)
    : active_(active), sink_(std::move(sink)), held_(channels) {}

RunResampler::~RunResampler() = default;

void RunResampler::expect(uint64_t delivered, uint64_t target) {
    if (!active_ || expected_) return;
    expected_.emplace(delivered, target);
    if (delivered != target)
        stream_ = std::make_unique<StreamedRun>(held_.channels(), delivered, target, usable_cpus(), sink_);
    if (held_.frames() == 0) return;
    // The samples that came before the count: on the way the rest go.
    if (stream_) {
        push_held(held_, *stream_);
    } else {
        passed_ += held_.frames();
        pass_held(held_, sink_);
    }
    held_.clear();
}

void RunResampler::push(const int16_t *pcm, size_t frames) {
    if (!active_ || (expected_ && !stream_)) {
        passed_ += frames;
        sink_(pcm, frames);
        return;
    }
    if (stream_) {
        stream_->push(pcm, frames);
        return;
    }
    held_.push(pcm, frames);
}

void RunResampler::finish(const std::function<uint64_t(uint64_t)> &target) {
    if (!active_) return;
    if (expected_) {
        const uint64_t delivered = stream_ ? stream_->pushed() : passed_, wanted = target(delivered);
        if (delivered != expected_->first || wanted != expected_->second)
            throw RunCountMismatch(fmt::format("resampling failed: the run was to deliver {} samples (to "
                                                 "become {}) and delivered {} (to become {}): the input changed "
                                                 "between its two readings",
                                                 expected_->first, expected_->second, delivered, wanted));
        if (stream_) stream_->finish();  // kept to the end: its threads may still give memory back
        return;
    }
    resample(held_, target(held_.frames()), usable_cpus(), sink_);
    held_.clear();
}

std::string lock_history_note(uint64_t delivered, uint64_t nominal) {
    return fmt::format("locked to the picture: {} samples resampled to {}", delivered, nominal);
}

std::string rate_history_note(uint32_t from, uint32_t to) {
    return fmt::format("resampled from {} Hz to {} Hz", from, to);
}

}  // namespace dvaudio
