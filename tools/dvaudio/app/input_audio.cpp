#include "app/input_audio.h"

#include <optional>

#include "core/errors.h"
#include "source/open.h"

namespace dvaudio {

namespace {

// Ends the look at the frames once it has seen enough.
struct Seen {};

struct FramesLook {
    bool audio = false;  // a frame with audio, or with audio refused
    uint64_t frames = 0;
    std::optional<uint8_t> dsf;  // of the first frame whose system is known
};

// The frames up to the first with audio (`until_audio`), or up to the first
// whose system is known.
FramesLook look_at_frames(std::unique_ptr<FrameSource> source, Pool &pool, bool until_audio) {
    FramesLook look;
    PipelineEvents events;
    events.skipped = [](const Skipped &) {};
    events.frame = [&](uint64_t, const Frame &, const DecodedFrame &d) {
        ++look.frames;
        if (d.dsf_known && !look.dsf) look.dsf = d.dsf;
        look.audio = d.kind != FrameKind::no_audio;
        if (look.dsf && (look.audio || !until_audio)) throw Seen{};
    };
    try {
        run_pipeline(*source, pool, DecodeOptions{}, events, nullptr);
    } catch (const Seen &) {
    } catch (const InputError &) {
        // The input cannot be read past here: the frames before decide, and
        // the reading proper reports it.
    }
    return look;
}

}  // namespace

PipelineEvents InputAudio::events(std::function<void(const Frame &, const DecodedFrame &)> frame,
                                  std::function<void(const Skipped &)> skipped) {
    PipelineEvents e;
    if (track_audio) {
        track_audio->set_sinks(std::move(frame), std::move(skipped));
        e.frame = [t = track_audio.get()](uint64_t, const Frame &f, const DecodedFrame &d) { t->frame(f, d); };
        e.skipped = [t = track_audio.get()](const Skipped &s) { t->skipped(s); };
        return e;
    }
    e.frame = [frame = std::move(frame)](uint64_t, const Frame &f, const DecodedFrame &d) { frame(f, d); };
    e.skipped = std::move(skipped);
    return e;
}

std::string InputAudio::note() const {
    return fallback && track_audio ? "the DV frames carry no audio; the audio is " + track_audio->text() : "";
}

InputAudio open_input_audio(ByteSource &bytes, Pool &pool, AudioFrom from, bool measure) {
    InputAudio a;
    if (!bytes.seekable()) {
        // A pipe holds no container (refused when it is read): no tracks.
        a.source = open_frame_source(bytes);
        if (from != AudioFrom::dif) throw InputError("the input has no container PCM track (--audio-from)");
        return a;
    }
    std::unique_ptr<FrameSource> again;  // the same frames, for the look below
    a.source = open_frame_source(bytes, &a.tracks, &again);
    if (from != AudioFrom::dif && a.tracks.empty())
        throw InputError("the input has no container PCM track (--audio-from)");
    if (a.tracks.empty() || from == AudioFrom::compare) return a;
    const FramesLook look = look_at_frames(again ? std::move(again) : open_frame_source(bytes), pool,
                                            from == AudioFrom::dif);
    if (from == AudioFrom::dif && (look.audio || look.frames == 0)) return a;
    a.fallback = from == AudioFrom::dif;
    a.track_audio = std::make_unique<TrackAudio>(bytes, a.tracks, look.dsf.value_or(0), measure);
    return a;
}

}  // namespace dvaudio
