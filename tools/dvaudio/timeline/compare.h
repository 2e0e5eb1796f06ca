// `extract --audio-from compare`: the DV frames' audio against a container's
// PCM track, frame by frame, sample for sample.
#ifndef DVAUDIO_TIMELINE_COMPARE_H
#define DVAUDIO_TIMELINE_COMPARE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decode/decode.h"
#include "source/container.h"

namespace dvaudio {

// The DV frames' audio against a container track, frame by frame.
class Comparison {
public:
    Comparison(ByteSource &bytes, const PcmTrack &track) : reader_(bytes, track), track_(track) {}
    void frame(uint64_t index, const DecodedFrame &d) {
        if (stopped_) return;
        if (d.kind != FrameKind::audio) {
            stop(index, "a frame without audio; the two cannot be kept in step after it");
            return;
        }
        const unsigned ch = d.config.channels();
        if (ch != track_.channels || uint32_t(d.config.rate) != track_.rate) {
            stop(index, fmt::format("the DV audio is {} Hz, {} channels; the track {} Hz, {} channels", d.config.rate,
                                    ch, track_.rate, track_.channels));
            return;
        }
        buf_.resize(size_t(d.count) * ch);
        const size_t got = reader_.read(buf_.data(), d.count);
        for (size_t i = 0; i < got * ch; ++i)
            if (buf_[i] != d.pcm[i]) {
                if (!first_) first_ = {index, samples_ + i / ch};
                ++differ_;
            }
        samples_ += got;
        compared_ = index + 1;
        if (got < d.count) stop(index, "the track ends here");
    }
    std::string text() const {
        std::string s = differ_ == 0 ? fmt::format("the DV audio and the container's PCM {} agree sample for sample "
                                                   "over {} sample frames (frames 0-{})",
                                                   track_.name, samples_, compared_ ? compared_ - 1 : 0)
                                     : fmt::format("the DV audio and the container's PCM {} differ: {} samples "
                                                   "of {} sample frames, the first at sample frame {} (frame {})",
                                                   track_.name, differ_, samples_, first_->second, first_->first);
        if (stopped_) s += fmt::format("; compared up to frame {}: {}", stop_frame_, why_);
        return s;
    }
    bool agree() const { return differ_ == 0 && !stopped_; }

private:
    void stop(uint64_t index, std::string why) {
        stopped_ = true;
        stop_frame_ = index;
        why_ = std::move(why);
    }
    PcmReader reader_;
    PcmTrack track_;
    std::vector<int16_t> buf_;
    uint64_t samples_ = 0, differ_ = 0, compared_ = 0, stop_frame_ = 0;
    std::optional<std::pair<uint64_t, uint64_t>> first_;
    bool stopped_ = false;
    std::string why_;
};

}  // namespace dvaudio

#endif
