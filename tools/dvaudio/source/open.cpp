// The frame source for any input: a container's index, or the raw DIF
// stream reader; a container whose index is lost, scanned as a raw stream.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "source/container.h"
#include "source/open.h"
#include "source/raw_dif.h"

namespace dvaudio {

namespace {

// A source that is not seekable, with its first bytes (read to detect the
// container) served again.
class ReplaySource final : public ByteSource {
public:
    ReplaySource(ByteSource &in, const uint8_t *head, size_t n) : in_(in), head_(head, head + n) {}
    const std::string &name() const override { return in_.name(); }
    std::optional<uint64_t> size() const override { return in_.size(); }
    bool seekable() const override { return false; }
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        size_t done = 0;
        if (offset < head_.size()) {
            done = std::min(n, head_.size() - size_t(offset));
            std::memcpy(dst, head_.data() + offset, done);
            if (done < n && head_.size() < kContainerHeadBytes) return done;  // the input ended in its head
            offset = head_.size();
        }
        return done + (done < n ? in_.read_at(offset, dst + done, n - done) : 0);
    }

private:
    ByteSource &in_;
    std::vector<uint8_t> head_;
};

// A frame source that owns the byte source it reads.
class OwningSource final : public FrameSource {
public:
    // From a pipe, small windows: frames go on as they arrive.
    explicit OwningSource(std::unique_ptr<ByteSource> bytes)
        : bytes_(std::move(bytes)), frames_(raw_dif_source(*bytes_, kRawMinWindow)) {}
    bool next_batch(Batch &batch, size_t max_frames) override { return frames_->next_batch(batch, max_frames); }
    uint64_t position() const override { return frames_->position(); }
    const InputDescription &description() const override { return frames_->description(); }

private:
    std::unique_ptr<ByteSource> bytes_;
    std::unique_ptr<FrameSource> frames_;
};

// The bytes [base, end) of a file, as an input of their own.
class RangeSource final : public ByteSource {
public:
    RangeSource(ByteSource &in, uint64_t base, uint64_t end) : in_(in), base_(base), size_(end - base) {}
    const std::string &name() const override { return in_.name(); }
    std::optional<uint64_t> size() const override { return size_; }
    bool seekable() const override { return true; }
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        return offset >= size_ ? 0 : in_.read_at(base_ + offset, dst, size_t(std::min<uint64_t>(n, size_ - offset)));
    }
    size_t read_arriving(uint64_t offset, uint8_t *dst, size_t n, const std::function<void(size_t)> &ready) override {
        return offset >= size_ ? 0
                               : in_.read_arriving(base_ + offset, dst, size_t(std::min<uint64_t>(n, size_ - offset)), ready);
    }

private:
    ByteSource &in_;
    uint64_t base_, size_;
};

// A container whose index is lost: its media scanned for DV frames as a raw
// DIF stream is, with the loss said once, before the first frame (the bytes
// before the media, the container's headers, are its span).
class ScannedSource final : public FrameSource {
public:
    ScannedSource(ByteSource &in, ContainerKind kind, const IndexLost &lost)
        : media_(in, lost.data, lost.end), frames_(raw_dif_source(media_)),
          note_{0, lost.data, std::string(lost.what()) + "; the DV frames were found by scanning the file for them", 0} {
        description_.format = container_name(kind);
    }
    bool next_batch(Batch &batch, size_t max_frames) override {
        const bool more = frames_->next_batch(batch, max_frames);
        const uint64_t base = note_.bytes;
        for (Frame &f : batch.frames) f.offset += base;
        for (Skipped &s : batch.skipped) s.offset += base;
        if (!noted_) {
            noted_ = true;
            batch.skipped.insert(batch.skipped.begin(), note_);
            description_.tracks = frames_->description().tracks;
            return true;
        }
        if (description_.tracks.empty()) description_.tracks = frames_->description().tracks;
        return more;
    }
    uint64_t position() const override { return note_.bytes + frames_->position(); }
    const InputDescription &description() const override { return description_; }

private:
    RangeSource media_;
    std::unique_ptr<FrameSource> frames_;
    Skipped note_;
    bool noted_ = false;
    InputDescription description_;
};

}  // namespace

std::unique_ptr<FrameSource> open_frame_source(ByteSource &in, std::vector<PcmTrack> *pcm,
                                               std::unique_ptr<FrameSource> *again) {
    if (again) again->reset();
    uint8_t head[kContainerHeadBytes];
    const size_t n = in.read_at(0, head, sizeof head);
    const ContainerKind kind = detect_container(head, n);
    if (kind == ContainerKind::raw) {
        if (in.seekable()) return raw_dif_source(in);
        return std::make_unique<OwningSource>(std::make_unique<ReplaySource>(in, head, n));
    }
    // A pipe is refused here, by the reader.
    ContainerIndex index;
    try {
        index = read_container(kind, in);
    } catch (const IndexLost &lost) {
        return std::make_unique<ScannedSource>(in, kind, lost);
    }
    if (pcm) *pcm = index.pcm;
    if (again) *again = indexed_frame_source(in, index);
    return indexed_frame_source(in, std::move(index));
}

}  // namespace dvaudio
