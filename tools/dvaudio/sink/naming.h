// Where the outputs of each input go: the names given with -o (a file, a
// folder, or standard output) or beside the input, the container taken from
// the name's extension, and every clash found before anything is written.
#ifndef DVAUDIO_SINK_NAMING_H
#define DVAUDIO_SINK_NAMING_H

#include <string>
#include <vector>

#include "sink/audio_file.h"

namespace dvaudio {

struct OutputTarget {
    std::string stem;  // path without the extension ("out/a")
    // With recordings split: the name without its extension, with
    // placeholders (sink/names.h); empty otherwise.
    std::string name_template;
    std::string ext;   // as the user spelled it (".WAV"), or the default
    Container container = Container::wav;
    bool to_stdout = false;
    // The file for one part of the input's audio: the suffix names the part
    // (".2" for the second configuration, ".pair1", ".ch3"); "" is the name
    // the user gave.
    std::string name(const std::string &suffix = "") const {
        return to_stdout ? "-" : stem + suffix + ext;
    }
};

// Joins a folder and a name with one slash.
std::string join_path(const std::string &dir, const std::string &name);

// Plans the outputs of every input. `output` is -o ("" for none), `flac`
// the --flac flag, `split` --split-recordings: then -o may be a name
// template (with placeholders), and without one each recording is named
// STEM.recN. Standard input's outputs are named stdin.*. Folders are made
// only when an output is written into them (OutputSet), a template's with
// its placeholders expanded.
// Throws InputError (a usage error) on an unknown extension, a name that
// contradicts --flac, a file name for several inputs, and two inputs that
// would write the same files.
std::vector<OutputTarget> plan_outputs(const std::vector<std::string> &inputs, const std::string &output,
                                       bool flac, bool split = false);

}  // namespace dvaudio

#endif
