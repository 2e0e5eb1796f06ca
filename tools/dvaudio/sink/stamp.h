// Where a file's audio comes from, for its Broadcast WAV chunk or FLAC
// comments: the input, its frames, the recording date and time of the
// first, the first timecode, from which the first sample's place since
// midnight at the file's rate (the bext TimeReference) follows, and the
// emphasis the frames were recorded with.
#ifndef DVAUDIO_SINK_STAMP_H
#define DVAUDIO_SINK_STAMP_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "decode/track_audio.h"
#include "sink/bext.h"

namespace dvaudio {

struct Stamp {
    std::string input;
    uint64_t first_frame = 0, last_frame = 0;
    FrameMeta first;  // of the first frame
    std::optional<std::pair<uint64_t, Timecode>> timecode;  // the first known, at its frame
    unsigned part = 0;  // the recording's number, when recordings are split
    std::string now_date, now_time;  // --origination-now
    uint32_t rate = 0;  // the file's sample rate (--rate); 0: the audio's own
    // The container's PCM tracks, when their audio is the frames' (the
    // configuration's `container`): the CodingHistory's first line is theirs.
    const TrackAudio *tracks = nullptr;
    // Of the file's frames, those whose AAUX source pack was read, and of
    // them those recorded with emphasis, by emphasis_text (count_emphasis).
    // Before any is counted (a header written before the audio), the first
    // frame's emphasis stands for the file's.
    uint64_t emphasis_read = 0;
    std::map<std::string, uint64_t> emphasised;
};

// Counts one frame's emphasis (FrameMeta::emphasis) into the stamp.
void count_emphasis(Stamp &stamp, const FrameMeta &meta);

// The computer's clock as "yyyy-mm-dd" and "hh:mm:ss" (--origination-now).
void stamp_now(Stamp &stamp);

// The user's words for every file of a run (--description, --originator,
// --originator-reference; empty: made up) and what else tells the source
// from another of its name.
struct StampText {
    std::string description, originator, originator_reference;
    std::string source_identity;
};

// Where the audio of one file comes from: `columns` are the configuration's
// channels it holds (0-based, in file order), `output` its name, `notes`
// what the extraction did to it (appended to the tool's CodingHistory T=
// text).
BroadcastSource broadcast_source(const Stamp &stamp, const StampText &text, const Config &config,
                                 const std::vector<unsigned> &columns, const std::string &output,
                                 const std::vector<std::string> &notes = {});

// The bext fields of that file (broadcast_fields).
BextFields bext_fields(const Stamp &stamp, const StampText &text, const Config &config,
                       const std::vector<unsigned> &columns, const std::string &output,
                       const std::vector<std::string> &notes = {});

// The chunks a file is stamped with from `source`: the bext chunk (placed
// before the data), the same fields as FLAC comments, and the LIST/INFO
// chunk (after the data).
struct FileStamp {
    BextFields fields;
    std::vector<uint8_t> bext;
    std::vector<std::pair<std::string, std::string>> comments;
    std::vector<uint8_t> info;
};
FileStamp file_stamp(const BroadcastSource &source);

}  // namespace dvaudio

#endif
