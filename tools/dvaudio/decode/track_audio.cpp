/*
 * Gives DV frames the samples of the container's PCM tracks in place of their own sound. Each call
 * of frame() first hands on the frame held since the call before, then fills out_ for the new one
 * and holds it, so that finish() can still append what the tracks have left to the last frame.
 * skipped() flushes first as well, which keeps frames and gaps in stream order. The sinks must be
 * set before the first frame, and finish() must come last, or the held frame is not delivered.
 */
#include "decode/track_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/system.h"

namespace dvaudio {

namespace {

// Peak, level and non-zero of each channel, as the report folds them.
void measure_track(const int16_t *pcm, uint32_t count, unsigned channels, std::vector<ChannelFrame> &out) {
    // Starts from zero on each call: finish() measures a lengthened frame a second time into the
    // same vector.
    out.assign(channels, ChannelFrame{});
    for (uint32_t f = 0; f < count; ++f)
        for (unsigned k = 0; k < channels; ++k) {
            // Widened before abs(): the magnitude of -32768 is 32768, which 16 bits cannot hold.
            const int32_t v = pcm[size_t(f) * channels + k];
            ChannelFrame &c = out[k];
            c.peak = std::max(c.peak, std::abs(v));
            c.sum_squares += double(v) * double(v);
            c.nonzero |= v != 0;
        }
    for (ChannelFrame &c : out) c.measured = count;
}

}  // namespace

TrackAudio::TrackAudio(ByteSource &in, const std::vector<PcmTrack> &tracks, uint8_t dsf, bool measure)
    : mix_(in, tracks), measure_(measure) {
    config_.dsf = dsf;
    config_.rate = int32_t(mix_.rate());
    config_.bits = 16;
    // One bit per channel from bit 0 up: 4 channels give 15, and 16 channels give 65535, which
    // still fits.
    config_.present = uint16_t((1u << mix_.channels()) - 1);
    config_.container = true;
}

void TrackAudio::set_sinks(FrameSink frame, SkippedSink skipped) {
    frame_sink_ = std::move(frame);
    skipped_sink_ = std::move(skipped);
}

std::string TrackAudio::channel_name(unsigned k) const {
    unsigned in = k;  // the channel within its track
    for (const PcmTrack &t : mix_.tracks()) {
        if (in < t.channels)
            return "channel " + std::to_string(k + 1) + " (" + t.name + ", channel " + std::to_string(in + 1) + ")";
        in -= t.channels;
    }
    return "channel " + std::to_string(k + 1);
}

std::vector<PcmTrack> TrackAudio::tracks_of(const std::vector<unsigned> &channels) const {
    std::vector<PcmTrack> from;
    unsigned first = 0;  // of each track, in the configuration
    for (const PcmTrack &t : mix_.tracks()) {
        const auto in_track = [&](unsigned k) { return k >= first && k < first + t.channels; };
        if (std::any_of(channels.begin(), channels.end(), in_track)) from.push_back(t);
        first += t.channels;
    }
    return from.empty() ? mix_.tracks() : from;
}

std::string TrackAudio::text(const std::vector<unsigned> &channels) const {
    std::string within;  // the channel within its track, for one channel of a track of several
    if (channels.size() == 1) {
        unsigned in = channels.front();
        for (const PcmTrack &t : mix_.tracks()) {
            if (in < t.channels) {
                if (t.channels > 1) within = ", channel " + std::to_string(in + 1);
                break;
            }
            in -= t.channels;
        }
    }
    return tracks_text(tracks_of(channels)) + within;
}

void TrackAudio::flush() {
    if (!held_) return;
    frame_sink_(*held_, out_);
    held_.reset();
}

void TrackAudio::skipped(const Skipped &s) {
    flush();
    skipped_sink_(s);
}

void TrackAudio::frame(const Frame &f, const DecodedFrame &own) {
    flush();
    const unsigned ch = mix_.channels();
    // The difference of two running totals, so what one frame loses by rounding a later one makes
    // up.
    const uint32_t count = uint32_t(nominal_samples(config_.dsf, uint64_t(config_.rate), placed_ + 1) -
                                    nominal_samples(config_.dsf, uint64_t(config_.rate), placed_));
    ++placed_;
    // Behind the frame's time by more than half a frame: the samples of the
    // frames before it that were lost (or of the time before the first).
    if (f.time >= 0) {
        // With 1920 samples a frame at 48000 Hz and the mix at 9600, a time of 0.4 s gives 19200
        // and skips 9600 samples; 0.21 s gives 10080, less than 960 ahead, and skips none. The mix
        // is not moved back, and the upper limit keeps the conversion to an integer in range.
        const double at = std::round(f.time * config_.rate);
        if (at > double(mix_.position()) + count / 2.0 && at < 1e15) mix_.skip(uint64_t(at) - mix_.position());
    }
    held_ = f;
    if (f.data && f.length) {
        // The frame is held beyond this call, so it needs a copy of the bytes, and its data
        // pointer must then name that copy.
        held_bytes_.assign(f.data, f.data + f.length);
        held_->data = held_bytes_.data();
    }
    DecodedFrame &d = out_;
    d.kind = FrameKind::audio;
    d.rc = 0;
    d.config = config_;
    d.locked = true;
    d.dsf = config_.dsf;
    d.dsf_known = true;
    d.difchannels = own.difchannels;
    d.count = count;
    d.pcm.assign(size_t(count) * ch, 0);
    mix_.read(d.pcm.data(), count);  // past the tracks' end: silence
    d.reason.clear();
    d.errors.assign(ch, 0);
    d.damaged.assign(ch, 0);
    d.damaged_blocks = 0;
    d.meta = own.meta;
    d.meta.emphasis.reset();  // the frames' emphasis flags tell nothing of a track
    d.nonconformant.clear();
    d.strict_reason.clear();
    d.silenced.clear();
    if (measure_) measure_track(d.pcm.data(), count, ch, d.measures);
    else d.measures.clear();
}

void TrackAudio::finish() {
    if (held_) {
        // What the tracks hold past the last frame.
        const unsigned ch = mix_.channels();
        std::vector<int16_t> rest(size_t(65536) * ch);
        // Appends up to 65536 sample frames at a time, and stops when no track is sounding or a
        // read gives nothing.
        for (size_t got; mix_.sounding() && (got = mix_.read(rest.data(), 65536)) > 0;) {
            out_.pcm.insert(out_.pcm.end(), rest.begin(), rest.begin() + long(got * ch));
            out_.count += uint32_t(got);
            past_end_ += got;
        }
        // The measures made in frame() cover only the samples it placed, so they are taken again
        // over the longer frame.
        if (past_end_ && measure_) measure_track(out_.pcm.data(), out_.count, ch, out_.measures);
    }
    flush();
}

}  // namespace dvaudio
