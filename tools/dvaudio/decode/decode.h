// The decode stage: one DV frame through the library (probe, then extract
// every present sub-channel), checked against the layout of a well-formed
// frame, with the error-coded and damaged samples of every channel counted.
#ifndef DVAUDIO_DECODE_DECODE_H
#define DVAUDIO_DECODE_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/frame_kind.h"
#include "core/layout.h"
#include "core/subchannel.h"
#include "core/system.h"
#include "decode/recording.h"
#include "decode/measure.h"
#include "source/frame_source.h"

namespace dvaudio {

// What decides one output file: frames with the same configuration go into
// the same file.
struct Config {
    uint8_t dsf = 0;       // 0: 525/60, 1: 625/50
    int32_t rate = 0;
    int32_t bits = 0;
    uint16_t present = 0;  // bit 4c + 2h + m for sub-channel [c][h][m]
    // The audio of the container's PCM tracks (decode/track_audio.h), not
    // of the frames: `present` then holds one bit per channel, in order.
    bool container = false;
    bool operator==(const Config &) const = default;
    unsigned channels() const { return unsigned(__builtin_popcount(present)); }
    // Sub-channel index (4c + 2h + m) of channel k (0-based, in output order).
    unsigned subchannel(unsigned k) const;
    // Where channel k lives: DIF channel, half and member.
    SubchannelPlace place(unsigned k) const { return subchannel_place(subchannel(k)); }
};

struct DecodeOptions {
    bool conceal = true;   // damaged blocks' samples become error codes, to be concealed
    bool measure = false;  // measure every channel for the quality report
    // The library's format rules decide, as its exports do: a frame they
    // refuse is silence (of its own sample count when its audio is
    // decodable). Otherwise DIF channels whose packs break the rules are
    // read when their audio is structurally decodable, and the rules are
    // named.
    bool conform = false;
};

struct DecodedFrame {
    FrameKind kind = FrameKind::refused;  // audio, no_audio or refused
    int32_t rc = 0;              // library result code of a refused frame
    Config config;
    bool locked = true;          // LF 0
    uint8_t dsf = 0;             // system of the frame, also when refused
    bool dsf_known = false;      // false when not even the header could be read
    uint32_t difchannels = 0;
    uint32_t count = 0;          // sample frames
    std::vector<int16_t> pcm;    // interleaved, config.channels() channels
    std::string reason;          // for noaudio and refused frames
    // Per channel: error-coded samples as the frame holds them, and samples
    // of audio blocks whose place or ID is wrong.
    std::vector<uint32_t> errors;
    std::vector<uint32_t> damaged;
    uint32_t damaged_blocks = 0;
    FrameMeta meta;  // timecode, recording date/time, REC START/END
    // Read although the format rules refuse it: which rules it breaks
    // ("the 50 Mbit/s rules: LF=1 (unlocked), ..."), and what the strict
    // rules say of the frame.
    std::string nonconformant;
    std::string strict_reason;
    // With DecodeOptions::conform, a frame the format rules refuse whose
    // audio is decodable keeps its configuration and sample count, with
    // silence for samples: the strict rules' reason.
    std::string silenced;
    std::vector<ChannelFrame> measures;  // with DecodeOptions::measure, per channel
    bool dropouts() const;
};

// Decodes one frame of a source. pcm and the counts keep their capacity
// between calls.
void decode_frame(const Frame &frame, const DecodeOptions &options, DecodedFrame &out);

// Error code of a dropout in the library's output for a quantisation.
inline int16_t error_code(int32_t bits) { return bits == 12 ? int16_t(-32705) : int16_t(-32768); }

// Readable names (the layout's: core/layout.h).
// "channel 3 (DIF channel 1, first half)"
std::string channel_name(const Config &config, unsigned k);

}  // namespace dvaudio

#endif
