// `--framemd5 FILE`: fixity per DV frame, one line per frame and audio
// stream with the MD5 of that frame's audio packet, in the framemd5 form
// (version 2) that other tools print for the same stream read the same way.
//
// The streams are the stereo pairs a DV frame carries: each DIF channel's
// two halves for 16-bit audio, each half's two channels for 12-bit audio.
// A packet is the pair's samples of one frame, interleaved, 16-bit
// little-endian, as the library delivers them (error codes in place; no
// concealment). The time base is 1/sample rate and dts counts the stream's
// samples. A frame without audio keeps its place: a line of size 0 (the
// MD5 of nothing) per stream, so that line N always belongs to frame N.
//
// Where the audio written is the container's PCM tracks' (decode/track_audio.h),
// the streams are the tracks, each with its own channels, and a packet is
// the samples each frame was given of them (the last frame's include what
// the tracks hold past it).
#ifndef DVAUDIO_SINK_FRAMEMD5_H
#define DVAUDIO_SINK_FRAMEMD5_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/track_audio.h"

namespace dvaudio {

class FrameMd5Writer {
public:
    // software: the "#software:" header's value ("dvaudio 1.0.0"); tracks:
    // the container's PCM tracks, when their audio is the frames'.
    FrameMd5Writer(std::ostream &out, std::string software, const TrackAudio *tracks = nullptr);
    // Every frame in stream order.
    void frame(const DecodedFrame &decoded);
    // Writes what is still held (the header and the lines of frames
    // before the first one with audio, when there was none); throws
    // std::runtime_error when the stream failed.
    void finish();

private:
    struct Stream {
        std::vector<unsigned> channels;  // output channels of the frame's configuration, in order
        int32_t rate = 0;
        uint64_t dts = 0;
    };
    std::vector<Stream> streams_of(const Config &config) const;
    void header();
    void empty_lines();

    std::ostream &out_;
    std::string software_;
    const TrackAudio *tracks_;
    bool headed_ = false;
    uint64_t waiting_ = 0;  // frames without audio before the header
    std::vector<Stream> streams_;
    std::vector<uint8_t> packet_;
};

}  // namespace dvaudio

#endif
