// The frame source over a container's index: the frames of a batch are read
// in as few positioned reads as their places in the file allow, or, once
// lend_in_place asked for it, lent in place from the mapped file as the raw
// reader lends them (nothing copied; check_batch tells of a file that
// shrank meanwhile).
#include <algorithm>
#include <optional>

#include "source/container.h"

namespace dvaudio {

namespace {

// A batch's bytes at most (one frame more when a single frame is larger).
constexpr uint64_t kBatchBytes = 32u << 20;
// Bytes between frames that one read may take in beside the frames' own:
// half the frames' bytes, and this much more.
constexpr uint64_t kSlack = 256u << 10;

class IndexedSource final : public FrameSource {
public:
    IndexedSource(ByteSource &in, ContainerIndex index) : in_(in), index_(std::move(index)), size_(in.size()) {}

    bool next_batch(Batch &batch, size_t max_frames) override;
    uint64_t position() const override { return position_; }
    const InputDescription &description() const override { return index_.description; }
    void lend_in_place() override { in_place_ = in_.seekable() && in_.size().value_or(0) > 0; }
    void check_batch(const Batch &batch) const override {
        if (const auto [from, to] = span(batch); to > from) in_.check_mapped(from, to);
    }

private:
    // The bytes the frames of a batch lie in, lent or not.
    static std::pair<uint64_t, uint64_t> span(const Batch &batch) {
        uint64_t from = UINT64_MAX, to = 0;
        for (const Frame &f : batch.frames)
            if (f.data) from = std::min(from, f.offset), to = std::max(to, f.offset + f.length);
        return {from, to};
    }
    struct Read {
        uint64_t start, end;  // bytes of the input
        uint64_t frames;      // bytes of frames in it
        size_t at;            // where in the buffer
        size_t got;           // bytes the read returned
        const uint8_t *bytes;  // where they are: the buffer at `at`, or the mapped file
    };
    // Bytes of an entry that the input holds.
    uint64_t present(const FrameEntry &e) const {
        const uint64_t size = std::min<uint64_t>(e.size, kMaxFrameBytes);
        if (!size_) return size;
        return e.offset >= *size_ ? 0 : std::min(size, *size_ - e.offset);
    }
    ByteSource &in_;
    ContainerIndex index_;
    std::optional<uint64_t> size_;
    size_t next_ = 0;     // next entry
    size_t problem_ = 0;  // next problem
    uint64_t position_ = 0;
    std::vector<Read> reads_;
    std::vector<size_t> read_of_;  // the read of each entry of the batch
    bool in_place_ = false;        // lend the frames from the mapped file
    bool lent_ = false;            // the batch's frames were lent
};

bool IndexedSource::next_batch(Batch &batch, size_t max_frames) {
    const auto &entries = index_.frames;
    const auto &problems = index_.problems;
    // The pages of the frames lent last time may go.
    if (lent_)
        if (const auto [from, to] = span(batch); to > from) in_.unmap(from, to);
    batch.frames.clear();
    batch.skipped.clear();
    batch.first_index = next_;
    if (next_ >= entries.size() && problem_ >= problems.size()) {
        batch.buffer.clear();
        return false;
    }
    // Plan the reads.
    reads_.clear();
    read_of_.clear();
    uint64_t total = 0;
    size_t end = next_;
    const size_t max = std::max<size_t>(max_frames, 1);
    for (; end < entries.size() && end - next_ < max; ++end) {
        const FrameEntry &e = entries[end];
        const uint64_t bytes = e.gap ? 0 : present(e);
        if (bytes == 0) {
            read_of_.push_back(SIZE_MAX);
            continue;
        }
        if (!reads_.empty()) {
            Read &r = reads_.back();
            const uint64_t grow = e.offset >= r.end ? e.offset + bytes - r.end : 0;
            const uint64_t holes = (r.end - r.start) - r.frames + (e.offset >= r.end ? e.offset - r.end : 0);
            if (e.offset >= r.end && holes <= (r.frames + bytes) / 2 + kSlack && total + grow <= kBatchBytes) {
                r.end = e.offset + bytes;
                r.frames += bytes;
                total += grow;
                read_of_.push_back(reads_.size() - 1);
                continue;
            }
            if (total + bytes > kBatchBytes) break;
        }
        const size_t at = ByteBuffer::place(size_t(total), e.offset);
        reads_.push_back({e.offset, e.offset + bytes, bytes, at, 0, nullptr});
        total = at + bytes;
        read_of_.push_back(reads_.size() - 1);
    }
    batch.buffer.clear();  // nothing in it is needed
    // In place, each read's bytes are a view of the mapped file (the size
    // at open bounds every read); without a mapping they are read into the
    // buffer.
    lent_ = in_place_;
    for (Read &r : reads_)
        if (lent_ && !(r.bytes = in_.map(r.start, r.end))) lent_ = in_place_ = false;
    if (!lent_) batch.buffer.resize(size_t(total));
    for (Read &r : reads_) {
        if (lent_) {
            r.got = size_t(r.end - r.start);
        } else {
            r.bytes = batch.buffer.data() + r.at;
            r.got = in_.read_at(r.start, batch.buffer.data() + r.at, size_t(r.end - r.start));
        }
        position_ = std::max(position_, r.start + r.got);
    }
    for (size_t i = next_; i < end; ++i) {
        const FrameEntry &e = entries[i];
        Frame f;
        f.offset = e.offset;
        f.time = e.time;
        const size_t ri = read_of_[i - next_];
        if (e.gap) {
            f.kind = Frame::Kind::gap;
        } else if (ri == SIZE_MAX) {
            f.kind = Frame::Kind::damaged;
        } else {
            const Read &r = reads_[ri];
            const uint64_t skip = e.offset - r.start;
            const uint64_t have = r.got > skip ? std::min<uint64_t>(r.got - skip, present(e)) : 0;
            f.data = have ? r.bytes + skip : nullptr;
            f.length = uint32_t(have);
            f.kind = have == e.size ? Frame::Kind::whole : Frame::Kind::damaged;
        }
        batch.frames.push_back(f);
    }
    // The problems up to the last frame of the batch; at the end, all.
    while (problem_ < problems.size() && (end >= entries.size() || problems[problem_].before_frame < end)) {
        const ContainerProblem &p = problems[problem_++];
        batch.skipped.push_back({p.offset, p.bytes, p.message, std::min<uint64_t>(p.before_frame, entries.size())});
    }
    next_ = end;
    return true;
}

}  // namespace

std::unique_ptr<FrameSource> indexed_frame_source(ByteSource &in, ContainerIndex index) {
    return std::make_unique<IndexedSource>(in, std::move(index));
}

}  // namespace dvaudio
