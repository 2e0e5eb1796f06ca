/*
 * Turns decoded frames into checksum lines, one per stream, each hash taken over samples laid out
 * as little-endian bytes. The header lists the streams, so it waits for the first frame with
 * audio; until then frame() only counts the frames without any. streams_ carries each stream's
 * running dts from one frame to the next, so frames must come in stream order, with finish() last.
 */
#include "sink/framemd5.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/md5.h"

namespace dvaudio {

namespace {

const char *layout_name(size_t channels) { return channels == 1 ? "mono" : channels == 2 ? "stereo" : "unknown"; }

void line(std::ostream &out, size_t stream, uint64_t dts, uint64_t duration, size_t size, const std::string &hash) {
    out << fmt::format("{}, {:>10}, {:>10}, {:>8}, {:>8}, {}\n", stream, dts, dts, duration, size, hash);
}

}  // namespace

FrameMd5Writer::FrameMd5Writer(std::ostream &out, std::string software, const TrackAudio *tracks)
    : out_(out), software_(std::move(software)), tracks_(tracks) {}

std::vector<FrameMd5Writer::Stream> FrameMd5Writer::streams_of(const Config &config) const {
    std::vector<Stream> streams;
    if (config.container && tracks_) {
        // A track's channels, in track order.
        unsigned k = 0;
        // The channel numbers run on from track to track: tracks of 2 and 1 channels give {0, 1}
        // and {2}.
        for (const PcmTrack &t : tracks_->mix().tracks()) {
            streams.push_back(Stream{{}, config.rate, 0});
            for (unsigned i = 0; i < t.channels; ++i) streams.back().channels.push_back(k++);
        }
        return streams;
    }
    unsigned last_key = ~0u;
    for (unsigned k = 0; k < config.channels(); ++k) {
        const SubchannelPlace p = config.place(k);
        // 16-bit: a DIF channel's two halves; 12-bit: a half's two members.
        const unsigned key = config.bits == 12 ? 2u * p.difchannel + p.half : p.difchannel;
        // Only neighbours are compared, so the channels of one stream must be adjacent in the
        // configuration. For DIF channel 1, 12-bit halves 0 and 1 have keys 2 and 3 and make two
        // streams; at 16 bits both have key 1.
        if (streams.empty() || key != last_key) streams.push_back(Stream{{}, config.rate, 0});
        streams.back().channels.push_back(k);
        last_key = key;
    }
    return streams;
}

void FrameMd5Writer::header() {
    out_ << "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: " << software_ << "\n";
    for (size_t i = 0; i < streams_.size(); ++i)
        out_ << fmt::format("#tb {0}: 1/{1}\n#media_type {0}: audio\n#codec_id {0}: pcm_s16le\n#sample_rate {0}: {1}\n"
                            "#channel_layout_name {0}: {2}\n",
                            i, streams_[i].rate, layout_name(streams_[i].channels.size()));
    out_ << "#stream#, dts,        pts, duration,     size, hash\n";
    headed_ = true;
    // These lines carry dts 0, as no stream has advanced yet.
    for (; waiting_; --waiting_) empty_lines();
}

void FrameMd5Writer::empty_lines() {
    const std::string nothing = md5_hex(md5(nullptr, 0));
    for (size_t i = 0; i < streams_.size(); ++i) line(out_, i, streams_[i].dts, 0, 0, nothing);
}

void FrameMd5Writer::frame(const DecodedFrame &d) {
    if (d.kind != FrameKind::audio) {
        if (headed_)
            empty_lines();
        else
            ++waiting_;
        return;
    }
    // Worked out for each frame, since its configuration may differ from the last one's; the
    // running dts stays in streams_.
    std::vector<Stream> now = streams_of(d.config);
    if (!headed_) {
        streams_ = now;
        header();
    }
    const unsigned channels = d.config.channels();
    for (size_t i = 0; i < now.size(); ++i) {
        const Stream &s = now[i];
        packet_.clear();
        for (uint32_t n = 0; n < d.count; ++n)
            for (unsigned k : s.channels) {
                // Going through uint16_t keeps the bit pattern of negative samples: -2 is 0xFFFE,
                // stored as FE FF.
                const uint16_t v = uint16_t(d.pcm[size_t(n) * channels + k]);
                packet_.push_back(uint8_t(v));
                packet_.push_back(uint8_t(v >> 8));
            }
        if (i >= streams_.size()) streams_.push_back(Stream{s.channels, s.rate, 0});
        uint64_t &dts = streams_[i].dts;
        line(out_, i, dts, d.count, packet_.size(), md5_hex(md5(packet_.data(), packet_.size())));
        // Advanced after the line is written, so a line shows where its packet starts: packets of
        // 1920 samples give 0, 1920, 3840.
        dts += d.count;
    }
}

void FrameMd5Writer::finish() {
    if (!headed_) header();
    // Flushing first lets a failure to write buffered text show in the stream's state.
    out_.flush();
    if (!out_) throw std::runtime_error("framemd5: the output failed");
}

}  // namespace dvaudio
