// `extract --audio-from compare`: the DV frames' audio against a container's
// PCM tracks (read together, their channels in track order), frame by
// frame, sample for sample, over the channels both have.
#ifndef DVAUDIO_TIMELINE_COMPARE_H
#define DVAUDIO_TIMELINE_COMPARE_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decode/decode.h"
#include "source/container.h"

namespace dvaudio {

// The DV frames' audio against the container's tracks, frame by frame.
class Comparison {
public:
    Comparison(ByteSource &bytes, const std::vector<PcmTrack> &tracks) : mix_(bytes, tracks) {}
    void frame(uint64_t index, const DecodedFrame &d) {
        // Frames after the first stop are ignored, so the frame and reason kept are those of the
        // first stop.
        if (stopped_) return;
        // Such a frame gives no sample count to read from the tracks, so their position could not
        // be moved on by the right amount.
        if (d.kind != FrameKind::audio) {
            stop(index, "a frame without audio; the two cannot be kept in step after it");
            return;
        }
        const unsigned ch = d.config.channels(), track = mix_.channels();
        if (uint32_t(d.config.rate) != mix_.rate()) {
            stop(index, fmt::format("the DV audio is {} Hz, the tracks {} Hz", d.config.rate, mix_.rate()));
            return;
        }
        if (dv_channels_ && *dv_channels_ != ch) {
            stop(index, fmt::format("the DV audio changes to {} channels", ch));
            return;
        }
        dv_channels_ = ch;
        const unsigned common = std::min(ch, track);
        // The buffer has the tracks' channel count, not the DV audio's, so the two sides are
        // stepped through with different strides. With 4 DV channels and 2 in the tracks, channel
        // 1 of sample frame 3 is buf_[7] against d.pcm[13].
        buf_.resize(size_t(d.count) * track);
        const size_t got = mix_.read(buf_.data(), d.count);
        for (size_t f = 0; f < got; ++f)
            for (unsigned k = 0; k < common; ++k)
                if (buf_[f * track + k] != d.pcm[f * ch + k]) {
                    // samples_ is raised only after the loops, so samples_ + f is the position
                    // since the start of the comparison and not within this frame.
                    if (!first_) first_ = {index, samples_ + f};
                    // Counts single samples: a sample frame that differs in two channels adds 2
                    // here but 1 to samples_.
                    ++differ_;
                }
        samples_ += got;
        compared_ = index + 1;
        // What a short read did deliver has been compared and counted by now; only the rest of the
        // frame is left out.
        if (got < d.count) stop(index, "the tracks end here");
    }
    std::string text() const {
        const std::string what = fmt::format("the DV audio and {}", tracks_text(mix_.tracks()));
        if (samples_ == 0)
            return fmt::format("{} could not be compared: at frame {}, {}", what, stop_frame_, why_);
        // samples_ above 0 means that at least one frame was compared, so compared_ - 1 cannot
        // wrap; and first_ is set whenever differ_ is not 0, so reading it in the other branch is
        // sound.
        std::string s = differ_ == 0 ? fmt::format("{} agree sample for sample{} over {} sample frames (frames 0-{})",
                                                   what, channels_text(), samples_, compared_ - 1)
                                     : fmt::format("{} differ{}: {} samples of {} sample frames, the first at "
                                                   "sample frame {} (frame {})",
                                                   what, channels_text(), differ_, samples_, first_->second,
                                                   first_->first);
        if (stopped_) s += fmt::format("; compared up to frame {}: {}", stop_frame_, why_);
        return s;
    }
    // Any stop counts as no agreement, even where all samples up to it matched, and so does a
    // comparison of no samples.
    bool agree() const { return differ_ == 0 && !stopped_ && samples_ > 0; }

private:
    // " in channels 1-2 (4 channels in the DV audio, 2 in the track)" when
    // the two differ in channel count.
    std::string channels_text() const {
        // text() asks for this only once samples were compared, when dv_channels_ is set; the 0 is
        // just a fallback.
        const unsigned ch = dv_channels_.value_or(0), track = mix_.channels();
        if (ch == track) return "";
        const unsigned common = std::min(ch, track);
        return fmt::format(" in channel{} {} ({} channels in the DV audio, {} in the track{})", common == 1 ? "" : "s",
                           common == 1 ? "1" : fmt::format("1-{}", common), ch, track,
                           mix_.tracks().size() == 1 ? "" : "s");
    }
    void stop(uint64_t index, std::string why) {
        stopped_ = true;
        stop_frame_ = index;
        why_ = std::move(why);
    }
    TrackMix mix_;
    std::vector<int16_t> buf_;
    std::optional<unsigned> dv_channels_;
    // samples_ is in sample frames, differ_ in single samples, and compared_ is one past the index
    // of the last frame compared.
    uint64_t samples_ = 0, differ_ = 0, compared_ = 0, stop_frame_ = 0;
    // The input frame's index, then the sample frame since the start, of the first difference.
    std::optional<std::pair<uint64_t, uint64_t>> first_;
    bool stopped_ = false;
    std::string why_;
};

}  // namespace dvaudio

#endif
