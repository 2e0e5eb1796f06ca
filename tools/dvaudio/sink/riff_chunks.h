// The RIFF chunks of the tool's WAV and RF64 files besides "fmt " and
// "data": LIST/INFO, the cue points with their LIST/adtl labels, the MD5
// of the samples; the WAV header and trailer as bytes (the FLAC writer
// keeps the same bytes as foreign metadata); and a reader of a file's
// chunks for the checks.
//
// Every chunk is whole: id, little-endian size, payload, and a zero pad
// byte after an odd payload.
#ifndef DVAUDIO_SINK_RIFF_CHUNKS_H
#define DVAUDIO_SINK_RIFF_CHUNKS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/md5.h"
#include "sink/bext.h"
#include "sink/audio_file.h"

namespace dvaudio {

// One chunk: `id` (four characters) and its payload.
std::vector<uint8_t> riff_chunk(const char *id, const std::vector<uint8_t> &payload);

// LIST/INFO fields; each is left out when empty. Text is reduced to
// printable ASCII (a line break or tab becomes a space, anything else '?')
// and written zero-terminated.
struct InfoFields {
    std::string archival_location;  // IARL: the originator
    std::string creation_date;      // ICRD: the recording date, yyyy-mm-dd
    std::string software;           // ISFT: "dvaudio 1.2.3"
    std::string comment;            // ICMT: source, frames, recording
};
// The LIST chunk, or nothing when every field is empty.
std::vector<uint8_t> info_list_chunk(const InfoFields &fields);
// The INFO fields of a file: IARL the originator (as in bext), ICRD the
// recording date, ISFT the software, ICMT "Source tape.dv; DV frames 0-29;
// recording 2" (the source by its file name; the channels after the
// frames when the file holds only some; the emphasis last, as the bext
// Description has it: "; emphasis on (50/15 us) in 5 of 10 frames").
InfoFields info_fields(const BroadcastSource &source, const BextFields &bext);

// The "cue " chunk (one point per marker, cue point ID n+1, at the
// marker's first sample in the data chunk) and its LIST/adtl chunk: `labl`
// with the label, `note` with the detail when there is one, and for a
// region `ltxt` with its length (purpose "rgn "). Nothing for no markers.
std::vector<uint8_t> cue_chunks(const std::vector<CuePoint> &markers);

// The "MD5 " chunk: the 16 bytes of the digest of the data chunk's
// payload, in the order md5sum prints them.
std::vector<uint8_t> md5_chunk(const Md5Digest &digest);

// The bytes of a WAV file before its samples (RIFF or RF64 header, ds64 or
// the JUNK chunk that reserves its room, "fmt ", the caller's chunks, the
// "data" chunk's id and size) for `data` bytes of samples followed by
// `trailer` bytes of chunks.
struct WavShape {
    unsigned channels = 2;
    uint32_t rate = 48000;
    std::vector<uint8_t> header_chunks;  // between "fmt " and "data"
    bool rf64 = false;     // RF64 with a ds64 chunk
    bool reserve = false;  // a JUNK chunk with room for a ds64 chunk
    bool stream = false;   // sizes "unknown" (0xFFFFFFFF): a pipe
};
std::vector<uint8_t> wav_header(const WavShape &shape, uint64_t data, uint64_t trailer);
// Whether a file of these sizes needs RF64.
bool needs_rf64(uint64_t header, uint64_t data, uint64_t trailer);
// The chunks after the samples: the caller's (LIST/INFO), the cue chunks,
// then the MD5 chunk when there is a digest.
std::vector<uint8_t> wav_trailer(const std::vector<uint8_t> &chunks, const std::vector<CuePoint> &markers,
                                 const std::optional<Md5Digest> &md5);

// A chunk as found in a file: where its payload begins, its size (from
// ds64 for RF64's data chunk), the file's own order.
struct RiffChunk {
    std::string id;
    uint64_t offset = 0;  // of the payload
    uint64_t size = 0;
};
struct RiffFile {
    std::string form;  // "RIFF" or "RF64"
    uint64_t riff_size = 0;
    std::vector<RiffChunk> chunks;
};
// Reads a file's chunk list (not the payloads). Throws InputError when it
// is not a RIFF/RF64 WAVE file or a chunk runs past its end.
RiffFile read_riff(const std::string &path);

}  // namespace dvaudio

#endif
