// Running a command over every input of the command line, up to `jobs` at
// once: each input's notes are printed as soon as it is done, and the exit
// code is the largest of the inputs' codes.
#ifndef DVAUDIO_APP_BATCH_H
#define DVAUDIO_APP_BATCH_H

#include <string>
#include <vector>

#include "app/extract.h"
#include "app/info.h"

namespace dvaudio {

struct BatchOptions {
    unsigned jobs = 1;
    bool quiet = false;
    bool progress = false;
};

int info_batch(const std::vector<std::string> &inputs, const InfoOptions &options, const BatchOptions &batch);
int extract_batch(const std::vector<std::string> &inputs, const std::string &output, bool flac,
                  const ExtractOptions &options, const BatchOptions &batch);

}  // namespace dvaudio

#endif
