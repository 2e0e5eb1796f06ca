// `dvaudio info`: what an input holds, as a typed report that the text and
// the JSON printers both render.
#ifndef DVAUDIO_APP_INFO_H
#define DVAUDIO_APP_INFO_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/console.h"
#include "app/pool.h"
#include "decode/decode.h"
#include "source/frame_source.h"
#include "timeline/damage.h"
#include "timeline/drift.h"
#include "timeline/recordings.h"
#include "timeline/segmenter.h"

namespace dvaudio {

// The settings of `info` (its options on the command line).
struct InfoOptions {
    bool json = false;
    bool json_lines = false;          // one JSON object per file, each on its own line
    bool xml = false;                 // the characterisation XML (app/info_xml.h)
    bool frames = false;              // every frame's metadata in the JSON
    std::optional<double> split_gap;  // recording date/time jumps that start a recording
};

// One frame's recording metadata, for info --frames.
struct FrameLine {
    uint64_t frame;
    std::optional<uint64_t> offset;  // none for a lost frame
    FrameKind kind;
    FrameMeta meta;
};

struct InfoReport {
    std::string file;
    int exit = 0;
    std::string error;  // why the input could not be read to its end
    std::string note;   // what else the reader should know
    InputDescription input;
    std::vector<std::string> systems;  // in the order they occur
    std::vector<uint32_t> dif_channels;
    uint64_t frames = 0;
    double duration_seconds = 0;
    struct Configuration {
        uint64_t first_frame = 0, last_frame = 0;
        Config config;
        uint32_t dif_channels = 0;
        uint64_t frames = 0;  // positions of the run (frames without audio placed in it included)
        bool locked = false, unlocked = false;
        std::map<uint32_t, uint64_t> samples_per_frame;  // the cadence: samples per frame -> frames
        std::vector<uint32_t> cadence;  // counts of the first frames with audio
        std::map<std::string, uint64_t> emphasis;  // frames with audio by emphasis_text (EF, TC)
        Drift drift;  // of the run's positions, from the cadence above
        // The container's tracks whose audio it is ("the container's PCM
        // track 2"); empty: the frames' own sub-channels.
        std::string source;
    };
    std::vector<Configuration> configurations;
    std::vector<DamageRun> damaged;
    std::vector<SkippedSpan> skipped;
    uint64_t error_coded_samples = 0;
    uint64_t damaged_block_samples = 0;
    uint64_t damaged_blocks = 0;
    uint64_t frames_with_damaged_blocks = 0;
    std::vector<RecordingSummary> recordings;
    std::vector<Drift> drift;  // per segment: recording and configuration run
    // Frames read although the format rules refuse them: the rules broken,
    // and the strict rules' verdict.
    std::vector<NoteRun> nonconformant;
    std::vector<FrameLine> frame_lines;  // with InfoOptions::frames
};

InfoReport run_info(const std::string &path, const InfoOptions &options, Pool &pool, Console &console);

std::vector<std::string> info_text(const InfoReport &report);
nlohmann::json info_json(const InfoReport &report);

}  // namespace dvaudio

#endif
