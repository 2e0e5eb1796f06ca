// The container's PCM tracks as the frames' audio: where the DV frames carry
// none (an edited movie keeps its sound in a track of its own) or the user
// asks for the tracks. Every frame in stream order gets the tracks' samples
// of its place in the movie, as if it carried them: from then on the
// timeline, the files, their names and stamps, and the report treat them
// as any frame's audio.
#ifndef DVAUDIO_DECODE_TRACK_AUDIO_H
#define DVAUDIO_DECODE_TRACK_AUDIO_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "source/container.h"

namespace dvaudio {

// Rules:
//   - The tracks are one configuration: the tracks' channels in track
//     order (at most 16), their rate, 16-bit, of the system `dsf` (the
//     frames').
//   - A frame takes the nominal sample count of its place (the cadence of
//     the tracks' rate); its first sample is the one its presentation time
//     gives when the tracks are behind it by more than half a frame (the
//     frames before it lost), else the next one. A frame past the tracks'
//     end gets silence; what the tracks that have begun by then hold past
//     the last frame goes to the last frame, so that nothing of them is
//     lost.
//   - The frame keeps its own recording metadata (timecode, date, REC marks);
//     it is locked, without dropouts.
class TrackAudio {
public:
    using FrameSink = std::function<void(const Frame &, const DecodedFrame &)>;
    using SkippedSink = std::function<void(const Skipped &)>;
    // Throws InputError when the tracks cannot be read together (TrackMix).
    TrackAudio(ByteSource &in, const std::vector<PcmTrack> &tracks, uint8_t dsf, bool measure);
    void set_sinks(FrameSink frame, SkippedSink skipped);
    // The frames and skipped spans of the input in stream order; each is
    // handed on once the frame before it is complete.
    void frame(const Frame &frame, const DecodedFrame &own);
    void skipped(const Skipped &skipped);
    // The last frame, with the rest of the tracks.
    void finish();

    const TrackMix &mix() const { return mix_; }
    const Config &config() const { return config_; }
    // "the container's PCM stream 1"
    std::string text() const { return tracks_text(mix_.tracks()); }
    // The same of the tracks that channels (0-based) of the configuration
    // come from; "the container's PCM track 2, channel 1" for one channel
    // of a track of several.
    std::string text(const std::vector<unsigned> &channels) const;
    // The tracks that channels (0-based) of the configuration come from, in
    // track order; every track when none does.
    std::vector<PcmTrack> tracks_of(const std::vector<unsigned> &channels) const;
    // "channel 3 (stream 2, channel 1)": channel k of the configuration.
    std::string channel_name(unsigned k) const;
    // Sample frames the tracks held past the last frame (given to it).
    uint64_t past_end() const { return past_end_; }

private:
    void flush();
    TrackMix mix_;
    Config config_;
    bool measure_;
    FrameSink frame_sink_;
    SkippedSink skipped_sink_;
    uint64_t placed_ = 0;  // frames given samples
    // The frame that waits for the next one (or for the end).
    std::optional<Frame> held_;
    std::vector<uint8_t> held_bytes_;
    DecodedFrame out_;
    uint64_t past_end_ = 0;
};

}  // namespace dvaudio

#endif
