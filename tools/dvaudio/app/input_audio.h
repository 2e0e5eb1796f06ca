// Which audio the commands take from an input: the DV frames' own, or the
// container's PCM tracks, where the frames carry none (an edited movie
// keeps its sound in tracks of its own) or where the user asks for them.
// One decision for info, validate, report and extract, so that every
// command says the same of one file.
#ifndef DVAUDIO_APP_INPUT_AUDIO_H
#define DVAUDIO_APP_INPUT_AUDIO_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "app/pool.h"
#include "decode/track_audio.h"
#include "source/container.h"
#include "source/frame_source.h"

namespace dvaudio {

// Where the audio comes from: the DV frames' own (falling back to the
// container's PCM tracks when the frames carry none), the container's PCM
// tracks, or both compared sample for sample.
enum class AudioFrom { dif, container, compare };

struct InputAudio {
    std::unique_ptr<FrameSource> source;  // the frames to read
    std::vector<PcmTrack> tracks;         // the container's PCM tracks (none on a pipe)
    // Set when the tracks' audio is taken: the frames go through it.
    std::unique_ptr<TrackAudio> track_audio;
    // The frames carry no audio, so the tracks are taken (not asked for).
    bool fallback = false;
    // Routes the frames and skipped spans of a pipeline to `frame` and
    // `skipped`: through the tracks' audio when it is taken. finish() hands
    // on the last frame; call it after the pipeline, before the timeline's end.
    PipelineEvents events(std::function<void(const Frame &, const DecodedFrame &)> frame,
                          std::function<void(const Skipped &)> skipped);
    void finish() {
        if (track_audio) track_audio->finish();
    }
    // "the DV frames carry no audio; the audio is the container's PCM track 2"
    // when the tracks were taken for want of the frames' own; "" otherwise.
    std::string note() const;
};

// Opens the frames of a seekable or piped input and decides. With `from`
// dif and PCM tracks in the container, the frames are read first up to the
// first one with audio (or refused audio): when none has any, the tracks
// are taken. `measure`: the tracks' audio is measured for the report.
// Throws InputError when the tracks are asked for and there are none, or
// they cannot be read together.
InputAudio open_input_audio(ByteSource &bytes, Pool &pool, AudioFrom from, bool measure);

}  // namespace dvaudio

#endif
