// The concealment map: a CSV sidecar with one row per concealed run of
// error-coded samples, so that what was filled, where and how stays on
// record beside the audio. The runs of a long, badly damaged input are
// many (a head clog gives one or more per DIF sequence and channel): they
// wait in an unnamed temporary file (RunSpill), not in memory, and the map
// is written row by row.
#ifndef DVAUDIO_SINK_CONCEAL_MAP_H
#define DVAUDIO_SINK_CONCEAL_MAP_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sink/durable.h"
#include "sink/outputs.h"
#include "timeline/conceal.h"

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

// The map being written: an output of `outputs` named `path` (linked into
// place with the audio on commit; nothing is left when the input fails), a
// header line and then a line per row in the order added.
class ConcealMapWriter {
public:
    // Opens it and writes the header line; throws OutputError.
    ConcealMapWriter(OutputSet &outputs, const std::string &path, const std::vector<std::string> &inputs);
    void add(const ConcealMapRow &row);
    // Flushes and closes; throws OutputError with the system's text.
    void finish();

private:
    FileStream file_;
};

// Concealed runs kept in an unnamed temporary file, read back in the order
// they were added.
class RunSpill {
public:
    RunSpill();  // throws OutputError
    ~RunSpill();
    RunSpill(const RunSpill &) = delete;
    RunSpill &operator=(const RunSpill &) = delete;
    void add(const ConcealedRun &run);  // throws OutputError
    void each(const std::function<void(const ConcealedRun &)> &f);  // throws OutputError

private:
    std::FILE *file_;
};

}  // namespace dvaudio

#endif
