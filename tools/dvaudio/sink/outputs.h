// The output files of one input: each is written to a temporary file beside
// its target and renamed into place only when the whole input succeeded;
// standard output is written as it comes.
#ifndef DVAUDIO_SINK_OUTPUTS_H
#define DVAUDIO_SINK_OUTPUTS_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sink/audio_file.h"

namespace dvaudio {

// True when a directory entry exists at path (a dangling symbolic link
// counts).
bool entry_exists(const std::string &path);

class OutputSet {
public:
    explicit OutputSet(bool force) : force_(force) {}
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Opens a new output whose final name is `path` ("-": standard output).
    // Refuses an existing entry unless forced, and any path that is one of
    // `inputs`. Throws OutputError.
    AudioFile &open(const std::string &path, const AudioFormat &format,
                    const std::vector<std::string> &inputs);
    // A text output (a report) whose final name is `path`: returns the
    // temporary file to write, renamed into place with the others.
    std::string open_text(const std::string &path, const std::vector<std::string> &inputs);
    // Renames every finished temporary file into place.
    void commit();
    // Removes the temporary files.
    void discard();

private:
    // Checks path and creates its temporary file; returns its descriptor.
    int create(const std::string &path, const std::vector<std::string> &inputs);
    bool force_;
    std::vector<std::unique_ptr<AudioFile>> files_;
    std::deque<std::string> temps_;  // stable addresses for the signal handler
    std::vector<std::string> finals_;
    std::vector<std::string> folders_;  // made for these outputs, outermost first
};

// Removes every temporary file of every live OutputSet; safe to call from
// a signal handler.
void remove_all_temporaries();

}  // namespace dvaudio

#endif
