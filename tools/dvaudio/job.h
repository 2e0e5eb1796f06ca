// The two things dvaudio does with one input file: report what is in it
// (info) and write its audio out (extract).
#ifndef DVAUDIO_JOB_H
#define DVAUDIO_JOB_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dvaudio {

// Exit codes of the tool.
enum Exit : int {
    EXIT_OK = 0,          // success
    EXIT_CONCEALED = 1,   // done; damaged or silent frames filled, dropouts concealed
    EXIT_INPUT = 2,       // usage or input error (unreadable, not DV, no audio)
    EXIT_STRICT = 3,      // --strict and the input is damaged
    EXIT_OUTPUT = 4,      // output error (exists without --force, cannot write)
    EXIT_INTERRUPTED = 130,
};

enum class Split { none, pairs, mono };

struct ExtractOptions {
    std::string output;            // file name, or directory with several inputs
    bool outputisdir = false;
    std::vector<unsigned> channels;  // 1-based output channels to keep; empty: all
    Split split = Split::none;
    bool dropsilent = false;
    bool flac = false;
    bool rf64 = false;
    bool raw = false;
    bool strict = false;
    bool force = false;
    bool progress = false;
    unsigned jobs = 1;                // files extracted at once
    std::vector<std::string> inputs;  // every input of the run, never written
};

struct JobResult {
    int exit = EXIT_OK;
    std::vector<std::string> messages;  // one line each, without the file name
    std::vector<std::string> outputs;
    nlohmann::json info;                // for info
};

JobResult run_info(const std::string &path, bool progress, unsigned jobs);
JobResult run_extract(const std::string &path, const ExtractOptions &options);

// Text lines of an info report.
std::vector<std::string> info_text(const nlohmann::json &info);

}  // namespace dvaudio

#endif
