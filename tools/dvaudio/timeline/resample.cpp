#include "timeline/resample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <soxr.h>

#include "core/cpus.h"
#include "timeline/pcm16.h"

namespace dvaudio {

namespace {

constexpr size_t kBlock = size_t(1) << 16;  // sample frames of a held block
constexpr size_t kPiece = 16384;            // sample frames of a piece handed on

// The resampler's output of 16-bit input, full scale 1, back to 16 bits
// (an exact scaling: the same as resampling the samples as they are).
int16_t to16(double v) { return round_to_16(v * 32768); }

// A group of adjacent channels through one resampler: the held samples of
// its channels handed in block by block (16-bit, one buffer per channel),
// the output taken per channel, back in 16 bits.
class Group {
public:
    Group(const HeldSamples &held, unsigned first, unsigned count, uint64_t target)
        : held_(held), first_(first), count_(count), in_(count), out_(count),
          got_(count, std::vector<double>(kPiece)) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_S, SOXR_FLOAT64_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_HI_PREC_CLOCK);
        // The run's own count against the count wanted: the ratio of the
        // two rates, whatever they are.
        soxr_error_t e = nullptr;
        r_.reset(soxr_create(double(held.frames()), double(target), count, &e, &io, &quality, nullptr));
        if (e || !r_) throw std::runtime_error(std::string("resampling failed: ") + (e ? e : "no resampler"));
    }
    // Up to `want` sample frames into the group's channels of `out`; fewer
    // only at the end of the resampler's output.
    size_t make(std::vector<std::vector<int16_t>> &out, size_t want) {
        size_t made = 0;
        while (made < want) {
            size_t n = 0, used = 0, got = 0;
            for (unsigned c = 0; c < count_; ++c) {
                in_[c] = held_.at(first_ + c, at_, n);
                out_[c] = got_[c].data() + made;
            }
            // A null input once the run is in: the resampler's tail.
            if (const soxr_error_t e =
                    soxr_process(r_.get(), n ? in_.data() : nullptr, n, &used, out_.data(), want - made, &got))
                throw std::runtime_error(std::string("resampling failed: ") + e);
            at_ += used, made += got;
            if (n == 0 && got == 0) break;
        }
        for (unsigned c = 0; c < count_; ++c)
            std::transform(got_[c].begin(), got_[c].begin() + std::ptrdiff_t(made), out[first_ + c].begin(), to16);
        return made;
    }

private:
    const HeldSamples &held_;
    unsigned first_, count_;
    uint64_t at_ = 0;  // the next sample frame to go in
    std::unique_ptr<soxr, void (*)(soxr_t)> r_{nullptr, soxr_delete};
    std::vector<const void *> in_;
    std::vector<void *> out_;
    std::vector<std::vector<double>> got_;  // per channel, full scale 1
};

// Pieces of the output made by the groups on threads of their own, two at a
// time: the groups make the next while the caller takes the last.
class Crew {
public:
    Crew(const HeldSamples &held, uint64_t target, unsigned threads) : target_(target) {
        const unsigned n = held.channels(), k = std::max(1u, std::min(threads, n));
        for (unsigned g = 0, first = 0; g < k; ++g) {
            const unsigned count = n / k + (g < n % k);
            groups_.push_back(std::make_unique<Group>(held, first, count, target));
            first += count;
        }
        for (Slot &s : slots_) {
            s.out.assign(n, std::vector<int16_t>(kPiece));
            s.made.assign(k, 0);
        }
        try {
            for (unsigned g = 0; k > 1 && g < k; ++g) threads_.emplace_back([this, g] { work(g); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Crew() { stop(); }
    // Piece p (in turn from 0): its channels' samples and how many.
    const std::vector<std::vector<int16_t>> &piece(uint64_t p, size_t &made) {
        Slot &s = slots_[p % 2];
        if (threads_.empty()) {
            made = groups_[0]->make(s.out, want(p));
            return s.out;
        }
        std::unique_lock<std::mutex> lock(m_);
        if (p > 0) {  // the piece before is taken: its slot free again
            slots_[(p - 1) % 2].done = 0;
            taken_ = p;
            cv_.notify_all();
        }
        cv_.wait(lock, [&] { return s.done == groups_.size() || !error_.empty(); });
        if (!error_.empty()) throw std::runtime_error(error_);
        made = *std::min_element(s.made.begin(), s.made.end());
        return s.out;
    }

private:
    struct Slot {
        std::vector<std::vector<int16_t>> out;  // per channel
        std::vector<size_t> made;              // per group
        size_t done = 0;                       // groups done with it
    };
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    // The sample frames of piece p: kPiece up to the target.
    size_t want(uint64_t p) const {
        return size_t(std::min<uint64_t>(kPiece, target_ - std::min(target_, p * kPiece)));
    }
    void work(unsigned g) {
        try {
            for (uint64_t p = 0;; ++p) {
                Slot &s = slots_[p % 2];
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait(lock, [&] { return stop_ || p < taken_ + 2; });
                    if (stop_) return;
                }
                const size_t w = want(p), made = groups_[g]->make(s.out, w);
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    s.made[g] = made;
                    ++s.done;
                }
                cv_.notify_all();
                if (made < w || w == 0) return;
            }
        } catch (const std::exception &e) {
            {
                const std::lock_guard<std::mutex> lock(m_);
                error_ = e.what();
            }
            cv_.notify_all();
        }
    }
    uint64_t target_;
    std::vector<std::unique_ptr<Group>> groups_;
    Slot slots_[2];
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t taken_ = 0;  // pieces taken by the caller
    bool stop_ = false;
    std::string error_;
};

}  // namespace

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

void resample(const HeldSamples &held, uint64_t target, unsigned threads, const PcmSink &sink) {
    const unsigned channels = held.channels();
    std::vector<int16_t> piece(kPiece * channels), last(channels, 0);
    uint64_t made = 0;
    if (held.frames() == target) {  // as they are
        for (uint64_t at = 0; at < target;) {
            size_t n = 0;
            for (unsigned c = 0; c < channels; ++c) {
                const int16_t *p = held.at(c, at, n);
                n = std::min(n, kPiece);
                for (size_t i = 0; i < n; ++i) piece[i * channels + c] = p[i];
            }
            sink(piece.data(), n);
            at += n;
        }
        return;
    }
    if (held.frames() > 0 && target > 0) {
        Crew crew(held, target, threads);
        for (uint64_t p = 0; made < target; ++p) {
            size_t n = 0;
            const std::vector<std::vector<int16_t>> &out = crew.piece(p, n);
            for (unsigned c = 0; c < channels; ++c)
                for (size_t i = 0; i < n; ++i) piece[i * channels + c] = out[c][i];
            if (n == 0) break;
            sink(piece.data(), n);
            std::copy_n(piece.begin() + std::ptrdiff_t((n - 1) * channels), channels, last.begin());
            made += n;
            if (n < kPiece) break;
        }
    }
    // Should the resampler give a sample frame less, the last is repeated
    // (silence when there is none).
    for (uint64_t at = made; at < target;) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, target - at));
        for (size_t i = 0; i < n; ++i)
            std::copy_n(last.begin(), channels, piece.begin() + std::ptrdiff_t(i * channels));
        sink(piece.data(), n);
        at += n;
    }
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

void RunResampler::push(const int16_t *pcm, size_t frames) {
    if (!active_) {
        sink_(pcm, frames);
        return;
    }
    held_.push(pcm, frames);
}

void RunResampler::finish(const std::function<uint64_t(uint64_t)> &target) {
    if (!active_) return;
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
