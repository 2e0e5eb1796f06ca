// Errors and exit codes of the tool.
#ifndef DVAUDIO_CORE_ERRORS_H
#define DVAUDIO_CORE_ERRORS_H

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace dvaudio {

// Exit codes. Over a batch of inputs the largest code wins.
enum Exit : int {
    EXIT_OK = 0,          // success
    EXIT_CONCEALED = 1,   // done; damaged or silent frames filled, dropouts concealed
    EXIT_INPUT = 2,       // usage or input error (unreadable, not DV, no audio)
    EXIT_STRICT = 3,      // --strict and the input is damaged
    EXIT_OUTPUT = 4,      // output error (exists without --force, cannot write)
    EXIT_INTERRUPTED = 130,
};

// The input cannot be read or is not DV; the message names what and where.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An output cannot be written.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// --strict and the input is damaged.
struct StrictError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exit code of a failure: OutputError 4, StrictError 3, InputError and
// anything else (the input could not be read to its end) 2.
inline int exit_code_of(const std::exception &e) {
    if (dynamic_cast<const OutputError *>(&e)) return EXIT_OUTPUT;
    if (dynamic_cast<const StrictError *>(&e)) return EXIT_STRICT;
    return EXIT_INPUT;
}

// The system's text for an error number ("No space left on device").
inline std::string errno_text(int e = errno) { return std::strerror(e); }

}  // namespace dvaudio

#endif
