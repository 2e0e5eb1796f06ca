// The output files of one input: each is written to an unnamed file in its
// target's folder (O_TMPFILE; where the file system has none, a hidden
// temporary name) and given its name only when the whole input succeeded,
// so that nothing partial is ever seen, not even after SIGKILL. A name is
// given so that it fails when the name exists by then (a file that
// appeared while the run was writing is never replaced); with --force the
// existing file is replaced in one step. Standard output is written as it
// comes. A file-size limit (SIGXFSZ) is a failed write ("File too large"),
// not the end of the process.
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
    // A text output (a report) whose final name is `path`: returns a path
    // to open, truncate and write (e.g. with FileStream, sink/durable.h),
    // named with the others.
    std::string open_text(const std::string &path, const std::vector<std::string> &inputs);
    // Names every finished output, fsyncs it and its folder. A name taken
    // meanwhile (without --force) is an OutputError; the outputs this call
    // already named are then removed again and the others discarded.
    void commit();
    // Drops the unfinished outputs and the folders created for them.
    void discard();

    // Tests: write through hidden temporary names even where unnamed files
    // are supported (the fallback).
    static void use_named_temporaries(bool named);

private:
    struct Entry {
        std::string final;
        std::string temp;  // the hidden name (fallback), or empty
        int fd = -1;       // the unnamed file, or -1
    };
    // Checks path and creates its file; returns a descriptor to write.
    int create(const std::string &path, const std::vector<std::string> &inputs);
    void publish(const Entry &e);
    bool force_;
    std::vector<std::unique_ptr<AudioFile>> files_;
    std::deque<Entry> entries_;  // stable addresses for the signal handler
    std::vector<std::string> folders_;  // created for this set, outermost first
};

// Removes every hidden temporary file of every live OutputSet; safe to call
// from a signal handler. Installed (where their action is the default) for
// every signal that ends the process and can be caught, once a hidden
// temporary file exists.
void remove_all_temporaries();

}  // namespace dvaudio

#endif
