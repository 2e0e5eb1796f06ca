// The one batch driver: every command runs its work over the inputs of the
// command line through run_batch, up to `jobs` inputs at once on one decode
// pool; each input's messages are printed, prefixed with its name, as soon as
// it is done (its standard output in input order), and the exit code is the
// largest of the inputs' codes.
//
// A command is a settings struct (its options), a function that runs it on
// one input and returns an InputResult, and a NAME_batch below that plans
// the run and hands that function to run_batch; main.cpp declares its
// options into the settings.
#ifndef DVAUDIO_APP_BATCH_H
#define DVAUDIO_APP_BATCH_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/pool.h"

namespace dvaudio {

// What one input's run says: notes (damage, concealment, files written;
// shown unless --quiet) and errors (always shown), one line each, without
// the file name.
struct InputResult {
    int exit = 0;
    std::vector<std::string> notes;
    std::vector<std::string> errors;
};

// The settings every command shares.
struct BatchOptions {
    std::vector<std::string> inputs;  // the file list ("-": standard input)
    unsigned jobs = 1;                // inputs read in parallel
    bool quiet = false;               // errors only
    bool verbose = false;             // a line for every damaged frame
    bool progress = false;            // the progress line (standard error is a terminal, not --quiet)
    bool recursive = false;           // folders among the inputs: the DV files in them
};

// One input's work: input `index` of BatchOptions::inputs.
using InputJob = std::function<InputResult(size_t index, Pool &pool, Console &console)>;
// Called in input order, once input `index`'s messages are printed.
using InputDone = std::function<void(size_t index)>;

// Runs `job` over every input. A failure it throws becomes the input's
// error, with the exit code exit_code_of gives it.
int run_batch(const BatchOptions &batch, const InputJob &job, const InputDone &done = {});

// How an input is named in messages ("standard input" for "-").
std::string input_name(const std::string &path);
// Why an input cannot be read at all, before any command opens it (an empty
// file); nullopt when it may be.
std::optional<std::string> unreadable(const std::string &path);

// The inputs of the command line: folders (with `recursive`) become the
// DV files in them (by their extensions: .dv .dif .avi .mov .mp4 .mkv .mxf,
// in any case), in name order; files stay as they are. Throws InputError for
// a folder without `recursive`.
std::vector<std::string> expand_inputs(const std::vector<std::string> &paths, bool recursive);

struct InfoOptions;
struct ExtractOptions;
struct ReportOptions;
struct ValidateOptions {};
struct VerifyOptions {};

// The commands over every input; each returns the exit code.
int info_batch(const BatchOptions &batch, const InfoOptions &options);
int extract_batch(const BatchOptions &batch, const ExtractOptions &options);
int report_batch(const BatchOptions &batch, const ReportOptions &options);
// One line per input, as archive ingest tools read a validation: a JSON
// object saying pass or fail and why; 0 only when every input passes.
int validate_batch(const BatchOptions &batch, const ValidateOptions &options);
// The MD5 chunk of every WAV, RF64 or FLAC file checked against its
// samples: "FILE: MD5 verified" (or "MD5 failed verification", "no MD5
// chunk") per file on standard output, in input order; 0 only when every
// file verifies, 1 when one fails or has none, 2 when one cannot be read.
int verify_batch(const BatchOptions &batch, const VerifyOptions &options);

}  // namespace dvaudio

#endif
