// The concealment map: a CSV sidecar with one row per concealed run of
// error-coded samples, so that what was filled, where and how stays on
// record beside the audio.
#ifndef DVAUDIO_SINK_CONCEAL_MAP_H
#define DVAUDIO_SINK_CONCEAL_MAP_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sink/outputs.h"

namespace dvaudio {

struct ConcealMapRow {
    std::string file;        // the audio file that carries the channel
    unsigned channel = 0;    // the source channel, 1-based
    uint64_t first_sample = 0;  // sample frame in that file
    uint64_t samples = 0;
    uint64_t frame = 0;      // input frame the run starts in
    std::optional<uint32_t> dif_sequence;
    std::string method;      // interpolate, hold, mute, none
};

// The CSV text: a header line and one line per row, in the order given.
std::string conceal_map_csv(const std::vector<ConcealMapRow> &rows);
// Writes it as an output of `outputs` named `path` (renamed into place with
// the audio; nothing is left when the input fails). Throws OutputError.
void write_conceal_map(OutputSet &outputs, const std::string &path, const std::vector<std::string> &inputs,
                       const std::vector<ConcealMapRow> &rows);

}  // namespace dvaudio

#endif
