// The frame source for any input: a container's index, or the raw DIF
// stream reader.
#include <algorithm>
#include <cstring>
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

}  // namespace

std::unique_ptr<FrameSource> open_frame_source(ByteSource &in, std::vector<PcmTrack> *pcm) {
    uint8_t head[kContainerHeadBytes];
    const size_t n = in.read_at(0, head, sizeof head);
    const ContainerKind kind = detect_container(head, n);
    if (kind == ContainerKind::raw) {
        if (in.seekable()) return raw_dif_source(in);
        return std::make_unique<OwningSource>(std::make_unique<ReplaySource>(in, head, n));
    }
    // A pipe is refused here, by the reader.
    ContainerIndex index = read_container(kind, in);
    if (pcm) *pcm = index.pcm;
    return indexed_frame_source(in, std::move(index));
}

}  // namespace dvaudio
