// Containers that hold DV: AVI (type 1 and type 2, OpenDML), QuickTime and
// its ISO relatives, Matroska and MXF. Each reader walks the container's
// structure with positioned reads and builds an index: where the DV frames
// are, in presentation order, and where the PCM audio of other tracks is.
// The frames are then read through indexed_frame_source.
#ifndef DVAUDIO_SOURCE_CONTAINER_H
#define DVAUDIO_SOURCE_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "source/byte_source.h"
#include "source/frame_source.h"

namespace dvaudio {

enum class ContainerKind { raw, avi, quicktime, matroska, mxf };

// Bytes at the start of an input that detect_container looks at.
inline constexpr size_t kContainerHeadBytes = 16;

// The kind of input by its first bytes (fewer than kContainerHeadBytes are
// fine); raw when no container's magic is there.
ContainerKind detect_container(const uint8_t *head, size_t n);

// "AVI", "QuickTime", "Matroska", "MXF", "raw DIF stream".
const char *container_name(ContainerKind kind);

// A run of bytes in the input. An extent at kSilenceOffset holds no bytes
// of the input: `size` bytes' worth of silence (an empty edit).
struct Extent {
    uint64_t offset;
    uint64_t size;
};
inline constexpr uint64_t kSilenceOffset = ~uint64_t(0);

// One DV frame of the index. gap: a frame period of silence with no bytes
// (an empty edit, a frame the capture dropped); size is 0 then.
struct FrameEntry {
    uint64_t offset;
    uint32_t size;
    double time;  // presentation time in seconds
    bool gap;
};

// A frame larger than this is not a DV frame (the largest is 4 DIF channels
// of 144000 bytes): such an entry is reported, not read.
inline constexpr uint32_t kMaxFrameBytes = 1u << 20;

// A PCM track of a container. ContainerIndex::pcm lists every one the tool
// can read, in the container's order of tracks.
struct PcmTrack {
    // What the container calls it, as messages show it: "stream 1" (AVI),
    // "track 2" (QuickTime, Matroska, MXF): "the container's PCM track 2".
    std::string name;
    uint32_t rate;
    uint16_t channels;
    uint16_t bits;  // 8, 16, 24, 32
    bool big_endian;
    bool is_float = false;  // 32-bit IEEE float
    bool signed8 = false;   // 8-bit samples are signed (QuickTime 'twos'); else unsigned
    std::vector<Extent> chunks;
    double start_time;  // presentation time of the first sample, seconds
    uint32_t number = 0;  // the container's number of it (the one in `name`)
};

// Damage in the container's structure: a chunk cut short by the end of the
// file, a size written wrong, bytes skipped to find the next chunk. Clean
// headers, indexes, JUNK and padding are never problems.
struct ContainerProblem {
    uint64_t offset;
    std::string message;
    uint64_t bytes = 0;         // bytes of the input the damage covers
    uint64_t before_frame = 0;  // index in `frames` of the first frame after it
};

struct ContainerIndex {
    InputDescription description;
    std::vector<FrameEntry> frames;  // presentation order
    std::vector<PcmTrack> pcm;
    std::vector<ContainerProblem> problems;
};

// The container's index is missing or broken, so that its frames cannot be
// found through it (a movie atom lost with the end of a recording, no stream
// headers): thrown by read_container with the bytes that hold the media,
// [data, end). open_frame_source then finds the frames by scanning those
// bytes for DIF blocks, as in a raw stream. The message says what was lost
// ("QuickTime: no movie atom (moov)...").
struct IndexLost : InputError {
    IndexLost(const std::string &what, uint64_t data_offset, uint64_t data_end)
        : InputError(what), data(data_offset), end(data_end) {}
    uint64_t data, end;
};

// Builds the index of a container. The source must be seekable and its size
// known. Throws IndexLost when the index is missing or broken, InputError
// (naming the structure and its byte offset) when the structure cannot be
// read at all; damage after readable frames ends the walk with a problem
// instead. Matroska and MXF are walked in `parts` side by side (0: as many
// as the size and the CPUs call for), with the same index whatever the
// number.
ContainerIndex read_container(ContainerKind kind, ByteSource &in);
ContainerIndex read_avi(ByteSource &in);
ContainerIndex read_quicktime(ByteSource &in);
ContainerIndex read_matroska(ByteSource &in, unsigned parts = 0);
ContainerIndex read_mxf(ByteSource &in, unsigned parts = 0);

// Frames of an index, read in large coalesced reads. Good entries are
// Kind::whole, gaps Kind::gap, an entry cut short by the end of the input
// Kind::damaged; the index's problems come out as Skipped in the batch that
// holds the frame after them. `in` must outlive the source.
std::unique_ptr<FrameSource> indexed_frame_source(ByteSource &in, ContainerIndex index);

// Reads a PCM track as interleaved 16-bit samples: 8-bit unsigned (or
// signed), 16-bit of either byte order, 24 and 32-bit integers by their top
// 16 bits, float scaled and clipped. Bytes past the end of the input read as
// nothing: the track just ends there.
class PcmReader {
public:
    PcmReader(ByteSource &in, const PcmTrack &track);
    // Reads up to `frames` sample frames (channels samples each) into dst;
    // returns how many; 0 at the end of the track.
    size_t read(int16_t *dst, size_t frames);

private:
    bool refill();
    ByteSource &in_;
    PcmTrack track_;
    size_t frame_bytes_;
    size_t extent_ = 0;       // next extent to read
    uint64_t extent_done_ = 0;  // bytes of chunks[extent_] already read
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// Every PCM track of a container read together, as one stream whose
// channels are the tracks' in track order, from the movie's start: a track
// that starts later reads as silence until its first sample, and one that
// ends first as silence after its last. The tracks must share one sample
// rate (the constructor throws InputError, naming them, when they do not)
// and hold at most 16 channels together.
class TrackMix {
public:
    TrackMix(ByteSource &in, const std::vector<PcmTrack> &tracks);
    uint32_t rate() const { return rate_; }
    unsigned channels() const { return channels_; }
    const std::vector<PcmTrack> &tracks() const { return tracks_; }
    // Reads up to `frames` sample frames into dst; returns how many (fewer
    // only once every track has ended).
    size_t read(int16_t *dst, size_t frames);
    // Reads and drops up to `frames` sample frames; returns how many.
    size_t skip(uint64_t frames);
    // A track has a sample at the position (past its start, before its end).
    bool sounding() const;
    // Sample frames read or skipped so far.
    uint64_t position() const { return position_; }

private:
    struct Part {
        std::unique_ptr<PcmReader> reader;
        uint64_t lead = 0;  // sample frames of silence before its first
        uint64_t end = 0;   // the position after its last, by its chunks
        bool ended = false;
    };
    std::vector<PcmTrack> tracks_;
    std::vector<Part> parts_;
    uint32_t rate_ = 0;
    unsigned channels_ = 0;
    uint64_t position_ = 0;
    std::vector<int16_t> buf_, drop_;
};

// "the container's PCM track 2", "the container's PCM streams 1 and 2",
// "the container's PCM tracks 2, 3 and 4".
std::string tracks_text(const std::vector<PcmTrack> &tracks);

}  // namespace dvaudio

#endif
