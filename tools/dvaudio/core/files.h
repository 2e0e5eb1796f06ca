// Paths and files as every stage handles them: a path split into its folder
// and its name, and the folders made for an output (a written file is made
// durable by the sink that writes it: sink/durable.h).
#ifndef DVAUDIO_CORE_FILES_H
#define DVAUDIO_CORE_FILES_H

#include <string>
#include <vector>

namespace dvaudio {

// The folder part of a path with its final slash ("out/" for "out/a.wav"),
// "" when the path has none.
std::string folder_of(const std::string &path);
// The last component of a path ("a.wav" for "out/a.wav").
std::string name_of(const std::string &path);

// Creates `dir` and the folders above it that are missing; returns those it
// created, outermost first. Throws OutputError with the system's reason.
std::vector<std::string> create_folders(const std::string &dir);
// Removes folders that create_folders made, innermost first, where they are
// still empty.
void remove_folders(const std::vector<std::string> &made);

}  // namespace dvaudio

#endif
