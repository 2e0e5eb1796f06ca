// `dvaudio validate`: the result an archive's validation step takes, one
// JSON object {"eventOutcomeInformation": "pass"|"fail",
// "eventOutcomeDetailNote": "..."}. Pass: frames were found, every frame
// was read and its audio is sound (no error-coded samples, no constant or
// misnamed audio blocks, no frame without audio, no bytes skipped between
// frames). The note says what was read and, on a fail, what is damaged.
#ifndef DVAUDIO_REPORT_VALIDATE_H
#define DVAUDIO_REPORT_VALIDATE_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/info.h"
#include "report/report.h"

namespace dvaudio {

struct Validation {
    bool pass = false;
    std::string note;
    nlohmann::ordered_json json() const;  // the two keys, in that order
};

// From the quality report (which also finds constant blocks); skipped:
// bytes the frame source skipped between frames.
Validation validate_report(const Report &report, uint64_t skipped_bytes = 0);
// From `info`'s result (error-coded samples and misnamed blocks, frames
// without audio, skipped bytes, an input that could not be read).
Validation validate_info(const InfoReport &info);
// An input that could not be read at all.
Validation validate_failure(const std::string &error);

}  // namespace dvaudio

#endif
