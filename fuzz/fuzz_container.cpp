// The tool's container readers: an input indexed by the reader its magic
// names (without one, the first byte chooses among the four), then every
// frame read through the indexed frame source and every PCM track through
// PcmReader. The input lives in an exactly sized allocation: a read outside
// it is a fault.
#include <cstring>
#include <optional>
#include <string>

#include "core/errors.h"
#include "fuzz_common.h"
#include "source/container.h"

namespace {

class ExactSource final : public dvaudio::ByteSource {
public:
    ExactSource(const uint8_t *data, size_t size) : bytes_(data, size) {}
    const std::string &name() const override { return name_; }
    std::optional<uint64_t> size() const override { return bytes_.n; }
    bool seekable() const override { return true; }
    size_t read_at(uint64_t offset, uint8_t *dst, size_t n) override {
        if (offset >= bytes_.n) return 0;
        const size_t got = std::min<size_t>(n, bytes_.n - size_t(offset));
        std::memcpy(dst, bytes_.p + offset, got);
        return got;
    }

private:
    dvfuzz::Exact bytes_;
    std::string name_ = "fuzz";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace dvaudio;
    static const ContainerKind kinds[4] = {ContainerKind::avi, ContainerKind::quicktime, ContainerKind::matroska,
                                           ContainerKind::mxf};
    ContainerKind kind = detect_container(data, size);
    if (kind == ContainerKind::raw) kind = kinds[size ? data[0] & 3 : 0];
    ExactSource in(data, size);
    ContainerIndex index;
    try {
        index = read_container(kind, in);
    } catch (const InputError &) {
        return 0;
    }
    for (const FrameEntry &e : index.frames) dvfuzz::check(e.gap || e.size <= kMaxFrameBytes, "frame entry too large");
    const std::vector<PcmTrack> pcm = index.pcm;
    const size_t entries = index.frames.size(), problems = index.problems.size();
    auto frames = indexed_frame_source(in, std::move(index));
    Batch batch;
    size_t handed = 0, skipped = 0;
    while (frames->next_batch(batch, 5)) {
        dvfuzz::check(batch.first_index == handed, "batches out of order");
        for (const Frame &f : batch.frames) {
            if (f.kind == Frame::Kind::gap) {
                dvfuzz::check(f.data == nullptr && f.length == 0, "a gap with bytes");
                continue;
            }
            dvfuzz::check(f.length == 0 || (f.data >= batch.buffer.data() &&
                                            f.data + f.length <= batch.buffer.data() + batch.buffer.size()),
                          "frame outside its batch's buffer");
            dvfuzz::check(f.length == 0 || std::memcmp(f.data, data + f.offset, f.length) == 0,
                          "frame bytes are not the input's");
        }
        handed += batch.frames.size();
        skipped += batch.skipped.size();
    }
    dvfuzz::check(handed == entries && skipped == problems, "frames or problems lost");
    std::vector<int16_t> samples(4096);
    for (const PcmTrack &t : pcm) {
        dvfuzz::check(t.channels > 0 && t.channels <= 64, "PCM track without channels");
        PcmReader reader(in, t);
        size_t total = 0;
        // A silence extent may be long: a million sample frames are enough.
        for (size_t n; total < 1000000 && (n = reader.read(samples.data(), samples.size() / t.channels)) > 0;) total += n;
    }
    return 0;
}
