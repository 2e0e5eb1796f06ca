// `dvaudio merge`: the best audio of several captures of one tape, audio
// block by audio block, written as `extract` writes one input's.
#ifndef DVAUDIO_APP_MERGE_H
#define DVAUDIO_APP_MERGE_H

#include <string>

#include "app/batch.h"
#include "app/extract.h"

namespace dvaudio {

struct MergeOptions {
    ExtractOptions extract;  // the output options, as extract's
    size_t window = 250;     // --search-window
    std::string log;         // --merge-log FILE.csv
    std::string dv_out;      // --dv-out FILE.dv
};

// The passes are batch.inputs, the primary first. Returns the exit code.
int merge_batch(const BatchOptions &batch, const MergeOptions &options);

}  // namespace dvaudio

#endif
